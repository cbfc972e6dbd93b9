// Remembers the ephemeral keys of accepted message 1s until kProtectMs past their timestamps,
// so that a recorded message 1 cannot start a second handshake. Beyond that horizon the host's
// own timestamp check (kClockSkewMs) refuses the message.
//
// The host asks about every message 1 that carries a valid cookie, so each question costs the
// same however many keys are held: the keys sit in a table under a keyed hash, and beside it
// one list in order of insertion (the cap pushes out the oldest) and one heap in order of
// expiry (which follows the messages' timestamps, not the order of insertion), so that
// nothing is ever scanned.
#ifndef TKRTC_SIGNALING_REPLAY_GUARD_H
#define TKRTC_SIGNALING_REPLAY_GUARD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "signaling/keyed_hash.h"
#include "signaling/limits.h"

namespace tkrtc_lan {

class ReplayGuard {
 public:
  static constexpr size_t kMaxEntries = 2048;
  // As long as the timestamp check accepts a message 1 from the past.
  static constexpr int64_t kProtectMs = tkrtc_signaling::kClockSkewMs;

  ReplayGuard();

  // Drops every entry whose expiry lies before now, wherever it stands.
  void expire(int64_t now_ms);
  bool seen(const uint8_t e[tkrtc_signaling::kKeyLen], int64_t now_ms);
  // Protects e until ts_ms + kProtectMs; beyond kMaxEntries live entries the oldest inserted goes.
  void remember(const uint8_t e[tkrtc_signaling::kKeyLen], int64_t ts_ms, int64_t now_ms);

  size_t size() const { return size_; }

 private:
  using Key = std::array<uint8_t, tkrtc_signaling::kKeyLen>;
  using Slot = uint16_t;
  static constexpr Slot kNone = 0xffff;
  static_assert(kMaxEntries < kNone);

  struct Entry {
    Key e;
    int64_t expiry_ms;  // Unix milliseconds
    Slot older;         // neighbours in the order of insertion
    Slot newer;
    Slot heap_at;  // position in by_expiry_
  };
  // The keys are public, but one equality for all of them costs nothing.
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const;
  };

  void remove(Slot s);
  bool earlier(size_t i, size_t j) const {
    return entries_[by_expiry_[i]].expiry_ms < entries_[by_expiry_[j]].expiry_ms;
  }
  void place(size_t i);  // writes heap position i back into its entry
  void sift_up(size_t i);
  void sift_down(size_t i);

  std::vector<Entry> entries_;  // grows up to kMaxEntries; freed slots are reused
  std::vector<Slot> free_;
  size_t size_ = 0;
  Slot oldest_ = kNone;
  Slot newest_ = kNone;
  std::vector<Slot> by_expiry_;  // a binary min-heap on expiry_ms
  // Live entries per key (a key may be remembered twice; each entry expires on its own).
  std::unordered_map<Key, uint32_t, Key32Hash, KeyEqual> index_;
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_REPLAY_GUARD_H
