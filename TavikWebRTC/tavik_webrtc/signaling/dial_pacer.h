// How the viewer paces its dials: the backoff after refused or failed dials (kBackoffBase,
// doubling for each further one in a row up to kBackoffMax) and the warnings that the host
// does not answer (the first once kFirstWarning has passed since the loop began or since the
// last handshake, then at most one per kWarningInterval). Viewer main thread only.
#ifndef TKRTC_SIGNALING_DIAL_PACER_H
#define TKRTC_SIGNALING_DIAL_PACER_H

#include <algorithm>
#include <chrono>

#include "signaling/clocks.h"
#include "signaling/timings.h"

namespace tkrtc_signaling {

class DialPacer {
 public:
  using SteadyTime = Clocks::SteadyTime;

  // The dialing loop begins.
  void begin(SteadyTime now) {
    reference_ = now;
    last_warning_ = now;
    warned_ = false;
  }
  // A handshake succeeded: the backoff starts over and the silence is counted from here.
  void handshake_done(SteadyTime now) {
    failures_ = 0;
    reference_ = now;
  }
  // The session of that handshake has ended: the next silence warns again.
  void session_ended() { warned_ = false; }
  // A dial was refused or failed: the pause before the next one.
  std::chrono::milliseconds failed() {
    using namespace timings;
    const auto delay = std::min(kBackoffBase * (1 << std::min(failures_, kBackoffMaxDoublings)), kBackoffMax);
    ++failures_;
    return delay;
  }
  // A dial went unanswered: whether to warn now (and, if so, counts the warning).
  bool unanswered(SteadyTime now) {
    using namespace timings;
    if ((!warned_ && now - reference_ >= kFirstWarning) || (warned_ && now - last_warning_ >= kWarningInterval)) {
      warned_ = true;
      last_warning_ = now;
      return true;
    }
    return false;
  }

 private:
  int failures_ = 0;  // consecutive refused or failed dials
  SteadyTime reference_{};
  SteadyTime last_warning_{};
  bool warned_ = false;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_DIAL_PACER_H
