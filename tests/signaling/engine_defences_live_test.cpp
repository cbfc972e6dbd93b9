// The host's and the viewer's defences over real UDP sockets, in a network namespace of the
// test's own: refusals and their tags, the timestamp bounds, forged answers, the cookie rules,
// the size limits, replays, the memory of refusals, the source filter, and a flood of cheap
// datagrams from 64 addresses during which a genuine viewer still connects without the host
// spending a Diffie-Hellman on any datagram that fails a cheap check.
#include <gtest/gtest.h>
#include "test_run.h"

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "../media_paths/netns_util.h"
#include "engine.h"
#include "engine_internal.h"
#include "raw_peer.h"

namespace {

using namespace engine;
using raw::Udp;
using namespace tkrtc_signaling;

bool g_netns = false;
bool g_outside_source = false;  // 198.51.100.7 is an address of the namespace
constexpr uint16_t kPort = 47300;
constexpr uint16_t kFakeHostPort = 47301;
constexpr auto kQuiet = 300ms;  // how long "no answer" is waited for

const char* kIgnored = "ignored an answer this Mac didn't sign (a refusal or message 2); redialing";
// What the viewer tells its user when the host refused its handshake for the time stamp.
const char* kClockRefused =
    "the Mac refused the handshake: this viewer's clock and the host's disagree by more than 5 minutes";

// A real host on every address of the namespace, its clocks in the test's hands.
class HostDefences : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
    ASSERT_TRUE(host.ok);
    ASSERT_EQ(tkrtc_set_host_identity(host.s, host_id.priv.data()), TKRTC_OK);
    ASSERT_EQ(enroll(host.s, {&raw_viewer, &real_viewer}), TKRTC_OK);
    ASSERT_EQ(tkrtc_set_signaling_endpoint(host.s, "", kPort), TKRTC_OK);
    clock.install(host.s);
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  }
  void TearDown() override { host.destroy(); }

  const SignalingTransport::Counters& counters() { return *counters_of(host.s); }

  // A message 1 from `from` with a current cookie, and what came back within `wait`.
  std::optional<raw::Bytes> attempt(const Udp& from, const raw::M1& m, std::chrono::milliseconds wait = 2000ms) {
    from.send(to_host, m.datagram);
    return from.recv(wait);
  }
  raw::M1 genuine(const Udp& from, const Identity& viewer, uint64_t stamp) {
    const auto cookie = raw::fetch_cookie(from, to_host);
    EXPECT_TRUE(cookie.has_value());
    return raw::make_m1(raw::random_id(), cookie ? cookie->data() : nullptr, viewer.priv, host_id.pub, stamp);
  }

  Identity host_id, raw_viewer, real_viewer;
  TestClocks clock;
  End host{EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false}};
  const sockaddr_in to_host = raw::address("127.0.0.1", kPort);
};

TEST_F(HostDefences, RefusesAKeyThatIsNotEnrolledAndAViewerThatExpectsAnotherHost) {
  struct Case {
    const char* name;
    bool enrolled;
    bool right_host_key;
    const char* host_report;
    const char* viewer_report;
  } cases[] = {
      {"not enrolled", false, true, "refused glasses that are not enrolled on this host",
       "pairing handshake failed (are these glasses enrolled on this Mac?)"},
      // The host's refusal is signed for the key it holds, which this viewer cannot check.
      {"wrong host key", true, false, "pairing handshake failed", kIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity stranger, other_host;
    End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
    const Identity& id = c.enrolled ? real_viewer : stranger;
    ASSERT_EQ(tkrtc_set_viewer_identity(viewer.s, id.priv.data(),
                                        c.right_host_key ? host_id.pub.data() : other_host.pub.data()),
              TKRTC_OK);
    ASSERT_EQ(tkrtc_set_signaling_endpoint(viewer.s, "127.0.0.1", kPort), TKRTC_OK);
    ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
    EXPECT_TRUE(viewer.ev.wait_error(c.viewer_report)) << viewer.ev.error_list();
    EXPECT_TRUE(host.ev.wait_error(c.host_report)) << host.ev.error_list();
    EXPECT_NE(viewer.state(), TKRTC_STATE_CONNECTED);
  }
}

TEST_F(HostDefences, AcceptsTimestampsUpToFiveMinutesAwayAndNotOneMillisecondMore) {
  const int64_t now = raw::unix_ms_now();
  clock.pin_wall(now);
  const struct {
    int64_t offset;
    bool accepted;
  } cases[] = {{-300000, true}, {300000, true}, {-300001, false}, {300001, false}};
  int source = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // A source of its own per case: each address has 4 handshake attempts per 10 s.
    const Udp s(("127.0.2." + std::to_string(source++)).c_str());
    ASSERT_TRUE(s.ok());
    const raw::M1 m = genuine(s, raw_viewer, static_cast<uint64_t>(now + c.offset));
    const auto reply = attempt(s, m);
    ASSERT_TRUE(reply.has_value());
    if (c.accepted) {
      EXPECT_EQ(reply->size(), kM2LanLen);
      EXPECT_EQ((*reply)[0], kDgM2);
    } else {
      EXPECT_EQ(raw::verified_refusal(m, *reply), kRefuseClock);
    }
  }
  EXPECT_TRUE(host.ev.has_error(
      "refused a handshake whose time is more than 5 minutes from this Mac's (a replay, or a clock off)"));
}

TEST_F(HostDefences, CookieRequestsOfTheWrongSizeAndStaleCookies) {
  const Udp s("127.0.3.1");
  ASSERT_TRUE(s.ok());
  const uint32_t id = raw::random_id();
  for (size_t len : {size_t{20}, size_t{22}}) {
    raw::Bytes req = raw::build_cookie_request(id);
    req.resize(len, 0);
    s.send(to_host, req);
    EXPECT_FALSE(s.recv(kQuiet).has_value()) << len;
  }
  s.send(to_host, raw::build_cookie_request(id));
  const auto cookie = s.recv(2000ms);
  ASSERT_TRUE(cookie.has_value());
  EXPECT_EQ(cookie->size(), kCookieDatagramLen);
  EXPECT_EQ((*cookie)[0], kDgCookie);

  // A message 1 with a stale cookie gets a fresh cookie and costs no handshake; once the
  // epoch of its making and the next have passed, a cookie is stale.
  const raw::M1 m = genuine(s, raw_viewer, static_cast<uint64_t>(raw::unix_ms_now()));
  clock.advance(61s);
  const uint64_t handshakes = counters().handshakes.load();
  const auto reply = attempt(s, m);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)[0], kDgCookie);
  EXPECT_EQ(counters().handshakes.load(), handshakes);
}

TEST_F(HostDefences, SizeLimitsOfMessageOne) {
  const Udp s("127.0.4.1");
  ASSERT_TRUE(s.ok());
  const auto cookie = raw::fetch_cookie(s, to_host);
  ASSERT_TRUE(cookie.has_value());
  const struct {
    size_t len;
    bool answered;
  } cases[] = {{52, false}, {53, true}, {1045, true}, {1046, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const raw::M1 m = raw::garbage_m1(raw::random_id(), cookie->data(), host_id.pub, c.len);
    const auto reply = attempt(s, m, c.answered ? 2000ms : kQuiet);
    if (c.answered) {
      ASSERT_TRUE(reply.has_value());
      // It reached the handshake, which could not read it.
      EXPECT_EQ(raw::verified_refusal(m, *reply), kRefuseUnknown);
    } else {
      EXPECT_FALSE(reply.has_value());
    }
  }
}

TEST_F(HostDefences, RepeatsAndReplays) {
  const Udp s("127.0.5.1"), replayer("127.0.5.2");
  ASSERT_TRUE(s.ok() && replayer.ok());

  // The same message 1 twice: the same message 2 twice, one connection, one handshake.
  const raw::M1 m = genuine(s, raw_viewer, static_cast<uint64_t>(raw::unix_ms_now()));
  const auto first = attempt(s, m);
  const uint64_t handshakes = counters().handshakes.load();
  const auto second = attempt(s, m);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(counters().handshakes.load(), handshakes);

  // Its ephemeral key from another address, under that address's own cookie: dropped unheard.
  const auto cookie = raw::fetch_cookie(replayer, to_host);
  ASSERT_TRUE(cookie.has_value());
  raw::Bytes replay = m.datagram;
  std::memcpy(replay.data() + kDgPrefixLen, cookie->data(), kCookieLen);
  const uint64_t replays = counters().dropped_replay.load();
  replayer.send(to_host, replay);
  EXPECT_FALSE(replayer.recv(kQuiet).has_value());
  EXPECT_EQ(counters().dropped_replay.load(), replays + 1);

  // A refused message 1 twice: the same signed refusal twice, without a second handshake.
  const raw::M1 bad = raw::garbage_m1(raw::random_id(), cookie->data(), host_id.pub, 125);
  const auto refusal = attempt(replayer, bad);
  const uint64_t before = counters().handshakes.load();
  const auto again = attempt(replayer, bad);
  ASSERT_TRUE(refusal && again);
  EXPECT_EQ(raw::verified_refusal(bad, *refusal), kRefuseUnknown);
  EXPECT_EQ(*refusal, *again);
  EXPECT_EQ(counters().handshakes.load(), before);
}

TEST_F(HostDefences, TheThirtyThirdRefusalPushesOutTheOldest) {
  // A source that completed a handshake is trusted and skips the global limit of 32 untrusted
  // attempts per 10 s, so 31 untrusted refusals and 2 of its own make 33.
  const Udp trusted("127.0.6.1");
  ASSERT_TRUE(trusted.ok());
  const raw::M1 hello = genuine(trusted, raw_viewer, static_cast<uint64_t>(raw::unix_ms_now()));
  ASSERT_TRUE(attempt(trusted, hello).has_value());

  struct Sent {
    std::unique_ptr<Udp> from;
    raw::M1 m;
  };
  std::vector<Sent> refused;
  for (int i = 0; i < 33; ++i) {
    const bool own = i >= 31;
    auto from = std::make_unique<Udp>(own ? "127.0.6.1" : ("127.0.7." + std::to_string(1 + i / 4)).c_str(), 0);
    ASSERT_TRUE(from->ok());
    const auto cookie = raw::fetch_cookie(*from, to_host);
    ASSERT_TRUE(cookie.has_value()) << i;
    raw::M1 m = raw::garbage_m1(raw::random_id(), cookie->data(), host_id.pub, 125);
    const auto reply = attempt(*from, m);
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(raw::verified_refusal(m, *reply), kRefuseUnknown) << i;
    refused.push_back({std::move(from), std::move(m)});
  }
  // The second is still remembered and sent again as it was; the first is not.
  uint64_t resent = counters().refusals_resent.load();
  refused[1].from->send(to_host, refused[1].m.datagram);
  ASSERT_TRUE(refused[1].from->recv(2000ms).has_value());
  EXPECT_EQ(counters().refusals_resent.load(), resent + 1);
  resent = counters().refusals_resent.load();
  refused[0].from->send(to_host, refused[0].m.datagram);
  refused[0].from->recv(kQuiet);
  EXPECT_EQ(counters().refusals_resent.load(), resent);
}

TEST_F(HostDefences, SourcesOutsideTheLanRangesGetNoAnswer) {
  if (!g_outside_source) TKRTC_SKIP_CANNOT_RUN("could not add 198.51.100.7 to the namespace");
  const Udp s("198.51.100.7");
  ASSERT_TRUE(s.ok());
  const uint64_t dropped = counters().dropped_source.load();
  s.send(to_host, raw::build_cookie_request(raw::random_id()));
  const uint8_t zero_cookie[16] = {};
  s.send(to_host, raw::make_m1(raw::random_id(), zero_cookie, raw_viewer.priv, host_id.pub,
                               static_cast<uint64_t>(raw::unix_ms_now()))
                      .datagram);
  EXPECT_FALSE(s.recv(kQuiet).has_value());
  EXPECT_EQ(counters().dropped_source.load(), dropped + 2);
}

TEST_F(HostDefences, AFloodOfCheapDatagramsCostsNoHandshakeWhileAGenuineViewerConnects) {
  // One genuine handshake whose message 1 the flood replays.
  const Udp origin("127.0.8.1");
  ASSERT_TRUE(origin.ok());
  const raw::M1 recorded = genuine(origin, raw_viewer, static_cast<uint64_t>(raw::unix_ms_now()));
  ASSERT_TRUE(attempt(origin, recorded).has_value());
  const uint64_t handshakes_before = counters().handshakes.load();

  std::vector<std::unique_ptr<Udp>> flooders;
  std::vector<std::array<uint8_t, 16>> cookies;
  for (int i = 1; i <= 64; ++i) {
    flooders.push_back(std::make_unique<Udp>(("127.0.9." + std::to_string(i)).c_str()));
    ASSERT_TRUE(flooders.back()->ok());
    const auto c = raw::fetch_cookie(*flooders.back(), to_host);
    ASSERT_TRUE(c.has_value()) << i;
    cookies.push_back(*c);
  }
  // Per flooder: a message 1 under a wrong cookie, and the recorded one under its own cookie.
  const uint8_t wrong_cookie[16] = {9, 9, 9};
  std::vector<raw::Bytes> bad_cookie, replays;
  for (size_t i = 0; i < flooders.size(); ++i) {
    bad_cookie.push_back(raw::make_m1(raw::random_id(), wrong_cookie, raw_viewer.priv, host_id.pub,
                                      static_cast<uint64_t>(raw::unix_ms_now()))
                             .datagram);
    replays.push_back(recorded.datagram);
    tkrtc::store32(replays.back().data() + 1, raw::random_id());
    std::memcpy(replays.back().data() + kDgPrefixLen, cookies[i].data(), kCookieLen);
  }
  std::atomic<bool> flooding{true};
  std::atomic<uint64_t> sent{0};
  std::thread flood([&] {
    while (flooding.load()) {
      for (size_t i = 0; i < flooders.size(); ++i) {
        const Udp& f = *flooders[i];
        f.send(to_host, raw::build_cookie_request(raw::random_id()));
        f.send(to_host, bad_cookie[i]);
        f.send(to_host, replays[i]);
        sent += 3;
      }
      // About 10000 datagrams a second: far more than any viewer sends, and few enough that a
      // sanitizer build's host still reads them before its socket's queue overflows.
      std::this_thread::sleep_for(20ms);
    }
  });

  End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
  ASSERT_EQ(tkrtc_set_viewer_identity(viewer.s, real_viewer.priv.data(), host_id.pub.data()), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_signaling_endpoint(viewer.s, "127.0.0.1", kPort), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  const bool connected = all_connected({&host, &viewer});
  flooding = false;
  flood.join();
  EXPECT_TRUE(connected) << host.ev.error_list() << viewer.ev.error_list();
  EXPECT_GT(sent.load(), 64u * 3);

  // Every Diffie-Hellman the host did was for one of the genuine viewer's own dials (a dial
  // whose message 1 was lost in the flood cost none).
  const uint64_t handshakes = counters().handshakes.load() - handshakes_before;
  EXPECT_GE(handshakes, 1u);
  EXPECT_LE(handshakes, counters_of(viewer.s)->dials.load());
  EXPECT_GT(counters().dropped_replay.load(), 0u);
  EXPECT_GT(counters().cookies_sent.load(), 64u);
}

// A fake host plays against a real viewer session.
class ViewerDefences : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
    ASSERT_TRUE(fake.ok());
    ASSERT_TRUE(viewer.ok);
    ASSERT_EQ(tkrtc_set_viewer_identity(viewer.s, viewer_id.priv.data(), host_id.pub.data()), TKRTC_OK);
    ASSERT_EQ(tkrtc_set_signaling_endpoint(viewer.s, "127.0.0.1", kFakeHostPort), TKRTC_OK);
    // The viewer's backoff after a refusal passes on its clock at once instead of in real time.
    clock.take_pauses();
    clock.install(viewer.s);
  }
  void TearDown() override { viewer.destroy(); }

  // Starts the viewer and answers its cookie request; its first message 1 and its address.
  std::optional<raw::Bytes> first_dial(const std::array<uint8_t, 16>& cookie, sockaddr_in* from) {
    EXPECT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
    serve_cookie(cookie);
    return next_m1(from);
  }
  // Serves one cookie request with `cookie`; returns the viewer's address.
  sockaddr_in serve_cookie(const std::array<uint8_t, 16>& cookie) {
    sockaddr_in from{};
    auto req = fake.recv_type(kDgCookieRequest, 5000ms, &from);
    EXPECT_TRUE(req.has_value());
    if (req) fake.send(from, raw::build_cookie(tkrtc::get32(req->data() + 1), cookie.data()));
    return from;
  }
  // The next message 1 from the viewer, skipping everything else.
  std::optional<raw::Bytes> next_m1(sockaddr_in* from, std::chrono::milliseconds wait = 6000ms) {
    return fake.recv_type(kDgM1, wait, from);
  }
  // The next message 1 of a new dial, answering the cookie requests that may come first.
  // Resends from the dial with `previous_id` are skipped.
  std::optional<raw::Bytes> next_dial(const std::array<uint8_t, 16>& cookie, sockaddr_in* from, uint32_t previous_id) {
    const auto deadline = Clock::now() + 8s;
    while (Clock::now() < deadline) {
      auto d = fake.recv(100ms, from);
      if (!d || d->size() < kDgPrefixLen) continue;
      if ((*d)[0] == kDgM1 && tkrtc::get32(d->data() + 1) != previous_id) return d;
      if ((*d)[0] == kDgCookieRequest) fake.send(*from, raw::build_cookie(tkrtc::get32(d->data() + 1), cookie.data()));
    }
    return std::nullopt;
  }

  Identity host_id, viewer_id;
  TestClocks clock;
  Udp fake{"127.0.0.1", kFakeHostPort};
  End viewer{EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false}};
};

TEST_F(ViewerDefences, ForgedRefusalsAndMessageTwosAreIgnoredAndTheGenuineAnswerStillCounts) {
  // First dial: only forgeries. The viewer ignores them and ends the dial with its report.
  const std::array<uint8_t, 16> cookie{1, 2, 3};
  sockaddr_in from{};
  auto m1 = first_dial(cookie, &from);
  ASSERT_TRUE(m1.has_value());
  const uint32_t id = tkrtc::get32(m1->data() + 1);
  raw::Bytes forged_refusal = raw::sign_refusal(*m1, host_id.priv, kRefuseUnknown);
  forged_refusal[21] ^= 1;  // the tag no longer checks
  raw::Bytes forged_m2 = raw::answer_m1(*m1, host_id.priv);
  forged_m2[40] ^= 1;  // the payload no longer decrypts
  fake.send(from, forged_refusal);
  fake.send(from, raw::build_untagged_refusal(id));
  fake.send(from, forged_m2);
  ASSERT_TRUE(viewer.ev.wait_error(kIgnored)) << viewer.ev.error_list();
  EXPECT_FALSE(viewer.ev.has_error("pairing handshake failed (are these glasses enrolled on this Mac?)"));

  // Next dial (after the backoff): forgeries first, then the genuine answer, which completes
  // the handshake: the viewer's channel starts sending sealed data.
  m1 = next_dial(cookie, &from, id);
  ASSERT_TRUE(m1.has_value());
  const uint32_t id2 = tkrtc::get32(m1->data() + 1);
  forged_refusal = raw::sign_refusal(*m1, host_id.priv, kRefuseUnknown);
  forged_refusal[5] = kRefuseClock;  // a reason changed on the way
  fake.send(from, forged_refusal);
  forged_m2 = raw::answer_m1(*m1, host_id.priv);
  forged_m2[50] ^= 1;
  fake.send(from, forged_m2);
  fake.send(from, raw::answer_m1(*m1, host_id.priv));
  auto data = fake.recv_type(kDgData, 5000ms);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(tkrtc::get32(data->data() + 1), id2);
  EXPECT_FALSE(viewer.ev.has_error(kClockRefused));
}

TEST_F(ViewerDefences, AClockRefusalTellsTheUserThatTheTwoClocksDisagree) {
  const std::array<uint8_t, 16> cookie{5, 5, 5};
  sockaddr_in from{};
  auto m1 = first_dial(cookie, &from);
  ASSERT_TRUE(m1.has_value());
  fake.send(from, raw::sign_refusal(*m1, host_id.priv, kRefuseClock));
  EXPECT_TRUE(viewer.ev.wait_error(kClockRefused, 10s)) << viewer.ev.error_list();
}

TEST_F(ViewerDefences, CookiesAreReusedForTwentySecondsAndRenewedAtMostThreeTimesADial) {
  // Message 1 carries the cookie. A fresh cookie equal to the held one changes nothing; three
  // different ones each rebuild message 1 at once; a fourth is ignored.
  const std::array<uint8_t, 16> held{4, 4, 4};
  sockaddr_in from{};
  auto m1 = first_dial(held, &from);
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(0, std::memcmp(m1->data() + kDgPrefixLen, held.data(), kCookieLen));
  const uint32_t id = tkrtc::get32(m1->data() + 1);
  std::set<raw::Bytes> distinct{*m1};
  raw::Bytes latest = *m1;
  const auto seen = [&](const raw::Bytes& d) {
    if (d[0] == kDgM1 && distinct.insert(d).second) latest = d;
  };
  fake.send(from, raw::build_cookie(id, held.data()));
  for (uint8_t n = 1; n <= 4; ++n) {
    const std::array<uint8_t, 16> fresh{n, n, n, 7};
    fake.send(from, raw::build_cookie(id, fresh.data()));
    if (auto again = next_m1(nullptr, 1000ms)) seen(*again);
  }
  for (const raw::Bytes& d : fake.drain(600ms)) seen(d);
  EXPECT_EQ(distinct.size(), 4u);

  // A refusal keeps the cookie: the next dial, within 20 s, asks for none.
  fake.send(from, raw::sign_refusal(latest, host_id.priv, kRefuseUnknown));
  ASSERT_TRUE(viewer.ev.wait_error("pairing handshake failed (are these glasses enrolled on this Mac?)"));
  // The first datagram of the next dial (the refused dial's own resends aside).
  std::optional<raw::Bytes> next = fake.recv_first(
      [&](const raw::Bytes& d) { return d.size() < kDgPrefixLen || d[0] != kDgM1 || tkrtc::get32(d.data() + 1) != id; },
      10000ms);
  ASSERT_TRUE(next.has_value()) << "no next dial";
  EXPECT_EQ((*next)[0], kDgM1);
  fake.send(from, raw::sign_refusal(*next, host_id.priv, kRefuseUnknown));

  // 20 s later (on the viewer's clock) the cookie is too old: the next dial asks again.
  clock.advance(21s);
  fake.drain(200ms);
  next = fake.recv(8000ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)[0], kDgCookieRequest);
}

}  // namespace

int main(int argc, char** argv) {
  g_netns = media_e2e::enter_private_netns();
  if (g_netns) g_outside_source = std::system("ip addr add 198.51.100.7/32 dev lo") == 0;
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
