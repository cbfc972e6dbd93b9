// Enrollment of new glasses over LAN signaling, a host and a viewer session on real UDP in a
// namespace of the test's own: the application approves, denies or never answers; the secret
// is claimed by one key and refused to another; an enrolled key is served without asking;
// and a stop while the application decides ends the wait at once.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "../media_paths/netns_util.h"
#include "engine.h"
#include "engine_internal.h"

// The transport's parked enrollment request, seen from the test.
struct SignalingTransportProbe {
  static const void* parked_conn(SignalingTransport& t) { return t.enrollment.parked_conn(); }
};

namespace {

using namespace engine;

bool g_netns = false;
constexpr uint16_t kPort = 47200;

const char kDenied[] = "enrollment denied on the host: these glasses are not allowed";
const char kCodeRefused[] = "enrollment refused: the code is expired, used or replaced \xE2\x80\x94 scan a new one";

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A host with a fresh enrollment secret and a viewer holding the same secret, not enrolled
// unless the case says so.
class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "needs root to create a network namespace";
    for (auto& b : secret) b = static_cast<uint8_t>(&b - secret + 11);
  }
  void TearDown() override {
    viewer.destroy();
    host.destroy();
  }

  void prepare(bool viewer_enrolled) {
    ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id, viewer_enrolled));
    ASSERT_TRUE(lan_endpoint(host, viewer, "127.0.0.1", kPort));
    ASSERT_EQ(tkrtc_set_enrollment(host.s, secret, unix_now() + 600), TKRTC_OK);
    ASSERT_EQ(tkrtc_set_enrollment_code(viewer.s, secret), TKRTC_OK);
    host_clock.install(host.s);
  }
  void start_both() {
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
    ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  }
  bool wait_request() {
    return host.ev.wait([&] { return !host.ev.enroll_requests.empty(); });
  }
  bool host_has_secret() {
    std::lock_guard<std::mutex> lock(host.s->identity.mutex);
    return host.s->identity.has_enrollment;
  }
  bool host_enrolled(const Identity& id) {
    std::lock_guard<std::mutex> lock(host.s->identity.mutex);
    return tkrtc_internal::key_listed(host.s->identity.enrolled, id.pub);
  }
  // The viewer stopped for good: one -8 report with `text`, state 4, and no dial after it.
  void expect_viewer_stopped(const char* text) {
    ASSERT_TRUE(viewer.ev.wait([&] {
      return !viewer.ev.states.empty() && viewer.ev.states.back() == TKRTC_STATE_FAILED;
    })) << viewer.ev.error_list();
    // Nobody stopped the viewer, so its main loop returns only when it gives up for good: once
    // that loop has ended, no dial can follow.
    const auto until = Clock::now() + 10s;
    while (counters_of(viewer.s)->main_ended.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(counters_of(viewer.s)->main_ended.load(), 1u) << "the viewer went on dialing";
    std::lock_guard<std::mutex> lock(viewer.ev.m);
    int refusals = 0;
    for (const Error& e : viewer.ev.errors) refusals += e.code == TKRTC_ERR_ENROLLMENT_REFUSED ? 1 : 0;
    EXPECT_EQ(refusals, 1);
    EXPECT_TRUE(viewer.ev.has_error_locked(text, TKRTC_ERR_ENROLLMENT_REFUSED)) << text;
  }

  Identity host_id, viewer_id;
  uint8_t secret[32];
  TestClocks host_clock;
  End host{EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false}};
  End viewer{EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false}};
};

TEST_F(Enrollment, ApprovedFromAnotherThreadConnectsAndEndsEnrolling) {
  prepare(false);
  start_both();
  ASSERT_TRUE(wait_request());
  {
    std::lock_guard<std::mutex> lock(host.ev.m);
    EXPECT_EQ(host.ev.enroll_requests[0], viewer_id.pub);
  }
  int rc = -100;
  std::thread app([&] { rc = tkrtc_resolve_enrollment(host.s, 1); });
  app.join();
  EXPECT_EQ(rc, TKRTC_OK);
  EXPECT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();
  EXPECT_EQ(tkrtc_is_enrolling(viewer.s), 0);
  EXPECT_TRUE(host_enrolled(viewer_id));
  EXPECT_FALSE(host_has_secret());  // used up once its claimer was served
  EXPECT_EQ(tkrtc_resolve_enrollment(host.s, 1), TKRTC_ERR_STATE);
}

// A person on the host may take most of a minute to approve. The dial that enrolled keeps
// its longer connect limit even after the answer has spent the secret, so a slow approval
// still connects on the first dial, with no error on either end. The parameter is how long
// the approval took, in seconds of the viewer's clock.
class SlowApproval : public Enrollment, public ::testing::WithParamInterface<int> {};

TEST_P(SlowApproval, StillConnectsTheFirstDial) {
  TestClocks viewer_clock;
  prepare(false);
  viewer_clock.install(viewer.s);
  start_both();
  ASSERT_TRUE(wait_request());
  // Once the viewer's read loop has begun, move its clock past the plain 15 s limit, then
  // approve.
  const auto until = Clock::now() + 10s;
  while (counters_of(viewer.s)->read_loops.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(counters_of(viewer.s)->read_loops.load(), 1u);
  viewer_clock.advance(std::chrono::seconds(GetParam()));
  ASSERT_EQ(tkrtc_resolve_enrollment(host.s, 1), TKRTC_OK);
  EXPECT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();
  EXPECT_EQ(counters_of(viewer.s)->dials.load(), 1u);
  EXPECT_EQ(tkrtc_is_enrolling(viewer.s), 0);
  EXPECT_TRUE(host_enrolled(viewer_id));
  EXPECT_EQ(viewer.ev.error_list(), "");
  EXPECT_EQ(host.ev.error_list(), "");
  std::lock_guard<std::mutex> lock(host.ev.m);
  EXPECT_EQ(host.ev.enroll_requests.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Enrollment, SlowApproval, ::testing::Values(20, 70));

TEST_F(Enrollment, DeniedStopsTheViewerForGood) {
  prepare(false);
  start_both();
  ASSERT_TRUE(wait_request());
  ASSERT_EQ(tkrtc_resolve_enrollment(host.s, 0), TKRTC_OK);
  expect_viewer_stopped(kDenied);
  EXPECT_TRUE(host.ev.has_error("enrollment denied"));
  EXPECT_FALSE(host_has_secret());
  EXPECT_FALSE(host_enrolled(viewer_id));
}

TEST_F(Enrollment, UnansweredForSixtySecondsIsRefusedSealed) {
  prepare(false);
  start_both();
  ASSERT_TRUE(wait_request());
  // The host starts timing once on_enroll has returned, which may be just after the request
  // was recorded: move its clock until the wait is over.
  bool timed_out = false;
  for (int i = 0; i < 20 && !timed_out; ++i) {
    host_clock.advance(61s);
    timed_out = host.ev.wait_error("enrollment not answered in time", 1s);
  }
  ASSERT_TRUE(timed_out);
  expect_viewer_stopped(kDenied);
  EXPECT_FALSE(host_has_secret());
  EXPECT_EQ(tkrtc_resolve_enrollment(host.s, 1), TKRTC_ERR_STATE);
}

TEST_F(Enrollment, ASecretClaimedByOneKeyIsRefusedToAnother) {
  prepare(false);
  const Identity claimer;
  {
    std::lock_guard<std::mutex> lock(host.s->identity.mutex);
    host.s->identity.enrollment_claimed = true;
    host.s->identity.enrollment_claimer = claimer.pub;
  }
  start_both();
  ASSERT_TRUE(host.ev.wait_error("enrollment refused: the code was already used or has expired"));
  expect_viewer_stopped(kCodeRefused);
  std::lock_guard<std::mutex> lock(host.s->identity.mutex);
  EXPECT_TRUE(host.s->identity.has_enrollment);
  EXPECT_TRUE(host.s->identity.enrollment_claimed);
  EXPECT_EQ(host.s->identity.enrollment_claimer, claimer.pub);
  EXPECT_TRUE(host.ev.enroll_requests.empty());
}

TEST_F(Enrollment, AnEnrolledKeyIsServedWithoutAsking) {
  prepare(true);
  start_both();
  EXPECT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();
  EXPECT_EQ(tkrtc_is_enrolling(viewer.s), 0);
  EXPECT_FALSE(host_has_secret());
  std::lock_guard<std::mutex> lock(host.ev.m);
  EXPECT_TRUE(host.ev.enroll_requests.empty());
}

TEST_F(Enrollment, TheSameGlassesDialingAgainWhileTheApplicationDecidesTakeOverTheRequest) {
  prepare(false);
  start_both();
  ASSERT_TRUE(wait_request());
  SignalingTransport* t = transport_of(host.s);
  ASSERT_NE(t, nullptr);
  const void* first = SignalingTransportProbe::parked_conn(*t);
  ASSERT_NE(first, nullptr);
  // The glasses start over (a new dial, same key) while the application is still asked.
  ASSERT_EQ(tkrtc_stop(viewer.s), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  const auto until = Clock::now() + 20s;
  const void* parked = first;
  while (Clock::now() < until && (parked == first || parked == nullptr)) {
    std::this_thread::sleep_for(10ms);
    parked = SignalingTransportProbe::parked_conn(*t);
  }
  ASSERT_NE(parked, first) << "the new dial did not take over the pending request";
  ASSERT_NE(parked, nullptr);
  // The one answer the application gives applies to the newest dial.
  ASSERT_EQ(tkrtc_resolve_enrollment(host.s, 1), TKRTC_OK);
  EXPECT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();
  EXPECT_TRUE(host_enrolled(viewer_id));
  std::lock_guard<std::mutex> lock(host.ev.m);
  EXPECT_EQ(host.ev.enroll_requests.size(), 1u);
}

TEST_F(Enrollment, AStopWhileTheApplicationDecidesEndsTheWait) {
  prepare(false);
  start_both();
  ASSERT_TRUE(wait_request());
  const auto before = Clock::now();
  ASSERT_EQ(tkrtc_stop(host.s), TKRTC_OK);
  // Not a measurement (bench/ has those): only that stop does not wait out the decision.
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_TRUE(host.ev.has_error("enrollment not answered in time"));
  EXPECT_EQ(tkrtc_resolve_enrollment(host.s, 1), TKRTC_ERR_STATE);
  EXPECT_FALSE(host_has_secret());
  EXPECT_FALSE(host_enrolled(viewer_id));
}

}  // namespace

int main(int argc, char** argv) {
  g_netns = media_e2e::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
