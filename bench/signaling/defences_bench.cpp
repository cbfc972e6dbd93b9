// Per-call cost of the host's stateless cookie and of the attempt budget.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include "signaling/cookie_jar.h"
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

}  // namespace

BENCHMARK_MAIN();
