// The host's dispatcher on the test's own thread and clock: which clear answers it sends under a
// flood from many addresses, and whose message 1 reaches the handshake first. The transport is
// never started; each datagram is handed to it here, and its answers go to a wire that keeps
// them. The steady clock stands still until the test moves it, so every limit is arithmetic.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <vector>

#include "engine.h"
#include "engine_internal.h"
#include "raw_peer.h"
#include "signaling/rate_limiter.h"

namespace {

using namespace engine;
using namespace tkrtc_signaling;
using Probe = SignalingTransportProbe;

// Keeps every datagram the host sends.
class KeepingWire : public Wire {
 public:
  struct Sent {
    sockaddr_in to;
    raw::Bytes d;
  };
  void send(const sockaddr_in& to, const uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> lock(m_);
    sent_.push_back({to, raw::Bytes(data, data + len)});
  }
  ssize_t recv(uint8_t*, size_t, int, sockaddr_in&) override { return 0; }
  // The datagrams of type `type` sent since the last call, to `to` when given.
  std::vector<Sent> take(uint8_t type, const sockaddr_in* to = nullptr) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Sent> out;
    for (Sent& s : sent_)
      if (!s.d.empty() && s.d[0] == type && (to == nullptr || same_endpoint(s.to, *to))) out.push_back(std::move(s));
    sent_.clear();
    return out;
  }

 private:
  std::mutex m_;
  std::vector<Sent> sent_;
};

sockaddr_in lan_address(uint32_t n, uint16_t port = 40000) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x0a000000u + n);  // 10.0.0.0/8
  a.sin_port = htons(port);
  return a;
}

// A LAN host, or a relayed one whose wire is the keeping wire itself.
struct Host {
  explicit Host(bool relay = false) : s(idle_host(host_id, {&viewer_id})) {
    t = std::make_unique<SignalingTransport>(s, TKRTC_ROLE_HOST, "", 0, relay ? wire : nullptr, clock.clocks());
    if (!relay) Probe::lan_host(*t, wire);
  }
  ~Host() {
    t.reset();
    tkrtc_session_destroy(s);
  }
  const SignalingTransport::Counters& counters() const { return t->counters(); }
  void datagram(const raw::Bytes& d, const sockaddr_in& from) { Probe::datagram(*t, d.data(), d.size(), from); }
  // A genuine message 1 of the enrolled viewer from `from`, under its current cookie.
  raw::M1 genuine(const sockaddr_in& from) {
    const auto c = Probe::cookie(*t, from);
    return raw::make_m1(raw::random_id(), c.data(), viewer_id.priv, host_id.pub,
                        static_cast<uint64_t>(raw::unix_ms_now()));
  }

  Identity host_id, viewer_id;
  TestClocks clock{true};
  std::shared_ptr<KeepingWire> wire = std::make_shared<KeepingWire>();
  tkrtc_session* s;
  std::unique_ptr<SignalingTransport> t;
};

TEST(HostDispatch, LegacyDatagramsDrawAtMostTheClearAnswersLimits) {
  const auto& limits = tkrtc_lan::RateLimiter::kCookieAnswers;
  struct Case {
    const char* name;
    bool relay;
    uint32_t addresses;  // each sends `each` datagrams, all in one instant
    int each;
    size_t most;  // answers at most
  } cases[] = {
      {"LAN, 10000 addresses once", false, 10000, 1, static_cast<size_t>(limits.total_burst)},
      {"LAN, one address 100 times", false, 1, 100, static_cast<size_t>(limits.per_source_burst)},
      // Relayed datagrams carry no address: they all draw on one.
      {"relayed, 100 datagrams", true, 1, 100, static_cast<size_t>(limits.per_source_burst)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h(c.relay);
    for (uint32_t a = 0; a < c.addresses; ++a) {
      for (int i = 0; i < c.each; ++i) {
        raw::Bytes d(kLegacyAnswerMinLen, 0x55);
        d[0] = (i % 2) ? kDgLegacy1 : kDgLegacy2;
        tkrtc::store32(d.data() + 1, a);
        h.datagram(d, c.relay ? sockaddr_in{} : lan_address(a));
      }
    }
    const auto answers = h.wire->take(kDgRefusal);
    EXPECT_GT(answers.size(), 0u) << "the limits leave room for the answer";
    EXPECT_LE(answers.size(), c.most);
    EXPECT_EQ(h.counters().legacy_limited.load(), c.addresses * c.each - answers.size());
    for (const auto& a : answers) EXPECT_EQ(a.d, build_untagged_refusal(tkrtc::get32(a.d.data() + 1)));
    // A second later the same flood draws no more than the limits' rates add.
    h.clock.advance(1s);
    for (uint32_t a = 0; a < c.addresses; ++a) {
      for (int i = 0; i < c.each; ++i) {
        raw::Bytes d(kLegacyAnswerMinLen, 0x55);
        d[0] = kDgLegacy2;
        h.datagram(d, c.relay ? sockaddr_in{} : lan_address(a));
      }
    }
    const size_t rate =
        c.addresses > 1 ? static_cast<size_t>(limits.total_rate) : static_cast<size_t>(limits.per_source_rate);
    EXPECT_LE(h.wire->take(kDgRefusal).size(), rate);
  }
}

TEST(HostDispatch, AnAddressThatCompletedAHandshakeGetsItsCookieWhileSpoofedRequestsUseUpTheCeiling) {
  Host h;
  const sockaddr_in viewer = lan_address(0xfffff0, 50000);
  const raw::M1 m = h.genuine(viewer);
  h.datagram(m.datagram, viewer);
  ASSERT_EQ(h.wire->take(kDgM2, &viewer).size(), 1u) << "the viewer's handshake, before the flood";

  // Cookie requests from 3000 addresses at once: the ceiling answers 2500 of them.
  const size_t ceiling = static_cast<size_t>(tkrtc_lan::RateLimiter::kCookieAnswers.total_burst);
  for (uint32_t a = 0; a < 3000; ++a) h.datagram(build_cookie_request(a), lan_address(a));
  EXPECT_EQ(h.wire->take(kDgCookie).size(), ceiling);

  const sockaddr_in stranger = lan_address(0xfffff1, 50000);
  h.datagram(build_cookie_request(1), stranger);
  EXPECT_TRUE(h.wire->take(kDgCookie).empty()) << "an address that proved nothing waits for the ceiling";
  // The viewer dials again from a new port of its address: a cookie request, then a message 1
  // whose cookie has gone stale, which is answered with a fresh cookie.
  const sockaddr_in again = lan_address(0xfffff0, 50001);
  h.datagram(build_cookie_request(2), again);
  EXPECT_EQ(h.wire->take(kDgCookie, &again).size(), 1u);
  raw::Bytes stale = m.datagram;
  stale[kDgPrefixLen] ^= 1;
  h.datagram(stale, again);
  EXPECT_EQ(h.wire->take(kDgCookie, &again).size(), 1u);
}

TEST(HostDispatch, AReturningViewersMessageOneRunsAheadOfEveryWaitingStranger) {
  Host h;
  const sockaddr_in viewer = lan_address(0xfffff0, 50000);
  h.datagram(h.genuine(viewer).datagram, viewer);
  ASSERT_EQ(h.wire->take(kDgM2, &viewer).size(), 1u);
  const uint64_t before = h.counters().handshakes.load();

  // 200 strangers with valid cookies, each a message 1 the host cannot read: the first use up
  // the budget's burst (refused after a Diffie-Hellman each), the rest wait or are dropped.
  for (uint32_t a = 0; a < 200; ++a) {
    const sockaddr_in from = lan_address(a);
    const auto c = Probe::cookie(*h.t, from);
    h.datagram(raw::garbage_m1(raw::random_id(), c.data(), h.host_id.pub, kM1LanLen).datagram, from);
  }
  // The viewer's own first handshake, untrusted then, took one attempt of the burst.
  const uint64_t strangers_ran = h.counters().handshakes.load() - before;
  EXPECT_EQ(strangers_ran, tkrtc_lan::HandshakeBudget::kLan.total - 1);
  EXPECT_GT(h.counters().dropped_budget.load(), 0u) << "every waiting place is taken";
  h.wire->take(kDgRefusal);

  // The viewer dials again, from another port: its message 1 is answered at once.
  const sockaddr_in again = lan_address(0xfffff0, 50001);
  h.datagram(h.genuine(again).datagram, again);
  EXPECT_EQ(h.wire->take(kDgM2, &again).size(), 1u);
  EXPECT_EQ(h.counters().handshakes.load() - before, strangers_ran + 1);
}

}  // namespace
