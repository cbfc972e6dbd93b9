// STUN and TURN servers given by name while DNS is broken or slow. The process moves into
// network and mount namespaces of its own, where /etc/resolv.conf names a DNS server this test
// runs on loopback: one that never answers, or one that answers after two seconds. Looking the
// names up must hold up nothing else: another session's video keeps flowing, the offer comes at
// once, stopping is immediate; and a late answer still gives its relayed candidate (Debian's
// coturn, in a namespace of its own). Needs root (CI runs as root).
//
// Whether something waited for DNS is told from the DNS server's side, never from how long it
// took: a lookup the server never answers cannot end before the C library sends its query again
// (dnsnet::kTryTimeout after the first), and one it answers late cannot end before the answer
// goes out. Whatever returns, or keeps going, while the server has read no retry (or sent no
// answer) did not wait for the lookup, however slow the machine is.
#include "dns_sandbox.h"

#include <gtest/gtest.h>
#include "test_run.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace media_e2e;

// How late the slow DNS server answers: within the C library's first try, so that the answer
// ends the lookup.
constexpr auto kSlowAnswer = 2s;
static_assert(kSlowAnswer < dnsnet::kTryTimeout);
// Frames the viewer must get while the lookups hang, half a second of the 60 fps stream: a
// network thread held up by a lookup delivers none until the lookup ends.
constexpr size_t kFramesWhileLookupsHang = 30;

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
    if (!g_isolation_failure.empty()) TKRTC_SKIP_CANNOT_RUN(g_isolation_failure);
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

// Whether the viewer gets `n` frames more than it has now. A stopped stream is waited for until
// long after any lookup could have ended: the caller tells from the DNS server whether the frames
// came while the lookups hung.
bool moreFrames(End &viewer, size_t n) {
  size_t seen;
  {
    std::lock_guard lock(viewer.m);
    seen = viewer.video.size();
  }
  return viewer.wait([&] { return viewer.video.size() >= seen + n; }, dnsnet::kTries * dnsnet::kTryTimeout + 20s);
}

TEST_F(Dns, ServerThatNeverAnswersHoldsUpNothing) {
  server->silent();
  Pair p(false);
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.connect());
  Stream stream(p.host);
  ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.video.size() >= 5; }));

  Single s({"stun:" + kSilentNames[0] + ":3478", "stun:" + kSilentNames[1] + ":3478", turnUrl(kSilentNames[2], "udp"),
            turnUrl(kSilentNames[3], "tcp")});
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(tkrtc_create_offer(s.session), TKRTC_OK);
  EXPECT_FALSE(server->retried(kSilentNames)) << "create_offer waited for DNS: it returned after a lookup was retried";
  ASSERT_TRUE(server->waitQueried(kSilentNames, 10s)) << "the names were not looked up";
  EXPECT_TRUE(moreFrames(p.viewer_end, kFramesWhileLookupsHang)) << "the video stopped";
  EXPECT_FALSE(server->retried(kSilentNames))
      << "the video stopped while the names were looked up: the frames came only after a lookup was retried";
  ASSERT_TRUE(s.end.wait([&] { return !s.end.outbox.empty() && s.end.outbox.front().description; })) << "no offer";
  // Gathering waits a little for a STUN server's name, then goes on without it.
  EXPECT_TRUE(s.end.wait([&] { return s.hasCandidate(" typ host"); }, 10s)) << "no host candidate";

  // The lookups are still running: stopping drops them, and the session goes without waiting.
  EXPECT_EQ(tkrtc_stop(s.session), TKRTC_OK);
  EXPECT_FALSE(server->retried(kSilentNames)) << "tkrtc_stop waited for DNS: it returned after a lookup was retried";
  tkrtc_session_destroy(s.session);
  s.session = nullptr;
  EXPECT_FALSE(server->retried(kSilentNames))
      << "tkrtc_session_destroy waited for DNS: it returned after a lookup was retried";
  EXPECT_TRUE(moreFrames(p.viewer_end, 10)) << "the video stopped once the session was gone";
  EXPECT_FALSE(server->retried(kSilentNames))
      << "the video stopped once the session was gone: the frames came only after a lookup was retried";
  stream.stop();
}

TEST_F(Dns, LateAnswerStillGivesTheRelayedCandidate) {
  if (access("/usr/bin/turnserver", X_OK) != 0)
    TKRTC_SKIP_CANNOT_RUN("coturn is not installed (scripts/install-deps.sh installs it)");
  ASSERT_TRUE(startCoturn()) << "coturn did not start:\n" << (coturn ? coturn->log() : "");
  server->slow(kSlowAnswer, {{kTurnName, turnnet::kTa}});

  Single s({turnUrl(kTurnName, "udp")});
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(tkrtc_create_offer(s.session), TKRTC_OK);
  EXPECT_FALSE(server->firstAnswer(kTurnName)) << "create_offer waited for DNS: it returned after the answer went out";
  // The host candidate does not wait for the TURN server's name.
  ASSERT_TRUE(s.end.wait([&] { return s.hasCandidate(" typ host"); }, 10s)) << "no host candidate";
  EXPECT_FALSE(server->firstAnswer(kTurnName)) << "the host candidate waited for the DNS answer";
  ASSERT_TRUE(s.end.wait([&] { return s.hasCandidate(" " + turnnet::kTa + " "); }, 20s))
      << "no relayed candidate from the server named by the late answer\n"
      << coturn->log();
  EXPECT_TRUE(s.hasCandidate(" typ relay")) << "the candidate on the TURN server's address is not relayed";
  EXPECT_EQ(tkrtc_stop(s.session), TKRTC_OK);
}

}  // namespace

int main(int argc, char **argv) {
  g_isolation_failure = isolate_with_own_dns(g_dir);
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
