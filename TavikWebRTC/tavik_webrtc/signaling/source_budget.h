// Rate limits on handshake attempts over a sliding window (kWindowMs): at most kPerSource per
// source address and kGlobal from all untrusted sources together. Addresses that completed a handshake
// are trusted and skip the global limit, so a flood from elsewhere cannot lock out known
// glasses. Every structure is bounded; lookups are linear scans over a few dozen entries.
#ifndef TKRTC_SIGNALING_SOURCE_BUDGET_H
#define TKRTC_SIGNALING_SOURCE_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace tkrtc_lan {

class SourceBudget {
 public:
  static constexpr int64_t kWindowMs = 10000;
  static constexpr size_t kPerSource = 4;
  static constexpr size_t kGlobal = 32;
  static constexpr size_t kMaxSources = 64;
  static constexpr size_t kMaxTrusted = 16;

  struct Source {
    uint32_t ip;
    std::deque<int64_t> times;  // oldest first
  };
  struct Trusted {
    uint32_t ip;
    int64_t last;
  };

  // ip: the four address bytes as a 32-bit value (0 for every relayed attempt); now in
  // steady milliseconds. An allowed attempt is counted; a denied one records nothing.
  bool allow(uint32_t ip, int64_t now_ms);
  // Marks ip as having completed a handshake; beyond kMaxTrusted the least recently trusted goes.
  void trust(uint32_t ip, int64_t now_ms);

  bool is_trusted(uint32_t ip) const;
  size_t source_count() const { return sources_.size(); }
  size_t recent_count() const { return recent_.size(); }
  size_t trusted_count() const { return trusted_.size(); }

 private:
  std::vector<Source> sources_;
  std::deque<int64_t> recent_;
  std::vector<Trusted> trusted_;
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_SOURCE_BUDGET_H
