// Per-call cost of the host's stateless cookie, of the attempt budgets, and of the checks the
// host makes for every message 1 under a flood: the replay guard's question with up to 2048
// keys held, the handshake budget's queueing with up to 1000 sources asking, the rate limiter
// with up to 100000 addresses, and the keyed hash under their tables. Each of those must cost
// the same however full its table is.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <vector>

#include "signaling/cookie_jar.h"
#include "signaling/handshake_budget.h"
#include "signaling/keyed_hash.h"
#include "signaling/rate_limiter.h"
#include "signaling/replay_guard.h"
#include "signaling/source_budget.h"

namespace {

void BM_CookieMakeAndCheck(benchmark::State& state) {
  tkrtc_lan::CookieJar jar;
  uint8_t secret[32];
  RAND_bytes(secret, sizeof(secret));
  jar.set_secret(secret);
  uint32_t ip = 0x0100a8c0;
  int64_t seconds = 1000;
  for (auto _ : state) {
    uint8_t c[16];
    const bool made = jar.make_at(ip, 0x3412, tkrtc_lan::CookieJar::epoch_of(seconds), c);
    const bool ok = jar.check(ip, 0x3412, seconds + 30, c);  // next epoch: two derivations
    benchmark::DoNotOptimize(made && ok);
    ++ip;
  }
}
BENCHMARK(BM_CookieMakeAndCheck);

void BM_CookieCheckForged(benchmark::State& state) {
  tkrtc_lan::CookieJar jar;
  uint8_t secret[32];
  RAND_bytes(secret, sizeof(secret));
  jar.set_secret(secret);
  uint8_t forged[16] = {};
  for (auto _ : state) benchmark::DoNotOptimize(jar.check(0x0100a8c0, 0x3412, 1000, forged));
}
BENCHMARK(BM_CookieCheckForged);

// A flood from many addresses: the budget is full (64 sources, 32 global times), so most
// calls scan and deny; time moves 1 ms per call so entries age out as they would.
void BM_SourceBudgetAllowUnderFlood(benchmark::State& state) {
  tkrtc_lan::SourceBudget budget;
  for (uint32_t i = 0; i < 16; ++i) budget.trust(0x0a000000 + i, 0);
  int64_t now = 0;
  uint32_t ip = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(budget.allow(0x0a000000 + (ip++ % 200), now));
    now += 1;
  }
}
BENCHMARK(BM_SourceBudgetAllowUnderFlood);

void BM_SourceBudgetAllowQuiet(benchmark::State& state) {
  tkrtc_lan::SourceBudget budget;
  int64_t now = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(budget.allow(0x0100a8c0, now));
    now += 3000;  // one source, well inside its budget
  }
}
BENCHMARK(BM_SourceBudgetAllowQuiet);

std::array<uint8_t, 32> random_key() {
  std::array<uint8_t, 32> k{};
  RAND_bytes(k.data(), static_cast<int>(k.size()));
  return k;
}

// A message 1 under a valid cookie: the replay guard is asked about a key it has never seen,
// with `range(0)` keys held (their timestamps spread over the accepted skew, so that they
// expire out of the order they came in).
void BM_ReplayGuardSeen(benchmark::State& state) {
  tkrtc_lan::ReplayGuard guard;
  const int64_t now = 1'700'000'000'000;
  for (int64_t i = 0; i < state.range(0); ++i)
    guard.remember(random_key().data(), now - 299'000 + (i * 7919) % 599'000, now);
  std::vector<std::array<uint8_t, 32>> asked(1024);
  for (auto& k : asked) k = random_key();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(guard.seen(asked[i++ % asked.size()].data(), now));
  state.counters["held"] = static_cast<double>(guard.size());
}
BENCHMARK(BM_ReplayGuardSeen)->Arg(0)->Arg(256)->Arg(2048);

// A handshake that passed its timestamp check, with the guard full: the oldest key goes.
void BM_ReplayGuardRememberFull(benchmark::State& state) {
  tkrtc_lan::ReplayGuard guard;
  const int64_t now = 1'700'000'000'000;
  for (int i = 0; i < 2048; ++i) guard.remember(random_key().data(), now + i, now);
  std::vector<std::array<uint8_t, 32>> keys(4096);
  for (auto& k : keys) k = random_key();
  size_t i = 0;
  for (auto _ : state) {
    guard.remember(keys[i % keys.size()].data(), now + static_cast<int64_t>(i % 1000), now);
    ++i;
  }
}
BENCHMARK(BM_ReplayGuardRememberFull);

// Message 1s under valid cookies from `range(0)` addresses in turn, each queued for the
// budget and followed by the step that runs whatever may run, as the host's io thread does;
// time moves 0.1 ms a call (10000 a second), so that the budget stays full and waiting
// attempts expire as they would.
void BM_HandshakeBudgetUnderFlood(benchmark::State& state) {
  tkrtc_lan::HandshakeBudget budget(tkrtc_lan::HandshakeBudget::kLan);
  const uint8_t m1[125] = {9};
  sockaddr_in from{};
  tkrtc_lan::HandshakeBudget::Attempt out;
  const auto sources = static_cast<uint32_t>(state.range(0));
  uint64_t n = 0;
  for (auto _ : state) {
    const int64_t now_ms = static_cast<int64_t>(n / 10);
    const uint32_t ip = 0x0a000000u + static_cast<uint32_t>(n % sources);
    budget.enqueue(ip, now_ms, m1, sizeof m1, from, static_cast<uint32_t>(n));
    while (budget.next(now_ms, out)) benchmark::DoNotOptimize(out.conn_id);
    ++n;
  }
  state.counters["waiting"] = static_cast<double>(budget.waiting());
}
BENCHMARK(BM_HandshakeBudgetUnderFlood)->Arg(16)->Arg(256)->Arg(1000);

// Clear answers asked for by `range(0)` addresses in turn, 100000 a second in all.
void BM_RateLimiterUnderFlood(benchmark::State& state) {
  tkrtc_lan::RateLimiter limiter(tkrtc_lan::RateLimiter::kCookieAnswers);
  const auto sources = static_cast<uint32_t>(state.range(0));
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        limiter.allow(0x0a000000u + static_cast<uint32_t>(n % sources), static_cast<int64_t>(n / 100)));
    ++n;
  }
}
BENCHMARK(BM_RateLimiterUnderFlood)->Arg(100)->Arg(4096)->Arg(100000);

void BM_KeyedHash(benchmark::State& state) {
  const tkrtc_lan::KeyedHash hash;
  const auto k = random_key();
  const auto len = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(hash(k.data(), len));
}
BENCHMARK(BM_KeyedHash)->Arg(4)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
