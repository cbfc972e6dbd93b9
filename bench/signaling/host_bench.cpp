// What a LAN host spends per datagram: a message 1 answered with a full handshake (how many
// one core answers per second), and a datagram dropped by each cheap check of the dispatcher,
// which must all cost far less than that. The transport is driven one datagram at a time on
// the calling thread, its answers going to a wire that discards them.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../../tests/signaling/engine.h"
#include "../../tests/signaling/raw_peer.h"
#include "session.h"
#include "signaling/transport.h"

// Reaches the transport's single steps (declared a friend by SignalingTransport).
struct SignalingTransportProbe {
  static void lan_host(SignalingTransport& t, std::shared_ptr<tkrtc_signaling::Wire> wire) {
    t.wire = std::move(wire);
    uint8_t secret[32] = {1, 2, 3};
    t.listener_.cookies_.set_secret(secret);
    // One address sends every datagram here: without this, all but its first 200 would stop
    // at the per-address check rate instead of at the check being measured.
    t.listener_.cookie_checks_.set_limits({1e12, 1e12, 1e12, 1e12, 4096});
  }
  static void datagram(SignalingTransport& t, const std::vector<uint8_t>& d, const sockaddr_in& from) {
    t.listener_.on_host_datagram(d.data(), d.size(), from);
  }
  static void handshake(SignalingTransport& t, const std::vector<uint8_t>& d, const sockaddr_in& from) {
    t.listener_.handshake(d.data(), d.size(), from, tkrtc::get32(d.data() + 1));
  }
  static std::array<uint8_t, 16> cookie(const SignalingTransport& t, const sockaddr_in& from) {
    std::array<uint8_t, 16> c{};
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    t.listener_.cookies_.make_at(from.sin_addr.s_addr, from.sin_port, tkrtc_lan::CookieJar::epoch_of(seconds),
                                 c.data());
    return c;
  }
  static void remember(SignalingTransport& t, const uint8_t* e) {
    const int64_t now = raw::unix_ms_now();
    t.listener_.replay_.remember(e, now, now);
  }
  static void exhaust_budget(SignalingTransport& t, const sockaddr_in& from) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    for (int i = 0; i < 4; ++i) t.listener_.budget_.allow(from.sin_addr.s_addr, now);
  }
  static void refuse(SignalingTransport& t, const sockaddr_in& to, const raw::M1& m) {
    t.listener_.refusals_.refuse(to, m.conn_id(), tkrtc_signaling::kRefuseUnknown, m.datagram.data(), m.datagram.size(),
                                 m.es);
  }
};

namespace {

using raw::Key32;

class NullWire : public tkrtc_signaling::Wire {
 public:
  void send(const sockaddr_in&, const uint8_t*, size_t) override {}
  ssize_t recv(uint8_t*, size_t, int, sockaddr_in&) override { return 0; }
};

// A host session (its peer connection idle) and a transport that is never started.
struct Host {
  Host() : s(engine::idle_host(host_id, {&viewer_id})) {
    t = std::make_unique<SignalingTransport>(s, TKRTC_ROLE_HOST, "", 0, nullptr);
    SignalingTransportProbe::lan_host(*t, std::make_shared<NullWire>());
  }
  ~Host() {
    t.reset();
    tkrtc_session_destroy(s);
  }
  raw::M1 m1(const sockaddr_in& from) {
    const auto c = SignalingTransportProbe::cookie(*t, from);
    return raw::make_m1(raw::random_id(), c.data(), viewer_id.priv, host_id.pub,
                        static_cast<uint64_t>(raw::unix_ms_now()));
  }

  engine::Identity host_id, viewer_id;
  tkrtc_session* s;
  std::unique_ptr<SignalingTransport> t;
};

const sockaddr_in kFrom = raw::address("192.168.1.20", 50000);

// A genuine message 1 from an enrolled viewer: Diffie-Hellman, the Noise responder, message 2
// and a new connection (which replaces the previous unconfirmed one).
void BM_HandshakeAnswered(benchmark::State& state) {
  Host h;
  std::vector<raw::M1> m1s;
  for (int i = 0; i < 256; ++i) m1s.push_back(h.m1(kFrom));
  size_t i = 0;
  for (auto _ : state) SignalingTransportProbe::handshake(*h.t, m1s[i++ % m1s.size()].datagram, kFrom);
  state.counters["msg1_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeAnswered)->Unit(benchmark::kMicrosecond);

// A datagram that one cheap check drops, by the check that drops it.
enum Drop { Short, Source, BadCookie, CookieRequest, Resend, Oversize, Replay, Budget, RememberedRefusal };

void BM_Dropped(benchmark::State& state) {
  Host h;
  const auto kind = static_cast<Drop>(state.range(0));
  sockaddr_in from = kFrom;
  std::vector<uint8_t> d;
  switch (kind) {
    case Short:
      d = {9, 0, 0, 0};
      break;
    case Source:
      from = raw::address("198.51.100.7", 50000);
      d = h.m1(from).datagram;
      break;
    case BadCookie:  // one derivation refutes it and is the answer (held back by the answer limit)
      d = h.m1(from).datagram;
      d[5] ^= 1;
      break;
    case CookieRequest:  // answered with a cookie
      d = tkrtc_signaling::build_cookie_request(7);
      break;
    case Resend: {  // a repeat of a message 1 already answered: message 2 again
      d = h.m1(from).datagram;
      SignalingTransportProbe::handshake(*h.t, d, from);
      break;
    }
    case Oversize: {
      const auto c = SignalingTransportProbe::cookie(*h.t, from);
      d = raw::garbage_m1(1, c.data(), h.host_id.pub, 1046).datagram;
      break;
    }
    case Replay:
      d = h.m1(from).datagram;
      SignalingTransportProbe::remember(*h.t, d.data() + tkrtc_signaling::kM1HeaderLen);
      break;
    case Budget:
      d = h.m1(from).datagram;
      SignalingTransportProbe::exhaust_budget(*h.t, from);
      break;
    case RememberedRefusal: {  // a repeat of a refused message 1: the same refusal again
      const auto c = SignalingTransportProbe::cookie(*h.t, from);
      const raw::M1 m = raw::garbage_m1(2, c.data(), h.host_id.pub, 125);
      SignalingTransportProbe::refuse(*h.t, from, m);
      d = m.datagram;
      break;
    }
  }
  const uint64_t handshakes = h.t->counters().handshakes.load();
  for (auto _ : state) SignalingTransportProbe::datagram(*h.t, d, from);
  if (h.t->counters().handshakes.load() != handshakes) state.SkipWithError("a dropped datagram reached the handshake");
}
BENCHMARK(BM_Dropped)
    ->ArgName("check")
    ->Arg(Short)
    ->Arg(Source)
    ->Arg(BadCookie)
    ->Arg(CookieRequest)
    ->Arg(Resend)
    ->Arg(Oversize)
    ->Arg(Replay)
    ->Arg(Budget)
    ->Arg(RememberedRefusal);

// Message 1s with wrong cookies, each from another of 65536 addresses (spoofed sources): every
// one costs the full cookie check, and its cookie answer is held back by the total limit.
void BM_BadCookieFromManyAddresses(benchmark::State& state) {
  Host h;
  std::vector<uint8_t> d = h.m1(kFrom).datagram;
  d[5] ^= 1;
  sockaddr_in from = kFrom;
  uint32_t n = 0;
  for (auto _ : state) {
    from.sin_addr.s_addr = htonl(0x0a000000u | (n++ & 0xffffu));
    SignalingTransportProbe::datagram(*h.t, d, from);
  }
}
BENCHMARK(BM_BadCookieFromManyAddresses);

}  // namespace

BENCHMARK_MAIN();
