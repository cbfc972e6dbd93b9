// The sliding window of sequence numbers that a record channel has accepted. A sealed data
// datagram is opened only when its number is new to the window, and marked only after it
// authenticated, so a forged datagram cannot use a number up. This guards the channel's
// datagrams; the handshake's first message has its own defence (ReplayGuard).
#ifndef TKRTC_SIGNALING_SEQUENCE_WINDOW_H
#define TKRTC_SIGNALING_SEQUENCE_WINDOW_H

#include <cstdint>

namespace tkrtc_signaling {

class SequenceWindow {
 public:
  // The highest number accepted and the ones below it that a 64-bit mask holds, one bit each.
  static constexpr uint64_t kSize = 64;

  // True when seq may be opened: nothing was accepted yet, seq lies above the highest
  // accepted, or it lies inside the window and was not accepted before.
  bool is_fresh(uint64_t seq) const {
    if (!valid_ || seq > top_) return true;
    const uint64_t k = top_ - seq;
    return k < kSize && ((mask_ >> k) & 1u) == 0;
  }

  // Marks seq accepted, sliding the window up when seq is above it. Call only for a number
  // that is_fresh allowed and whose datagram authenticated.
  void accept(uint64_t seq) {
    if (!valid_) {
      valid_ = true;
      top_ = seq;
      mask_ = 1;
    } else if (seq <= top_) {
      mask_ |= uint64_t{1} << (top_ - seq);
    } else {
      const uint64_t shift = seq - top_;
      mask_ = shift < kSize ? ((mask_ << shift) | 1u) : 1u;
      top_ = seq;
    }
  }

  bool valid() const { return valid_; }
  uint64_t top() const { return top_; }
  uint64_t mask() const { return mask_; }

 private:
  bool valid_ = false;  // a number has been accepted
  uint64_t top_ = 0;    // the highest number accepted
  uint64_t mask_ = 0;   // bit k set: top_ - k has been accepted
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_SEQUENCE_WINDOW_H
