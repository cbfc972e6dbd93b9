// STUN and TURN servers given by name, in network and mount namespaces the test makes (needs
// root), with the test's own DNS server (dns_server.h):
// - a relay-only connection whose TURN server's name is answered two seconds late, long after
//   gathering began (needs coturn): the server is still used when the answer comes, and the
//   connection does not give up on the relay while it waits;
// - a viewer that re-dials while some names are never answered: each attempt builds a peer
//   connection that looks its servers up and is deleted, yet a name that DNS answers at once is
//   still used at once, before any lookup it could be waiting behind can end;
// - a lookup shared by several resolvers answers only those still waiting, on the network thread;
// - a lookup started once the one in flight for that name is past the resolver's deadline asks
//   DNS again: a DNS server that came back meanwhile answers it.
#include "dns_server.h"
#include "impl/hostresolver.hpp"
#include "impl/netthread.hpp"
#include "turn_topology.hpp"

#include <gtest/gtest.h>
#include "test_run.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string g_isolation_failure;  // why the namespaces could not be made; empty when they were
std::unique_ptr<turnnet::TempDir> g_dir;

TEST(DnsRelay, RelayOnlyConnectsThroughAServerNamedByALateAnswer) {
  if (!g_isolation_failure.empty()) TKRTC_SKIP_CANNOT_RUN(g_isolation_failure);
  if (access("/usr/bin/turnserver", X_OK) != 0)
    TKRTC_SKIP_CANNOT_RUN("coturn is not installed (scripts/install-deps.sh installs it)");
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
  EXPECT_TRUE(dns.firstAnswer(name)) << "the name was never answered";
  ASSERT_TRUE(o.connected) << "failed: " << o.failed << "\n" << server.log();
  ASSERT_FALSE(o.candidates.empty());
  for (const auto &c : o.candidates) EXPECT_NE(c.find(" typ relay "), std::string::npos) << "relay-only revealed " << c;
}

// A peer connection that offers at once (a data channel with auto-negotiation), so its agent
// gathers and looks its servers up before the constructor returns.
struct Offering {
  explicit Offering(const std::vector<std::string> &urls) {
    std::vector<const char *> servers;
    for (const auto &u : urls) servers.push_back(u.c_str());
    rtcConfiguration config{};
    config.iceServers = servers.data();
    config.iceServersCount = int(servers.size());
    pc = rtcCreatePeerConnection(&config);
    if (pc > 0) dc = rtcCreateDataChannel(pc, "redial");
  }
  ~Offering() {
    if (dc > 0) rtcDeleteDataChannel(dc);
    if (pc > 0) rtcDeletePeerConnection(pc);
  }
  Offering(const Offering &) = delete;
  Offering &operator=(const Offering &) = delete;
  int pc = -1, dc = -1;
};

TEST(DnsRedial, NameAnsweredAtOnceIsUsedAtOnceAfterManyAbandonedLookups) {
  if (!g_isolation_failure.empty()) TKRTC_SKIP_CANNOT_RUN(g_isolation_failure);
  // A viewer re-dialing while the DNS server cannot answer its four server names: every attempt
  // looks them up again and is dropped long before an answer could come.
  constexpr int kAttempts = 150;
  const std::vector<std::string> silentNames = {"stun-a.redial.tavik.test", "stun-b.redial.tavik.test",
                                                "turn-a.redial.tavik.test", "turn-b.redial.tavik.test"};
  const std::string goodName = "good.redial.tavik.test";
  dnsnet::DnsServer dns;
  ASSERT_TRUE(dns.running()) << "cannot serve DNS on 127.0.0.1:53";
  dns.answeringOnly(9ms, {{goodName, dnsnet::kOwnAddress}});
  dnsnet::ServerStandIn good(dnsnet::kOwnAddress, 3478);
  ASSERT_TRUE(good.ok());

  { Offering warmUp({}); }  // the stack's own threads, started on first use, are not counted
  const size_t threadsBefore = dnsnet::threadCount();
  const std::vector<std::string> redial = {"stun:" + silentNames[0], "stun:" + silentNames[1] + ":3478",
                                           "turn:u:p@" + silentNames[2] + "?transport=udp",
                                           "turn:u:p@" + silentNames[3] + ":3478?transport=tcp"};
  for (int i = 0; i < kAttempts; ++i) {
    Offering attempt(redial);
    ASSERT_GT(attempt.dc, 0) << "attempt " << i;
  }
  ASSERT_TRUE(dns.waitQueried(silentNames, 10s)) << "the names were not looked up";
  // A name stuck in DNS may cost a thread, not every attempt that asked for it.
  const size_t threadsAfter = dnsnet::threadCount();
  EXPECT_LT(threadsAfter, threadsBefore + size_t(kAttempts))
      << "threads: " << threadsBefore << " before the attempts, " << threadsAfter << " after";

  // The lookups that have asked DNS so far end here, with "no such name", and the names go
  // unanswered again: a lookup still to end asks the DNS server from now on, and cannot end before
  // the server has read its retry. The viewer re-dials until lookups of every stuck name hang
  // once more (an attempt may join a lookup that is just ending, and then leaves none).
  dns.answerWaitingWithNoSuchName();
  const auto giveUp = dnsnet::Clock::now() + 10s;
  do {
    ASSERT_LT(dnsnet::Clock::now(), giveUp) << "the names were not looked up again";
    Offering again(redial);
    ASSERT_GT(again.dc, 0);
  } while (!dns.waitHanging(silentNames, 100ms));

  // The next attempt also names a TURN server that DNS answers in a few milliseconds: once
  // gathering starts (the STUN servers' names have a little while), its first request goes to
  // that server. Held up behind a stuck lookup, its lookup would be answered only after that one
  // ended, long after the server read the retry, and past the resolver's deadline not used at all.
  std::vector<std::string> next = {"turn:u:p@" + goodName + ":3478?transport=udp"};
  next.insert(next.end(), redial.begin(), redial.end());
  Offering attempt(next);
  ASSERT_GT(attempt.dc, 0);
  ASSERT_TRUE(good.firstDatagram(dnsnet::kTries * dnsnet::kTryTimeout + 20s)) << goodName << " was never used";
  EXPECT_FALSE(dns.retried(silentNames))
      << goodName << " was used only after a lookup of a name stuck in DNS was retried: it waited for DNS";
}

// What each of several resolvers sees of lookups they share.
class Answers {
 public:
  rtc::impl::HostResolver::Callback record(const std::string &who) {
    return [this, who](size_t id, std::optional<std::string> address) {
      std::lock_guard lock(mMutex);
      mSeen.push_back({who, id, address, rtc::impl::NetThread::instance().onThread()});
      mCv.notify_all();
    };
  }
  struct Answer {
    std::string who;
    size_t id;
    std::optional<std::string> address;
    bool onNetworkThread;
  };
  bool waitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, timeout, [&] { return mSeen.size() >= count; });
  }
  std::vector<Answer> seen() {
    // Everything the network thread had queued so far has run: a lookup answers all its
    // resolvers in one go.
    rtc::impl::NetThread::instance().run([] {});
    std::lock_guard lock(mMutex);
    return mSeen;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  std::vector<Answer> mSeen;
};

TEST(DnsSharedLookup, AnswersOnlyTheResolversStillWaiting) {
  if (!g_isolation_failure.empty()) TKRTC_SKIP_CANNOT_RUN(g_isolation_failure);
  using rtc::impl::HostResolver;
  using rtc::impl::NetThread;
  const std::string answered = "answered.shared.tavik.test", silent = "silent.shared.tavik.test";
  dnsnet::DnsServer dns;
  ASSERT_TRUE(dns.running()) << "cannot serve DNS on 127.0.0.1:53";
  // Late enough that the resolvers below are done with their lookups before it comes.
  dns.answeringOnly(300ms, {{answered, dnsnet::kOwnAddress}});

  Answers answers;
  HostResolver waiting(answers.record("waiting"));
  HostResolver cancelled(answers.record("cancelled"));
  auto destroyed = std::make_unique<HostResolver>(answers.record("destroyed"));
  NetThread::instance().run([&] {
    for (HostResolver *r : {&waiting, &cancelled, destroyed.get()}) {
      r->lookup(1, answered, true);
      r->lookup(2, silent, false);
    }
    cancelled.cancel();
  });
  destroyed.reset();  // away from the network thread, with its lookups pending

  ASSERT_TRUE(answers.waitFor(1, 5s)) << "no answer for " << answered;
  // The silent name is reported unresolvable at the deadline.
  ASSERT_TRUE(answers.waitFor(2, HostResolver::kTimeout + 5s)) << "no word on " << silent;
  // By then the C library has asked again for it, from the same socket with the same ID: the DNS
  // suites tell that nothing waited for a lookup from the server not having read that retry yet.
  static_assert(dnsnet::kTryTimeout < HostResolver::kTimeout, "the retry must come before the resolver gives up");
  EXPECT_TRUE(dns.waitRetried({silent}, dnsnet::kTryTimeout)) << "the C library never asked again for " << silent;
  const auto seen = answers.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].who, "waiting");
  EXPECT_EQ(seen[0].id, 1u);
  EXPECT_EQ(seen[0].address, dnsnet::kOwnAddress);
  EXPECT_EQ(seen[1].who, "waiting");
  EXPECT_EQ(seen[1].id, 2u);
  EXPECT_EQ(seen[1].address, std::nullopt);
  for (const auto &a : seen) EXPECT_TRUE(a.onNetworkThread) << a.who << " was answered off the network thread";
}

TEST(DnsSharedLookup, LookupPastTheDeadlineAsksAgainInsteadOfJoiningTheStuckOne) {
  if (!g_isolation_failure.empty()) TKRTC_SKIP_CANNOT_RUN(g_isolation_failure);
  using rtc::impl::HostResolver;
  using rtc::impl::NetThread;
  const std::string name = "back.shared.tavik.test";
  dnsnet::DnsServer dns;  // silent
  ASSERT_TRUE(dns.running()) << "cannot serve DNS on 127.0.0.1:53";

  Answers answers;
  HostResolver first(answers.record("first"));
  HostResolver again(answers.record("again"));
  NetThread::instance().run([&] { first.lookup(1, name, false); });
  const auto asked = dnsnet::Clock::now();  // the query in flight began before this
  ASSERT_TRUE(answers.waitFor(1, HostResolver::kTimeout + 30s)) << "no word on " << name;
  ASSERT_EQ(answers.seen()[0].address, std::nullopt) << "a silent DNS server answered";
  // The query's age is on the steady clock: past the deadline there too, whenever the resolver's
  // timer fired.
  std::this_thread::sleep_until(asked + HostResolver::kTimeout);

  // DNS is back, though not for the stuck query: its retries stay unanswered, so only a lookup
  // that asks anew can have the address before its deadline.
  dns.answeringOnlyAfresh(0ms, {{name, dnsnet::kOwnAddress}});
  NetThread::instance().run([&] { again.lookup(2, name, false); });
  // The address, or nothing at the resolver's deadline.
  ASSERT_TRUE(answers.waitFor(2, HostResolver::kTimeout + 30s)) << "no word on " << name << " the second time";
  const auto seen = answers.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].who, "again");
  EXPECT_EQ(seen[1].address, dnsnet::kOwnAddress)
      << "the lookup started past the deadline joined the stuck query instead of asking DNS again";
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything starts a thread: the stack's threads must live in these namespaces.
  g_isolation_failure = dnsnet::isolate_with_own_dns(g_dir);
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
