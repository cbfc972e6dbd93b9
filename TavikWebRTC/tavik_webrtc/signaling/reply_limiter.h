// Token buckets on the clear answers the host sends without any handshake (cookies): a few per
// second to each source address and a ceiling for all of them together. A flood of message 1s
// with wrong cookies then makes the host neither a reflector nor busy with sending, while a
// viewer on an address of its own still gets its cookie at once.
#ifndef TKRTC_SIGNALING_REPLY_LIMITER_H
#define TKRTC_SIGNALING_REPLY_LIMITER_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace tkrtc_lan {

class ReplyLimiter {
 public:
  struct Limits {
    // A viewer's dial asks for a cookie twice a second at most, and renews it at most three
    // times: 10 per second with a burst of 10 never holds a genuine viewer back.
    double per_source_rate = 10.0;
    double per_source_burst = 10.0;
    // All sources together: well above 100 busy addresses at their own rate, low enough that
    // spoofed sources cannot make the host send more than about 50 kB/s of cookies.
    double total_rate = 2500.0;
    double total_burst = 2500.0;
    // Sources tracked at once; a source beyond them draws from the total alone.
    size_t max_sources = 4096;
  };

  ReplyLimiter() : ReplyLimiter(Limits{}) {}
  explicit ReplyLimiter(const Limits& limits);

  // Takes one token from the source's bucket and one from the total; false (and nothing
  // taken) when either is empty. ip: the four address bytes as one value; now in steady
  // milliseconds.
  bool allow(uint32_t ip, int64_t now_ms);

  size_t tracked() const { return sources_.size(); }

 private:
  struct Bucket {
    double tokens;
    int64_t stamp_ms;
  };
  void refill(Bucket& b, double rate, double burst, int64_t now_ms) const;
  // Forgets sources whose buckets are full again: they are no different from new ones.
  void forget_idle(int64_t now_ms);

  const Limits limits_;
  Bucket total_;
  std::unordered_map<uint32_t, Bucket> sources_;
  int64_t last_sweep_ms_ = 0;
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_REPLY_LIMITER_H
