// Token buckets per source address with a ceiling for all sources together. The host keeps two:
// one on the clear answers it sends without a handshake (cookies), so that a flood makes it
// neither a reflector nor busy sending, and one on the cookie checks of message 1s, so that a
// few busy addresses of an attacker cost a lookup per datagram instead of a key derivation.
// A viewer on an address of its own is never held back by either.
#ifndef TKRTC_SIGNALING_RATE_LIMITER_H
#define TKRTC_SIGNALING_RATE_LIMITER_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace tkrtc_lan {

class RateLimiter {
 public:
  struct Limits {
    double per_source_rate;  // tokens a second
    double per_source_burst;
    double total_rate;
    double total_burst;
    size_t max_sources;  // sources tracked at once; a source beyond them draws from the total alone
  };
  // Cookie answers: a viewer's dial asks twice a second at most and renews its cookie at most
  // three times, so 10 a second per address never holds one back; 2500 a second in all is well
  // above 100 busy addresses at their own rate, and keeps the host from sending more than about
  // 50 kB/s of cookies to spoofed sources.
  static constexpr Limits kCookieAnswers{10, 10, 2500, 2500, 4096};
  // Cookie checks: a viewer sends a message 1 twice a second; 200 a second per address leaves
  // it a hundredfold margin. No ceiling in all: sources beyond the table are checked in full.
  static constexpr Limits kCookieChecks{200, 200, 1e12, 1e12, 4096};

  explicit RateLimiter(const Limits& limits);

  // Takes one token from the source's bucket and one from the total; false (and nothing
  // taken) when either is empty. ip: the four address bytes as one value; now in steady
  // milliseconds.
  bool allow(uint32_t ip, int64_t now_ms);

  size_t tracked() const { return sources_.size(); }
  // Benchmarks lift the limits to reach what lies behind them.
  void set_limits(const Limits& limits) { limits_ = limits; }

 private:
  struct Bucket {
    double tokens;
    int64_t stamp_ms;
  };
  void refill(Bucket& b, double rate, double burst, int64_t now_ms) const;
  // Forgets sources whose buckets are full again: they are no different from new ones.
  void forget_idle(int64_t now_ms);

  Limits limits_;
  Bucket total_;
  std::unordered_map<uint32_t, Bucket> sources_;
  int64_t last_sweep_ms_ = 0;
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_RATE_LIMITER_H
