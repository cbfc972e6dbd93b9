// The two clocks the signaling reads. Every timeout, deadline and rate window runs on the
// steady clock; the wall clock only stamps message 1, feeds the replay guard and judges the
// expiry of an enrollment secret. Both can be replaced (tests move them by hand to reach the
// long deadlines and the timestamp bounds without waiting); empty functions mean the real
// clocks. Waits themselves are always real: a replaced clock only decides when one is over.
#ifndef TKRTC_SIGNALING_CLOCKS_H
#define TKRTC_SIGNALING_CLOCKS_H

#include <chrono>
#include <cstdint>
#include <functional>

namespace tkrtc_signaling {

struct Clocks {
  using SteadyTime = std::chrono::steady_clock::time_point;

  std::function<SteadyTime()> steady;  // empty: std::chrono::steady_clock
  std::function<int64_t()> unix_ms;    // empty: the system clock, Unix milliseconds

  SteadyTime steady_now() const { return steady ? steady() : std::chrono::steady_clock::now(); }
  int64_t wall_ms() const {
    if (unix_ms) return unix_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Unix seconds, rounded down (also before 1970).
  int64_t wall_seconds() const {
    const int64_t ms = wall_ms();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  }
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_CLOCKS_H
