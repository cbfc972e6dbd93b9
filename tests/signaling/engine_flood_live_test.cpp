// The signaling host under load, over real UDP sockets in a network namespace of the test's
// own: a full-speed flood of junk message 1s from 100 addresses, message 1s with valid cookies
// from 100 addresses of an attacker, a flooder process sending message 1s under valid cookies
// from 250 addresses while a returning viewer dials again, a trickle of junk fed into a
// relayed host, and a host whose socket loses everything from its viewer for longer than the
// signaling silence limit. In each the genuine viewer connects, or the established session
// lives on.
#include <gtest/gtest.h>
#include "test_run.h"

#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../media_paths/netns_util.h"
#include "../rtc_transport/child_peer.hpp"
#include "engine.h"
#include "engine_internal.h"
#include "raw_peer.h"
#include "relay.h"

namespace {

using namespace engine;
using raw::Udp;
using namespace tkrtc_signaling;

bool g_netns = false;
// A genuine viewer reaches the connected state within this long while the junk goes on.
constexpr auto kConnectGoal = 5s;
// Message 1s a second from each address of the valid-cookie flooder: 25000 a second from 250
// addresses, enough to keep every waiting place of the handshake budget taken, and more than an
// io thread can read that spends tens of microseconds on each (a pass over every waiting
// attempt per datagram did).
constexpr double kValidFloodRate = 100;

// 100 junk sources on addresses of their own (127.0.<net>.1 to .100).
std::vector<std::unique_ptr<Udp>> sources(int net) {
  std::vector<std::unique_ptr<Udp>> out;
  for (int i = 1; i <= 100; ++i) {
    out.push_back(std::make_unique<Udp>(("127.0." + std::to_string(net) + "." + std::to_string(i)).c_str()));
    if (!out.back()->ok()) return {};
  }
  return out;
}

// Runs `body` on a thread of its own until the object goes.
class Flooder {
 public:
  template <typename Body>
  explicit Flooder(Body body)
      : thread_([this, body] {
          while (on_.load()) body();
        }) {}
  ~Flooder() {
    on_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> on_{true};
  std::thread thread_;
};

// A flooder process (signaling_flooder) beside the test, flooding from addresses of its own
// until it goes.
class FloodProcess {
 public:
  FloodProcess(const char* kind, uint16_t port, int sources, int net, double per_source = 0)
      : child_({TKRTC_SIGNALING_FLOODER, kind, "127.0.0.1", std::to_string(port), std::to_string(sources),
                std::to_string(net), std::to_string(per_source)}) {
    child_.read([this](const lineproto::Line& l) {
      if (l.tag != "ready") return;
      {
        std::lock_guard<std::mutex> lock(m_);
        ready_ = true;
      }
      cv_.notify_all();
    });
  }
  // Its sockets are open and, for valid message 1s, hold their cookies.
  bool ready(std::chrono::seconds d) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, d, [this] { return ready_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  ChildPeer child_;  // last: its reader reaches the members above, and it is joined first
};

template <typename Pred>
bool wait_until(Pred p, std::chrono::milliseconds d) {
  const auto deadline = Clock::now() + d;
  while (!p()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class FloodedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
    ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
  }
  // Starts the host on `port` and the viewer against it.
  void start_lan(uint16_t port) {
    ASSERT_TRUE(lan_endpoint(host, viewer, "127.0.0.1", port));
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  }
  const SignalingTransport::Counters& counters() { return *counters_of(host.s); }

  Identity host_id, viewer_id;
  End host{EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false}};
  End viewer{EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false}};
};

TEST_F(FloodedHost, AViewerConnectsDuringAFullSpeedFloodOfJunkMessageOnes) {
  constexpr uint16_t kPort = 47400;
  start_lan(kPort);
  auto junk_sources = sources(20);
  ASSERT_FALSE(junk_sources.empty());
  // Message 1s with random cookies and random Noise parts, as fast as one thread sends them.
  std::vector<raw::Bytes> junk(64, raw::Bytes(kM1LanLen));
  for (auto& d : junk) {
    RAND_bytes(d.data(), static_cast<int>(d.size()));
    d[0] = kDgM1;
  }
  const sockaddr_in to = raw::address("127.0.0.1", kPort);
  size_t i = 0;
  Flooder flood([&] {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer slows the host's reading of each datagram many times over, and not one
    // thread's sending: there the flood goes as fast as the host reads, a backlog ahead, so
    // that its reader never rests and its socket's queue never fills (a full queue drops the
    // viewer's datagrams with the junk, which says nothing of the defences).
    constexpr size_t kBacklog = 128;
    for (int waits = 0; waits < 100 && i > counters().received.load() + kBacklog; ++waits)
      std::this_thread::sleep_for(1ms);
#endif
    for (int k = 0; k < 256; ++k, ++i) junk_sources[i % 100]->send(to, junk[i % junk.size()]);
  });
  ASSERT_TRUE(eventually([&] { return counters().received.load() >= 10000; }, 30000ms))
      << "the host read only " << counters().received.load() << " of the junk datagrams";

  const auto flood_start = Clock::now() - 1s;  // it ran a little before the count was reached
  const long overflow_before = media_e2e::udp_receive_buffer_drops();
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  const bool connected = all_connected({&host, &viewer}, kConnectGoal);
  const long overflowed = media_e2e::udp_receive_buffer_drops() - overflow_before;
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer a host whose socket overflowed all the same (a machine too busy for
  // its reader to keep the pace above) lost the viewer's datagrams with the junk. Builds that
  // read at their real speed keep up with one sending thread, and there a lockout fails
  // whatever the kernel dropped.
  if (!connected && overflowed > 0)
    TKRTC_SKIP_TOO_BUSY("the host's socket overflowed (", overflowed,
                        " datagrams dropped): this build reads slower than one thread floods");
#endif
  EXPECT_TRUE(connected) << host.ev.error_list() << viewer.ev.error_list() << "\n"
                         << overflowed << " datagrams dropped by the kernel for a full receive queue meanwhile";
  // The junk cost no handshake, and cookie answers only within their limits: 10 a second per
  // address (after a burst of 10), not one per junk datagram read.
  const double seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  EXPECT_GT(counters().cookies_limited.load(), 0u);
  EXPECT_LE(static_cast<double>(counters().cookies_sent.load()), 100 * (10 + 10 * seconds) + 50);
  EXPECT_LE(counters().handshakes.load(), counters_of(viewer.s)->dials.load());
}

TEST_F(FloodedHost, JunkWithValidCookiesFromAHundredAddressesDoesNotLockOutANewViewer) {
  constexpr uint16_t kPort = 47401;
  start_lan(kPort);
  auto junk_sources = sources(21);
  ASSERT_FALSE(junk_sources.empty());
  const sockaddr_in to = raw::address("127.0.0.1", kPort);
  std::vector<std::array<uint8_t, 16>> cookies;
  for (const auto& s : junk_sources) {
    const auto c = raw::fetch_cookie(*s, to);
    ASSERT_TRUE(c.has_value());
    cookies.push_back(*c);
  }
  // 200 a second: each address sends a message 1 under its own valid cookie every 0.5 s,
  // which costs the host a Diffie-Hellman before it can refuse it.
  Flooder flood([&] {
    for (size_t k = 0; k < junk_sources.size(); ++k) {
      junk_sources[k]->send(to, raw::garbage_m1(raw::random_id(), cookies[k].data(), host_id.pub, kM1LanLen).datagram);
      std::this_thread::sleep_for(5ms);
    }
  });
  // Long enough for the junk to use up the burst of the handshake budget.
  ASSERT_TRUE(
      eventually([&] { return counters().dropped_budget.load() + counters().handshakes.load() >= 200; }, 30000ms))
      << "the junk reached the handshake budget " << counters().dropped_budget.load() + counters().handshakes.load()
      << " times, not 200";

  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  EXPECT_TRUE(all_connected({&host, &viewer}, kConnectGoal)) << host.ev.error_list() << viewer.ev.error_list();
}

TEST_F(FloodedHost, AReturningViewerConnectsAtOnceWhileManyAddressesSendMessageOnesUnderValidCookies) {
  constexpr uint16_t kPort = 47403;
  start_lan(kPort);
  // The viewer's first session: its handshake makes its address one the host trusts.
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  ASSERT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();
  viewer.destroy();
  ASSERT_TRUE(wait_until([&] { return host.state() != TKRTC_STATE_CONNECTED; }, 30s));

  // 250 addresses of an attacker, each under its own valid cookie: every one of its message
  // 1s reaches the replay guard and the handshake budget.
  FloodProcess flood("valid", kPort, 250, 40, kValidFloodRate);
  ASSERT_TRUE(flood.ready(30s));
  ASSERT_TRUE(wait_until([&] { return counters().dropped_budget.load() > 2000; }, 30s))
      << "the flood should fill every waiting place of the budget";

  // The viewer dials again twice (within its own budget of 4 handshakes in 10 s).
  for (int dial = 0; dial < 2; ++dial) {
    SCOPED_TRACE(dial);
    End again{EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false}};
    ASSERT_EQ(tkrtc_set_viewer_identity(again.s, viewer_id.priv.data(), host_id.pub.data()), TKRTC_OK);
    ASSERT_EQ(tkrtc_set_signaling_endpoint(again.s, "127.0.0.1", kPort), TKRTC_OK);
    ASSERT_EQ(tkrtc_start(again.s), TKRTC_OK);
    EXPECT_TRUE(all_connected({&host, &again}, kConnectGoal)) << host.ev.error_list() << again.ev.error_list();
    again.destroy();
    ASSERT_TRUE(wait_until([&] { return host.state() != TKRTC_STATE_CONNECTED; }, 30s));
  }
}

TEST_F(FloodedHost, AConnectedSessionOutlivesTheLossOfEverySignalingDatagramToTheHost) {
  constexpr uint16_t kPort = 47402;
  TestClocks host_clock;
  host_clock.install(host.s);
  start_lan(kPort);
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  ASSERT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();

  // What a host socket overflowing with junk does to the viewer's keep-alives: none arrives.
  // The media path is not touched.
  ASSERT_EQ(std::system("nft add table inet flood && nft add chain inet flood in '{ type filter hook input "
                        "priority 0; }' && nft add rule inet flood in udp dport 47402 drop"),
            0);
  const uint64_t received = counters().received.load();
  // The host's clock passes the silence limit at once; a host that judged the silence would end
  // the session within one read slice.
  host_clock.advance(tkrtc_signaling::timings::kSilence + 1s);
  EXPECT_FALSE(host.ev.wait([&] { return !host.ev.errors.empty(); }, 1000ms)) << host.ev.error_list();
  EXPECT_EQ(counters().received.load(), received) << "the rule let signaling through";
  EXPECT_EQ(host.state(), TKRTC_STATE_CONNECTED) << host.ev.error_list();
  EXPECT_EQ(viewer.state(), TKRTC_STATE_CONNECTED) << viewer.ev.error_list();
  EXPECT_FALSE(host.ev.has_error("signaling peer went silent")) << host.ev.error_list();
  ASSERT_EQ(std::system("nft delete table inet flood"), 0);

  // A viewer that really goes away is still noticed, by the peer connection.
  viewer.destroy();
  EXPECT_TRUE(host.ev.wait([&] { return !host.ev.errors.empty(); }, 30s));
}

TEST(FloodedRelayedHost, FourJunkMessageOnesASecondDoNotKeepTheViewerOut) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  Identity host_id, viewer_id;
  Relay relay({}, 3);
  End host{EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_RELAY, false}};
  End viewer{EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_RELAY, false}};
  ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
  relay.join(host, viewer);
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);

  // Junk message 1s of the relayed size, fed as the application would feed the relay's.
  Flooder junk([&] {
    raw::Bytes d(kM1RelayLen);
    RAND_bytes(d.data(), static_cast<int>(d.size()));
    d[0] = kDgM1;
    tkrtc_feed_signal(host.s, d.data(), d.size());
    std::this_thread::sleep_for(250ms);
  });
  // The junk has had the time to use up a budget of 4 attempts per 10 s.
  ASSERT_TRUE(eventually([&] { return counters_of(host.s)->handshakes.load() >= 8; }, 30000ms))
      << "the junk cost " << counters_of(host.s)->handshakes.load() << " handshakes, not 8";

  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  EXPECT_TRUE(all_connected({&host, &viewer}, kConnectGoal)) << host.ev.error_list() << viewer.ev.error_list();
  relay.stop();
}

}  // namespace

int main(int argc, char** argv) {
  g_netns = media_e2e::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
