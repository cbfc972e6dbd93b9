// Remembers the ephemeral keys of accepted message 1s until five minutes past their
// timestamps, so that a recorded message 1 cannot start a second handshake. Beyond that
// horizon the host's own timestamp check refuses the message.
#ifndef TKRTC_SIGNALING_REPLAY_GUARD_H
#define TKRTC_SIGNALING_REPLAY_GUARD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace tkrtc_lan {

class ReplayGuard {
 public:
  static constexpr size_t kMaxEntries = 2048;
  static constexpr int64_t kProtectMs = 300000;

  struct Entry {
    std::array<uint8_t, 32> e;
    int64_t expiry_ms;  // Unix milliseconds
  };

  // Drops every entry whose expiry lies before now, wherever it stands.
  void expire(int64_t now_ms);
  bool seen(const uint8_t e[32], int64_t now_ms);
  // Protects e until ts_ms + 5 min; beyond 2048 live entries the oldest inserted goes.
  void remember(const uint8_t e[32], int64_t ts_ms, int64_t now_ms);

  size_t size() const { return entries_.size(); }

 private:
  std::deque<Entry> entries_;  // in order of insertion
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_REPLAY_GUARD_H
