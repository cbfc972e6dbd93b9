#include "signaling/replay_guard.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "noise/noise.h"

namespace tkrtc_lan {

void ReplayGuard::expire(int64_t now_ms) {
  // Expiry follows the messages' timestamps, not the order of insertion.
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [now_ms](const Entry& x) { return x.expiry_ms < now_ms; }),
      entries_.end());
}

bool ReplayGuard::seen(const uint8_t e[32], int64_t now_ms) {
  expire(now_ms);
  bool found = false;
  for (const Entry& x : entries_) found |= tkrtc_noise::equal(x.e.data(), e, 32);
  return found;
}

void ReplayGuard::remember(const uint8_t e[32], int64_t ts_ms, int64_t now_ms) {
  expire(now_ms);
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  Entry x{};
  std::memcpy(x.e.data(), e, 32);
  // The timestamp comes from the peer; saturate rather than overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  x.expiry_ms = ts_ms > kMax - kProtectMs ? kMax : ts_ms + kProtectMs;
  entries_.push_back(x);
}

}  // namespace tkrtc_lan
