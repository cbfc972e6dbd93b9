// STUN and TURN against a real server: Debian's coturn in a network namespace of its own,
// between this process's namespace (A) and the far peer's (B), which have no route to each
// other (turn_topology.hpp). Needs root and coturn; CI runs as root and installs coturn.
#include "turn_topology.hpp"

#include <gtest/gtest.h>
#include "test_run.h"

#include <memory>
#include <mutex>

using namespace harness;
using namespace std::chrono_literals;

namespace {

bool gNamespace = false;

// Credentials with characters that must travel percent-encoded in the URI.
const std::string kUser = "tavik@glasses";
const std::string kPassword = "p:a/ss w%rd";
const std::string kUserEncoded = "tavik%40glasses";
const std::string kPasswordEncoded = "p%3Aa%2Fss%20w%25rd";
// Where T maps this end's STUN requests in the server-reflexive case.
const std::string kMapped = "10.91.1.77";

std::string turnUrl(const std::string &host, const std::string &transport,
                    const std::string &password = kPasswordEncoded) {
  return "turn:" + kUserEncoded + ":" + password + "@" + host + ":" + std::to_string(turnnet::kTurnPort) +
         "?transport=" + transport;
}

using turnnet::Outcome;

class Turn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gNamespace || access("/usr/bin/turnserver", X_OK) != 0) return;
    topology = new turnnet::Topology();
    dir = new turnnet::TempDir();
    if (!topology->build() || dir->path().empty()) return;
    const std::string cert = dir->path() + "/cert.pem", key = dir->path() + "/key.pem";
    // A certificate this test makes for the TLS listener, naming the server's address.
    const bool tls = turnnet::sh(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=turn.tavik.test -addext subjectAltName=IP:" +
        turnnet::kTa + " -keyout " + key + " -out " + cert);
    turnnet::Coturn::Options options;
    options.user = kUser;
    options.password = kPassword;
    if (tls) {
      options.certFile = cert;
      options.keyFile = key;
    }
    server = new turnnet::Coturn(topology->turn, *dir, options);
    ready = server->waitReady(tls);
  }
  static void TearDownTestSuite() {
    delete server;
    delete dir;
    delete topology;
  }
  void SetUp() override {
    if (!gNamespace) TKRTC_SKIP_CANNOT_RUN("needs root to make network namespaces");
    if (access("/usr/bin/turnserver", X_OK) != 0)
      TKRTC_SKIP_CANNOT_RUN("coturn is not installed (scripts/install-deps.sh installs it)");
    ASSERT_TRUE(ready) << "coturn did not start:\n" << (server ? server->log() : "");
  }

  // Connects with the far peer started in B with `farArgs`.
  Outcome run(const std::vector<std::string> &local, const std::vector<std::string> &farArgs, bool relayOnly = false,
              std::chrono::seconds timeout = 30s) {
    return turnnet::connectToFarPeer(topology->far.enter(), TKRTC_PEER_BIN, local, farArgs, relayOnly, timeout);
  }

  static bool hasType(const Outcome &o, const std::string &type, const std::string &address = "") {
    for (const auto &c : o.candidates)
      if (c.find(" typ " + type) != std::string::npos && c.find(" " + address + " ") != std::string::npos) return true;
    return false;
  }

  static inline turnnet::Topology *topology = nullptr;
  static inline turnnet::TempDir *dir = nullptr;
  static inline turnnet::Coturn *server = nullptr;
  static inline bool ready = false;
};

// What the stack logged while a case ran (warnings and errors).
struct LogCapture {
  LogCapture() {
    {
      std::lock_guard lock(mutex());
      lines().clear();
    }
    rtcInitLogger(RTC_LOG_WARNING, [](rtcLogLevel, const char *message) {
      std::lock_guard lock(mutex());
      lines().push_back(message);
    });
  }
  ~LogCapture() { rtcInitLogger(RTC_LOG_NONE, nullptr); }
  bool contains(const std::string &text) {
    std::lock_guard lock(mutex());
    for (const auto &l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
  }
};

// The local end of the selected pair, "address:port".
std::string selectedLocal(const Outcome &o) { return o.selectedPair.substr(0, o.selectedPair.find(' ')); }

TEST_F(Turn, RelayOverUdpWithPercentDecodedCredentials) {
  // Relay-only here, a plain peer there: everything this end sends and receives goes through
  // its own allocation on coturn.
  const auto o = run({turnUrl(turnnet::kTa, "udp")}, {}, true);
  ASSERT_TRUE(o.connected) << "failed: " << o.failed << "\n" << server->log();
  ASSERT_FALSE(o.candidates.empty());
  for (const auto &c : o.candidates) {
    EXPECT_NE(c.find(" UDP "), std::string::npos) << c;
    EXPECT_NE(c.find(" " + turnnet::kTa + " "), std::string::npos) << c;
    EXPECT_NE(c.find(" typ relay "), std::string::npos) << "relay-only revealed " << c;
  }
  EXPECT_EQ(selectedLocal(o).rfind(turnnet::kTa + ":", 0), 0u) << o.selectedPair;
  // The user name arrived decoded, and the password (used only in the integrity check) too.
  EXPECT_NE(server->log().find("user <" + kUser + ">: incoming packet ALLOCATE processed, success"), std::string::npos);
}

TEST_F(Turn, RelayOverTcpBetweenTwoRelayOnlyEnds) {
  // UDP to the TURN port is dropped in T for this case: only TURN over TCP can work.
  ASSERT_TRUE(
      topology->turn.run("nft add table inet tk_tcp_only && "
                         "nft add chain inet tk_tcp_only in \"{ type filter hook input priority 0; }\" && "
                         "nft add rule inet tk_tcp_only in udp dport " +
                         std::to_string(turnnet::kTurnPort) + " counter drop"));
  const auto o = run({turnUrl(turnnet::kTa, "tcp")}, {"--relay", turnUrl(turnnet::kTb, "tcp")}, true);
  topology->turn.run("nft delete table inet tk_tcp_only");
  ASSERT_TRUE(o.connected) << "failed: " << o.failed << "\n" << server->log();
  for (const auto &c : o.candidates) EXPECT_NE(c.find(" typ relay "), std::string::npos) << c;
  EXPECT_EQ(selectedLocal(o).rfind(turnnet::kTa + ":", 0), 0u) << o.selectedPair;
}

TEST_F(Turn, ServerReflexiveCandidatesFromItsStun) {
  // T maps what A sends to its STUN port to another address, as a NAT would, so the
  // server-reflexive address differs from the host one.
  ASSERT_TRUE(
      topology->turn.run("nft add table ip tk_nat && "
                         "nft add chain ip tk_nat in \"{ type nat hook input priority 100; }\" && "
                         "nft add chain ip tk_nat out \"{ type nat hook output priority -100; }\" && "
                         "nft add rule ip tk_nat in ip saddr " +
                         turnnet::kA + " udp dport " + std::to_string(turnnet::kTurnPort) + " snat to " + kMapped));
  const auto o = run({"stun:" + turnnet::kTa + ":" + std::to_string(turnnet::kTurnPort)}, {}, false, 10s);
  topology->turn.run("nft delete table ip tk_nat");
  EXPECT_TRUE(hasType(o, "srflx", kMapped)) << "no server-reflexive candidate";
  for (const auto &c : o.candidates) {
    if (c.find(" typ srflx ") != std::string::npos) {
      EXPECT_NE(c.find(" raddr " + turnnet::kA + " "), std::string::npos) << c;
    }
  }
}

TEST_F(Turn, WrongCredentialsFailClearlyAndFast) {
  LogCapture log;
  const auto o = run({turnUrl(turnnet::kTa, "udp", "wrong")}, {}, true);
  EXPECT_FALSE(o.connected);
  EXPECT_TRUE(o.failed) << "no FAILED state within 30 s";
  EXPECT_LT(o.seconds, 10.0) << "the failure took " << o.seconds << " s";
  EXPECT_TRUE(o.candidates.empty());
  EXPECT_TRUE(log.contains("TURN server")) << "nothing said why";
}

// TURN over TLS, against coturn listening with a certificate this test made: libnice has no
// TLS and would send TURN in the clear to the TLS port, so the stack refuses the server, says
// so, and sends it nothing.
TEST_F(Turn, TlsServerIsRefusedRatherThanSpokenToInTheClear) {
  ASSERT_TRUE(
      topology->turn.run("nft add table inet tk_tls && "
                         "nft add chain inet tk_tls in \"{ type filter hook input priority 0; }\" && "
                         "nft add rule inet tk_tls in tcp dport " +
                         std::to_string(turnnet::kTlsPort) + " counter"));
  LogCapture log;
  const auto o = run(
      {"turns:" + kUserEncoded + ":" + kPasswordEncoded + "@" + turnnet::kTa + ":" + std::to_string(turnnet::kTlsPort)},
      {}, true);
  EXPECT_FALSE(o.connected);
  EXPECT_TRUE(o.failed);
  EXPECT_TRUE(log.contains("over TLS are not supported"));
  EXPECT_TRUE(topology->turn.run("nft list table inet tk_tls | grep -q \"packets 0 \""))
      << "something was sent to the TLS port";
  topology->turn.run("nft delete table inet tk_tls");
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything starts a thread: the stack's network thread must live in this namespace.
  gNamespace = turnnet::enterOwnNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
