// Enrollment of new glasses over LAN signaling, a host and a viewer session on real UDP in a
// namespace of the test's own: the application approves, denies or never answers; the secret
// is claimed by one key and refused to another; an enrolled key is served without asking;
// and a stop while the application decides ends the wait at once.
#include <gtest/gtest.h>
#include "test_run.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "../media_paths/netns_util.h"
#include "engine.h"
#include "engine_internal.h"
#include "signaling/app_wire.h"

namespace {

using namespace engine;
namespace timings = tkrtc_signaling::timings;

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
    if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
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
  // The channel of the enrollment request the host holds for the application's answer.
  SignalingTransport::ChannelPtr parked_channel() {
    SignalingTransport::ChannelPtr ch;
    eventually([&] {
      for (const auto& c : SignalingTransportProbe::conns(*transport_of(host.s)))
        if (c->state() == tkrtc_signaling::AwaitingDecision) ch = c->channel;
      return ch != nullptr;
    });
    return ch;
  }
  bool host_claimed_by(const Identity& id) {
    std::lock_guard<std::mutex> lock(host.s->identity.mutex);
    return host.s->identity.has_enrollment && host.s->identity.enrollment_claimed &&
           host.s->identity.enrollment_claimer == id.pub;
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
  // Once the viewer's read loop has begun, its clock moves past the plain 15 s limit while both
  // channels stay alive (each step of the host's clock makes its keep-alive due at once), then
  // the application approves. Between its steps the viewer's clock stands still, so that the
  // real time the steps take counts for nothing.
  ASSERT_TRUE(eventually([&] { return counters_of(viewer.s)->read_loops.load() > 0; }));
  ASSERT_EQ(counters_of(viewer.s)->read_loops.load(), 1u);
  const auto ch = SignalingTransportProbe::channel(*transport_of(viewer.s));
  ASSERT_TRUE(ch);
  viewer_clock.hold();
  ASSERT_TRUE(pass_live(
      viewer_clock, std::chrono::seconds(GetParam()), ch, [&] { host_clock.advance(1s); }, {}, timings::kSilence - 1s))
      << "the host's keep-alives stopped";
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
  TestClocks viewer_clock;
  prepare(false);
  viewer_clock.install(viewer.s);
  start_both();
  ASSERT_TRUE(wait_request());
  const auto parked = parked_channel();
  ASSERT_TRUE(parked);
  // A minute passes on the host's clock with both channels alive (each step of the viewer's
  // clock makes its keep-alive due at once). The host starts timing once on_enroll has
  // returned, which may be just after the request was recorded: the clock goes on until the
  // wait is over.
  bool timed_out = false;
  for (int step = 0; step < 40 && !timed_out; ++step) {
    ASSERT_TRUE(pass_live(host_clock, timings::kSilence / 2, parked, [&] { viewer_clock.advance(1s); }))
        << "the viewer's keep-alives stopped";
    timed_out = host.ev.wait_error("enrollment not answered in time", 50ms);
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

// Glasses that go away while the application decides on them are not served when it says
// yes: the answer finds their connection dropped and hands nothing to the host main loop, so
// the session being served goes on. The key is enrolled and the secret stays claimed by it, so
// these glasses are served when they dial again.
TEST_F(Enrollment, GlassesGoneWhileTheApplicationDecidesAreNotServedWhenItSaysYes) {
  const Identity served_id;
  End served{EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false}};
  prepare(false);
  ASSERT_EQ(enroll(host.s, {&served_id}), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_viewer_identity(served.s, served_id.priv.data(), host_id.pub.data()), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_signaling_endpoint(served.s, "127.0.0.1", kPort), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(served.s), TKRTC_OK);
  ASSERT_TRUE(all_connected({&host, &served})) << host.ev.error_list() << served.ev.error_list();
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  ASSERT_TRUE(wait_request());
  SignalingTransport& t = *transport_of(host.s);
  ASSERT_TRUE(parked_channel());

  // The glasses stop; their close record makes the host drop the connection it holds.
  ASSERT_EQ(tkrtc_stop(viewer.s), TKRTC_OK);
  ASSERT_TRUE(eventually([&] { return SignalingTransportProbe::conns(t).size() == 1; }))
      << "the host kept the connection of the glasses that went away";
  const auto ended_sessions = [&] {
    return std::count(host.ev.states.begin(), host.ev.states.end(), TKRTC_STATE_DISCONNECTED);
  };
  const auto ended_before = [&] {
    std::lock_guard<std::mutex> lock(host.ev.m);
    return ended_sessions();
  }();

  ASSERT_EQ(tkrtc_resolve_enrollment(host.s, 1), TKRTC_OK);
  ASSERT_TRUE(eventually([&] { return SignalingTransportProbe::parked_conn(t) == nullptr; }));
  EXPECT_FALSE(SignalingTransportProbe::handover_ready(t)) << "a connection that is gone was handed over";
  // Handed over, it would end the served session within a read slice.
  EXPECT_FALSE(host.ev.wait([&] { return ended_sessions() > ended_before; }, 1000ms))
      << "the served session ended for glasses that are gone\n"
      << host.ev.error_list();
  EXPECT_EQ(served.state(), TKRTC_STATE_CONNECTED);
  EXPECT_EQ(counters_of(host.s)->read_loops.load(), 1u);
  EXPECT_TRUE(host_enrolled(viewer_id));
  EXPECT_TRUE(host_claimed_by(viewer_id));

  // Once the served glasses are done, these dial again with their secret and are served.
  ASSERT_EQ(tkrtc_stop(served.s), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  EXPECT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();
  std::lock_guard<std::mutex> lock(host.ev.m);
  EXPECT_EQ(host.ev.enroll_requests.size(), 1u);
}

// A host connection whose channel leads nowhere, as a test hands it to the host's main loop.
std::shared_ptr<tkrtc_signaling::HostConn> unwired_conn() {
  auto conn = std::make_shared<tkrtc_signaling::HostConn>();
  conn->channel =
      std::make_shared<tkrtc_signaling::Channel>(std::make_shared<tkrtc_signaling::AppWire>(nullptr), sockaddr_in{}, 1,
                                                 tkrtc_noise::CipherState{}, tkrtc_noise::CipherState{}, false);
  return conn;
}

// The connection as the host's read loop hands it on once its offer passed the checks.
SignalingTransport::Vetted vetted(const std::shared_ptr<tkrtc_signaling::HostConn>& conn, const Identity& peer) {
  SignalingTransport::Vetted v;
  v.conn = conn;
  v.key = peer.pub;
  v.offer = "v=0\r\n";
  return v;
}

// A connection of enrolled glasses dropped while it waits in the hand-over slot (they went
// away before the host main loop took it) is not served; the host goes on to the next.
TEST_F(Enrollment, AConnectionDroppedInTheHandOverSlotIsNotServed) {
  prepare(true);
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  SignalingTransport& t = *transport_of(host.s);
  auto conn = unwired_conn();
  conn->peer_key = viewer_id.pub;
  ASSERT_TRUE(conn->move_to(tkrtc_signaling::Offered));
  ASSERT_TRUE(conn->move_to(tkrtc_signaling::Dropped));
  SignalingTransportProbe::hand_over(t, vetted(conn, viewer_id));

  ASSERT_TRUE(eventually([&] { return !SignalingTransportProbe::handover_ready(t); }));
  EXPECT_FALSE(eventually([&] { return counters_of(host.s)->read_loops.load() > 0; }, 1000ms))
      << "a dropped connection was served";
  EXPECT_EQ(host.ev.error_list(), "");
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  EXPECT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();
}

// An enrollment connection dropped before it could be parked is neither parked nor asked
// about, and its claim of the secret ends as an unanswered request's does.
TEST_F(Enrollment, AConnectionDroppedBeforeItIsParkedIsNotAskedAbout) {
  prepare(false);
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  SignalingTransport& t = *transport_of(host.s);
  auto conn = unwired_conn();
  conn->enrollment = true;
  conn->peer_key = viewer_id.pub;
  std::memcpy(conn->psk.data(), secret, sizeof secret);
  ASSERT_TRUE(conn->move_to(tkrtc_signaling::Dropped));
  SignalingTransportProbe::confirm_enrollment(t, vetted(conn, viewer_id));

  EXPECT_EQ(SignalingTransportProbe::parked_conn(t), nullptr);
  EXPECT_FALSE(host_has_secret());
  EXPECT_FALSE(host.ev.wait([&] { return !host.ev.enroll_requests.empty(); }, 1000ms))
      << "the application was asked about a connection that is gone";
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
  return tkrtc_test::run_all_tests();
}
