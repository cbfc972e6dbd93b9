#include "signaling/rate_limiter.h"

#include <algorithm>

namespace tkrtc_lan {

namespace {

// A source is forgotten once its bucket is full again and it has been silent this long: a
// source that keeps asking below its own rate stays in the table, and with it behind the
// half of the ceiling that is kept for addresses that have just begun.
constexpr int64_t kForgetAfterMs = 1000;
// The table is swept at most this often, so that a full table costs one sweep a second
// however many new sources arrive.
constexpr int64_t kSweepEveryMs = 1000;

}  // namespace

RateLimiter::RateLimiter(const Limits& limits) : limits_(limits), total_{limits.total_burst, 0} {
  sources_.reserve(limits.max_sources);
}

void RateLimiter::refill(Bucket& b, double rate, double burst, int64_t now_ms) const {
  if (now_ms > b.stamp_ms) {
    b.tokens = std::min(burst, b.tokens + rate * static_cast<double>(now_ms - b.stamp_ms) / 1000.0);
  }
  b.stamp_ms = std::max(b.stamp_ms, now_ms);  // a clock that steps back refills nothing
}

void RateLimiter::forget_idle(int64_t now_ms) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    const int64_t silent = now_ms - it->second.stamp_ms;
    refill(it->second, limits_.per_source_rate, limits_.per_source_burst, now_ms);
    if (it->second.tokens >= limits_.per_source_burst && silent >= kForgetAfterMs)
      it = sources_.erase(it);
    else
      ++it;
  }
}

bool RateLimiter::allow(uint32_t ip, int64_t now_ms, bool trusted) {
  refill(total_, limits_.total_rate, limits_.total_burst, now_ms);
  auto it = sources_.find(ip);
  if (it == sources_.end()) {
    if (now_ms - last_sweep_ms_ >= kSweepEveryMs) {
      last_sweep_ms_ = now_ms;
      forget_idle(now_ms);
    }
    // A first contact: answered while the ceiling has a token at all. A trusted address is
    // always given a bucket, so the table holds at most the trusted ones beyond its size.
    if (!trusted) {
      if (total_.tokens < 1.0) return false;
      total_.tokens -= 1.0;
      if (sources_.size() < limits_.max_sources) sources_.emplace(ip, Bucket{limits_.per_source_burst - 1.0, now_ms});
      return true;
    }
    it = sources_.emplace(ip, Bucket{limits_.per_source_burst, now_ms}).first;
  }
  Bucket& b = it->second;
  refill(b, limits_.per_source_rate, limits_.per_source_burst, now_ms);
  if (b.tokens < 1.0) return false;
  if (!trusted) {
    // A source the table holds leaves the lower half of the ceiling to first contacts.
    if (total_.tokens < limits_.total_burst / 2 + 1.0) return false;
    total_.tokens -= 1.0;
  }
  b.tokens -= 1.0;
  return true;
}

}  // namespace tkrtc_lan
