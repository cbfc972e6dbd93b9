#include "signaling/rate_limiter.h"

#include <algorithm>

namespace tkrtc_lan {

RateLimiter::RateLimiter(const Limits& limits) : limits_(limits), total_{limits.total_burst, 0} {}

void RateLimiter::refill(Bucket& b, double rate, double burst, int64_t now_ms) const {
  if (now_ms > b.stamp_ms) {
    b.tokens = std::min(burst, b.tokens + rate * static_cast<double>(now_ms - b.stamp_ms) / 1000.0);
  }
  b.stamp_ms = std::max(b.stamp_ms, now_ms);  // a clock that steps back refills nothing
}

void RateLimiter::forget_idle(int64_t now_ms) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    refill(it->second, limits_.per_source_rate, limits_.per_source_burst, now_ms);
    if (it->second.tokens >= limits_.per_source_burst)
      it = sources_.erase(it);
    else
      ++it;
  }
}

bool RateLimiter::allow(uint32_t ip, int64_t now_ms) {
  refill(total_, limits_.total_rate, limits_.total_burst, now_ms);
  if (total_.tokens < 1.0) return false;

  auto it = sources_.find(ip);
  if (it == sources_.end()) {
    // Sweeping once a second keeps the table to the sources of the last few seconds, and a
    // full table to one sweep a second however many new sources arrive.
    if (now_ms - last_sweep_ms_ >= 1000) {
      last_sweep_ms_ = now_ms;
      forget_idle(now_ms);
    }
    if (sources_.size() >= limits_.max_sources) {
      total_.tokens -= 1.0;  // untracked: the total alone bounds it
      return true;
    }
    it = sources_.emplace(ip, Bucket{limits_.per_source_burst, now_ms}).first;
  }
  Bucket& b = it->second;
  refill(b, limits_.per_source_rate, limits_.per_source_burst, now_ms);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  total_.tokens -= 1.0;
  return true;
}

}  // namespace tkrtc_lan
