// A relay-only connection whose TURN server is given by name, in network and mount namespaces
// the test makes (needs root and coturn): the name's answer comes two seconds late, from the
// test's own DNS server (dns_server.h), long after gathering began. The server is still used
// when the answer comes, and the connection does not give up on the relay while it waits.
#include "dns_server.h"
#include "turn_topology.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

std::string g_isolation_failure;  // why the namespaces could not be made; empty when they were
std::unique_ptr<turnnet::TempDir> g_dir;

TEST(DnsRelay, RelayOnlyConnectsThroughAServerNamedByALateAnswer) {
  if (!g_isolation_failure.empty()) GTEST_SKIP() << g_isolation_failure;
  if (access("/usr/bin/turnserver", X_OK) != 0)
    GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh installs it)";
  const std::string name = "turn.dns.tavik.test";
  dnsnet::DnsServer dns;
  ASSERT_TRUE(dns.running()) << "cannot serve DNS on 127.0.0.1:53";
  dns.slow(2s, {{name, turnnet::kTa}});
  turnnet::Topology topology;
  ASSERT_TRUE(topology.build());
  turnnet::Coturn::Options options;
  options.user = "dns-user";
  options.password = "dns-password";
  turnnet::Coturn server(topology.turn, *g_dir, options);
  ASSERT_TRUE(server.waitReady(false)) << server.log();

  const auto o =
      turnnet::connectToFarPeer(topology.far.enter(), TKRTC_PEER_BIN,
                                {"turn:dns-user:dns-password@" + name + ":3478?transport=udp"}, {}, true, 30s);
  EXPECT_TRUE(dns.firstAnswer()) << "the name was never answered";
  ASSERT_TRUE(o.connected) << "failed: " << o.failed << "\n" << server.log();
  ASSERT_FALSE(o.candidates.empty());
  for (const auto &c : o.candidates) EXPECT_NE(c.find(" typ relay "), std::string::npos) << "relay-only revealed " << c;
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything starts a thread: the stack's threads must live in these namespaces.
  g_isolation_failure = dnsnet::isolate_with_own_dns(g_dir);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
