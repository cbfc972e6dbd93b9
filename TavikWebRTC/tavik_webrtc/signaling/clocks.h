// The two clocks the signaling reads. The steady clock decides every deadline and age: the
// dial (kDialTime), cookie reuse (kCookieReuse) and cookie epochs, the confirmation window
// (kConfirmWindow), the enrollment decision (kDecisionLimit), the drain (kDrainTime), the read
// loop's limits (kConnectLimit, kEnrollConnectLimit, kDisconnectLimit), the wait for a peer's
// goodbye, the memory of refusals (kRefusalMemory), the source budget's window, and in each
// record channel the silence rule (kSilence), the give-up time (kGiveUp) and the keep-alive
// (kKeepAlive), which answers the peer's silence rule and so runs on the clock that rule is
// judged on. The wall clock only stamps message 1, feeds the replay guard and judges the expiry
// of an enrollment secret.
//
// Both can be replaced (tests move them by hand to reach the long deadlines and the timestamp
// bounds without waiting); empty functions mean the real clocks. Pacing is not replaced:
// receive and wait slices, the resends of a dial (kResendAfter) and of a channel's fragments
// (kResendInterval) and the host's service interval keep real time, so a clock that stands
// still cannot stall the exchange of datagrams. A test that moves the steady clock by more
// than kSilence at once is, to a live channel, a peer that fell silent that long. The one
// exception is the viewer's pause between dials (kRedialPause, or the backoff up to
// kBackoffMax): a test may take it over with `pause`, which is then called instead of waiting,
// to see the backoff and the warnings follow each other on its own clock.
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

  SteadyTime steady_now() const { return steady ? steady() : real_now(); }
  // The real steady clock, for what keeps real time.
  static SteadyTime real_now() { return std::chrono::steady_clock::now(); }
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
