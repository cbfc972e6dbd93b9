// Token buckets per source address under a ceiling for all sources together. The host keeps two:
// one on the clear answers it sends without a handshake (cookies, and the untagged refusals of
// the legacy datagram types), so that a flood makes it neither a reflector nor busy sending,
// and one on the cookie checks of message 1s, so that a few busy addresses of an attacker cost
// a lookup per datagram instead of a key derivation.
//
// Who goes first when the ceiling runs short:
// - An address that completed a handshake (trusted) is held back by its own bucket alone: a
//   returning viewer always gets its answer. Few addresses are trusted (HandshakeBudget keeps
//   16), so they add at most that many times the per-address rate to what the ceiling lets
//   through, and only to addresses that proved they receive there.
// - An address the table does not hold (new, silent for a second or two, or beyond the table)
//   may take the ceiling down to its last token.
// - An address the table holds may take from the ceiling, within its own rate, only while
//   more than half the ceiling's burst is left. A flood from busy addresses, however many the
//   table holds, thus leaves the lower half to a viewer that has just begun to dial.
// Every answer to an untrusted address takes a token of the ceiling, so the ceiling bounds
// them all together: at most total_rate a second after a burst of total_burst.
#ifndef TKRTC_SIGNALING_RATE_LIMITER_H
#define TKRTC_SIGNALING_RATE_LIMITER_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "signaling/keyed_hash.h"

namespace tkrtc_lan {

class RateLimiter {
 public:
  struct Limits {
    double per_source_rate;  // tokens a second
    double per_source_burst;
    double total_rate;
    double total_burst;
    size_t max_sources;  // untrusted sources tracked at once; one beyond them draws from the total alone
  };
  // A ceiling no flood reaches (it refills a trillion tokens a second): every check goes by the
  // per-address buckets alone. Exact in a double: one token less is still a different number.
  static constexpr double kNoCeiling = 1e12;
  // Clear answers: a viewer's dial asks twice a second at most and renews its cookie at most
  // three times, so 10 a second per address never holds one back; 2500 a second to all
  // untrusted addresses together is well above 100 busy addresses at their own rate, and
  // keeps what the host sends to addresses that may be spoofed to about 52 kB/s (21-byte
  // cookies; the legacy refusals are 6 bytes) after a burst of as much again.
  static constexpr Limits kCookieAnswers{
      .per_source_rate = 10, .per_source_burst = 10, .total_rate = 2500, .total_burst = 2500, .max_sources = 4096};
  // Cookie checks: a viewer sends a message 1 twice a second; 200 a second per address leaves
  // it a hundredfold margin. No ceiling in all: sources beyond the table are checked in full.
  static constexpr Limits kCookieChecks{.per_source_rate = 200,
                                        .per_source_burst = 200,
                                        .total_rate = kNoCeiling,
                                        .total_burst = kNoCeiling,
                                        .max_sources = 4096};

  explicit RateLimiter(const Limits& limits);

  // Takes one token from the source's bucket and, unless the source is trusted, one from the
  // ceiling by the rules above; false (and nothing taken) when it may not. ip: the four
  // address bytes as one value; now in steady milliseconds.
  bool allow(uint32_t ip, int64_t now_ms, bool trusted = false);

  size_t tracked() const { return sources_.size(); }
  // Benchmarks lift the limits to reach what lies behind them.
  void set_limits(const Limits& limits) { limits_ = limits; }

 private:
  struct Bucket {
    double tokens;
    int64_t stamp_ms;  // last refill, which is the last time the source asked
  };
  void refill(Bucket& b, double rate, double burst, int64_t now_ms) const;
  // Forgets sources whose buckets are full again and that have been silent a while: they
  // are no different from new ones.
  void forget_idle(int64_t now_ms);

  Limits limits_;
  Bucket total_;
  std::unordered_map<uint32_t, Bucket, AddressHash> sources_;
  int64_t last_sweep_ms_ = 0;
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_RATE_LIMITER_H
