// The two clocks the signaling reads. The steady clock decides every deadline and age: the
// 4 s dial, the 20 s cookie reuse, cookie epochs, the 10 s confirmation window, the 60 s
// enrollment decision, the 3 s drain, the read loop's timeouts, the memory of refusals and the
// source budget's window. The wall clock only stamps message 1, feeds the replay guard and
// judges the expiry of an enrollment secret.
//
// Both can be replaced (tests move them by hand to reach the long deadlines and the timestamp
// bounds without waiting); empty functions mean the real clocks. Pacing is not replaced:
// receive slices, resend intervals, the host's service interval and the record channel's own
// timers keep real time, so a clock moved ahead cannot starve keep-alives. The one exception
// is the viewer's pause between dials (300 ms, or the backoff of up to 16 s): a test may take
// it over with `pause`, which is then called instead of waiting, to see the backoff and the
// warnings follow each other on its own clock.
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
  // Empty: the viewer waits out its pauses in real time. Set: called with each pause's
  // length instead; it should move `steady` on by that much.
  std::function<void(std::chrono::milliseconds)> pause;

  SteadyTime steady_now() const { return steady ? steady() : std::chrono::steady_clock::now(); }
  int64_t wall_ms() const {
    if (unix_ms) return unix_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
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
