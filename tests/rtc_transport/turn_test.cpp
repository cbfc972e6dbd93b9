// STUN and TURN against a real server: Debian's coturn in a network namespace of its own,
// between this process's namespace (A) and the far peer's (B), which have no route to each
// other (turn_topology.hpp). Needs root and coturn; CI runs as root and installs coturn.
#include "child_peer.hpp"
#include "harness.hpp"
#include "turn_topology.hpp"

#include "capi_registry.hpp"
#include "impl/peerconnection.hpp"

#include <gtest/gtest.h>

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

std::string turnUrl(const std::string &host, const std::string &transport, const std::string &password = kPasswordEncoded) {
  return "turn:" + kUserEncoded + ":" + password + "@" + host + ":" + std::to_string(turnnet::kTurnPort) +
         "?transport=" + transport;
}

struct Outcome {
  bool connected = false;  // the channel opened and a message came back
  bool failed = false;     // the local connection reported FAILED
  std::vector<std::string> candidates;
  std::string selectedPair;
  double seconds = 0;      // until open, or until failure
};

class Turn : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gNamespace || access("/usr/bin/turnserver", X_OK) != 0)
      return;
    topology = new turnnet::Topology();
    dir = new turnnet::TempDir();
    if (!topology->build() || dir->path().empty())
      return;
    const std::string cert = dir->path() + "/cert.pem", key = dir->path() + "/key.pem";
    // A certificate this test makes for the TLS listener, naming the server's address.
    const bool tls = turnnet::sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                 "-subj /CN=turn.tavik.test -addext subjectAltName=IP:" + turnnet::kTa +
                                 " -keyout " + key + " -out " + cert);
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
    if (!gNamespace)
      GTEST_SKIP() << "needs root to make network namespaces";
    if (access("/usr/bin/turnserver", X_OK) != 0)
      GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(ready) << "coturn did not start:\n" << (server ? server->log() : "");
  }

  // Connects a local peer connection using `local` servers with the far peer (in B) started
  // with `farArgs`, opens a channel and waits for an echo; gives up after `timeout`.
  Outcome run(const std::vector<std::string> &local, const std::vector<std::string> &farArgs, bool relayOnly = false,
              std::chrono::seconds timeout = 30s) {
    std::vector<const char *> urls;
    for (const auto &u : local)
      urls.push_back(u.c_str());
    rtcConfiguration config = {};
    config.iceServers = urls.data();
    config.iceServersCount = int(urls.size());
    if (relayOnly)
      config.iceTransportPolicy = RTC_TRANSPORT_POLICY_RELAY;
    Outcome out;
    auto peer = std::make_unique<Peer>(config);
    std::vector<std::string> argv = topology->far.enter();
    argv.push_back(TKRTC_PEER_BIN);
    argv.insert(argv.end(), farArgs.begin(), farArgs.end());
    ChildPeer child(argv, {}, ChildPeer::Shutdown::CloseInput);
    if (child.pid() <= 0)
      return out;
    Peer &p = *peer;
    child.read([&p](const lineproto::Line &l) {
      if (l.tag == "D")
        rtcSetRemoteDescription(p.pc, l.text.c_str(), l.field.c_str());
      else if (l.tag == "C")
        rtcAddRemoteCandidate(p.pc, l.text.c_str(), l.field.c_str());
    });
    p.onDescription = [&child](const std::string &sdp, const std::string &type) { child.send("D", type, sdp); };
    p.onCandidate = [&child](const std::string &c, const std::string &mid) { child.send("C", mid, c); };
    const auto start = std::chrono::steady_clock::now();
    const int dc = rtcCreateDataChannel(p.pc, "meta");
    p.watch(dc);
    {
      std::lock_guard lock(p.mutex);
      p.localChannels.push_back(dc);
    }
    const bool settled = p.waitFor([&] { return !p.opened.empty() || p.hasState(RTC_FAILED); }, timeout);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (settled && !p.opened.empty() && rtcSendMessage(dc, "ping", -1) == 0)
      out.connected = p.waitFor([&] { return !p.messages.empty() && p.messages.back().data == "ping"; }, 10s);
    {
      std::lock_guard lock(p.mutex);
      out.failed = p.hasState(RTC_FAILED);
      out.candidates = p.candidates;
    }
    auto pc = rtc::capi::Registry::instance().get<rtc::impl::PeerConnection>(p.pc, rtc::capi::Kind::PeerConnection);
    out.selectedPair = pc->selectedPair().value_or("");
    rtcClosePeerConnection(p.pc);
    return out;
  }

  static bool hasType(const Outcome &o, const std::string &type, const std::string &address = "") {
    for (const auto &c : o.candidates)
      if (c.find(" typ " + type) != std::string::npos && c.find(" " + address + " ") != std::string::npos)
        return true;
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
      if (l.find(text) != std::string::npos)
        return true;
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
  ASSERT_TRUE(topology->turn.run("nft add table inet tk_tcp_only && "
                                 "nft add chain inet tk_tcp_only in \"{ type filter hook input priority 0; }\" && "
                                 "nft add rule inet tk_tcp_only in udp dport " + std::to_string(turnnet::kTurnPort) +
                                 " counter drop"));
  const auto o = run({turnUrl(turnnet::kTa, "tcp")}, {"--relay", turnUrl(turnnet::kTb, "tcp")}, true);
  topology->turn.run("nft delete table inet tk_tcp_only");
  ASSERT_TRUE(o.connected) << "failed: " << o.failed << "\n" << server->log();
  for (const auto &c : o.candidates)
    EXPECT_NE(c.find(" typ relay "), std::string::npos) << c;
  EXPECT_EQ(selectedLocal(o).rfind(turnnet::kTa + ":", 0), 0u) << o.selectedPair;
}

TEST_F(Turn, ServerReflexiveCandidatesFromItsStun) {
  // T maps what A sends to its STUN port to another address, as a NAT would, so the
  // server-reflexive address differs from the host one.
  ASSERT_TRUE(topology->turn.run(
      "nft add table ip tk_nat && "
      "nft add chain ip tk_nat in \"{ type nat hook input priority 100; }\" && "
      "nft add chain ip tk_nat out \"{ type nat hook output priority -100; }\" && "
      "nft add rule ip tk_nat in ip saddr " + turnnet::kA + " udp dport " + std::to_string(turnnet::kTurnPort) +
      " snat to " + kMapped));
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
  ASSERT_TRUE(topology->turn.run("nft add table inet tk_tls && "
                                 "nft add chain inet tk_tls in \"{ type filter hook input priority 0; }\" && "
                                 "nft add rule inet tk_tls in tcp dport " + std::to_string(turnnet::kTlsPort) +
                                 " counter"));
  LogCapture log;
  const auto o = run({"turns:" + kUserEncoded + ":" + kPasswordEncoded + "@" + turnnet::kTa + ":" +
                      std::to_string(turnnet::kTlsPort)},
                     {}, true);
  EXPECT_FALSE(o.connected);
  EXPECT_TRUE(o.failed);
  EXPECT_TRUE(log.contains("over TLS are not supported"));
  EXPECT_TRUE(topology->turn.run("nft list table inet tk_tls | grep -q \"packets 0 \""))
      << "something was sent to the TLS port";
  topology->turn.run("nft delete table inet tk_tls");
}

} // namespace

int main(int argc, char **argv) {
  // Before anything starts a thread: the stack's network thread must live in this namespace.
  gNamespace = turnnet::enterOwnNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
