// STUN and TURN servers given by name while DNS is broken or slow. The process moves into
// network and mount namespaces of its own, where /etc/resolv.conf names a DNS server this test
// runs on loopback: one that never answers, or one that answers after two seconds. Looking the
// names up must hold up nothing else: another session's video keeps flowing, the offer comes at
// once, stopping is immediate; and a late answer still gives its relayed candidate (Debian's
// coturn, in a namespace of its own). Needs root (CI runs as root).
#include "dns_sandbox.h"
#include "stall_meter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace media_e2e;

// The calls that must not wait for DNS, bounded far below the 5 s one DNS try takes; a
// sanitizer slows their own work (a session's agent and sockets) several times over, and under
// ThreadSanitizer on a busy machine create_offer was seen to take 266 ms.
// The largest gap allowed between two frames of a 60 fps stream, beyond what the measured
// scheduling stalls of the process explain. The network thread still does the new session's
// own work (its agent, sockets and gathering), which a sanitizer slows several times over.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kPrompt = 1000ms;
constexpr long long kFrameGapMs = 400;
#else
constexpr auto kPrompt = 250ms;
constexpr long long kFrameGapMs = 100;
#endif
// How late the slow DNS server answers.
constexpr auto kSlowAnswer = 2s;

const std::string kTurnName = "turn.dns.tavik.test";
const std::vector<std::string> kSilentNames = {"stun-a.dns.tavik.test", "stun-b.dns.tavik.test",
                                               "turn-a.dns.tavik.test", "turn-b.dns.tavik.test"};
const std::string kUser = "dns-user", kPassword = "dns-password";

std::string g_isolation_failure;          // why the namespaces could not be made; empty when they were
std::unique_ptr<turnnet::TempDir> g_dir;  // the files of the sandbox

class Dns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_isolation_failure.empty()) server = new DnsServer();
  }
  static void TearDownTestSuite() {
    delete coturn;
    delete topology;
    delete server;
  }
  void SetUp() override {
    if (!g_isolation_failure.empty()) GTEST_SKIP() << g_isolation_failure;
    ASSERT_TRUE(server->running()) << "cannot serve DNS on 127.0.0.1:53";
  }

  // Debian's coturn in a namespace of its own, reachable from this one at turnnet::kTa.
  static bool startCoturn() {
    if (coturn) return coturnReady;
    topology = new turnnet::Topology();
    if (!topology->build()) return false;
    turnnet::Coturn::Options options;
    options.user = kUser;
    options.password = kPassword;
    coturn = new turnnet::Coturn(topology->turn, *g_dir, options);
    coturnReady = coturn->waitReady(false);
    return coturnReady;
  }

  static inline DnsServer *server = nullptr;
  static inline turnnet::Topology *topology = nullptr;
  static inline turnnet::Coturn *coturn = nullptr;
  static inline bool coturnReady = false;
};

std::string turnUrl(const std::string &host, const std::string &transport) {
  char out[256];
  const std::string bare = "turn:" + host + ":3478?transport=" + transport;
  return tkrtc_ice_server_uri(bare.c_str(), kUser.c_str(), kPassword.c_str(), out, sizeof out) == TKRTC_OK ? out : "";
}

TEST_F(Dns, ServerThatNeverAnswersHoldsUpNothing) {
  server->silent();
  Pair p(false);
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.connect());
  Stream stream(p.host);
  ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.video.size() >= 5; }));
  StallMeter stalls;
  const auto from = Clock::now();

  Single s({"stun:" + kSilentNames[0] + ":3478", "stun:" + kSilentNames[1] + ":3478", turnUrl(kSilentNames[2], "udp"),
            turnUrl(kSilentNames[3], "tcp")});
  ASSERT_TRUE(s.ok);
  int rc = 0;
  const auto offer = Single::timed([&] { rc = tkrtc_create_offer(s.session); });
  EXPECT_EQ(rc, TKRTC_OK);
  EXPECT_LE(offer, kPrompt) << "create_offer waited for DNS";
  ASSERT_TRUE(server->waitQueried(kSilentNames, 10s)) << "the names were not looked up";
  ASSERT_TRUE(s.end.wait([&] { return !s.end.outbox.empty() && s.end.outbox.front().description; })) << "no offer";
  // Gathering waits a little for a STUN server's name, then goes on without it.
  EXPECT_TRUE(s.end.wait([&] { return s.hasCandidate(" typ host"); }, 10s)) << "no host candidate";

  // The lookups are still running (the C library waits 5 s per try): stopping drops them.
  const auto stop = Single::timed([&] { rc = tkrtc_stop(s.session); });
  EXPECT_LE(stop, kPrompt) << "tkrtc_stop waited for DNS";
  const auto destroy = Single::timed([&] {
    tkrtc_session_destroy(s.session);
    s.session = nullptr;
  });
  EXPECT_LE(destroy, kPrompt) << "tkrtc_session_destroy waited for DNS";

  // A few more frames after the stop, then the gaps over the whole time.
  size_t seen;
  {
    std::lock_guard lock(p.viewer_end.m);
    seen = p.viewer_end.video.size();
  }
  EXPECT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.video.size() >= seen + 10; }));
  stream.stop();
  const long long stalled = stalls.stop();
  const long long gap = largest_gap_ms(p.viewer_end, from);
  EXPECT_LE(gap, kFrameGapMs + stalled) << "the video stopped for " << gap << " ms (the process itself stalled for "
                                        << stalled << " ms)";
}

TEST_F(Dns, LateAnswerStillGivesTheRelayedCandidate) {
  if (access("/usr/bin/turnserver", X_OK) != 0)
    GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(startCoturn()) << "coturn did not start:\n" << (coturn ? coturn->log() : "");
  server->slow(kSlowAnswer, {{kTurnName, turnnet::kTa}});

  Single s({turnUrl(kTurnName, "udp")});
  ASSERT_TRUE(s.ok);
  int rc = 0;
  const auto offer = Single::timed([&] { rc = tkrtc_create_offer(s.session); });
  EXPECT_EQ(rc, TKRTC_OK);
  EXPECT_LE(offer, kPrompt) << "create_offer waited for DNS";
  // The host candidate does not wait for the TURN server's name.
  ASSERT_TRUE(s.end.wait([&] { return s.hasCandidate(" typ host"); }, 10s)) << "no host candidate";
  EXPECT_FALSE(server->firstAnswer()) << "the host candidate waited for the DNS answer";
  ASSERT_TRUE(s.end.wait([&] { return s.hasCandidate(" " + turnnet::kTa + " "); }, 20s))
      << "no relayed candidate from the server named by the late answer\n"
      << coturn->log();
  EXPECT_TRUE(s.hasCandidate(" typ relay")) << "the candidate on the TURN server's address is not relayed";
  const auto stop = Single::timed([&] { rc = tkrtc_stop(s.session); });
  EXPECT_LE(stop, kPrompt);
}

}  // namespace

int main(int argc, char **argv) {
  g_isolation_failure = isolate_with_own_dns(g_dir);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
