// A hash keyed with a secret drawn when the table is made (SipHash-2-4), for the host's tables
// whose keys the outside chooses: source addresses and ephemeral public keys. Without the
// secret nobody can pick keys that share a bucket and turn each lookup into a long scan, so a
// lookup stays constant time under a flood.
#ifndef TKRTC_SIGNALING_KEYED_HASH_H
#define TKRTC_SIGNALING_KEYED_HASH_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace tkrtc_lan {

class KeyedHash {
 public:
  static constexpr size_t kKeyLen = 16;

  // A fresh random key.
  KeyedHash();
  explicit KeyedHash(const uint8_t key[kKeyLen]);

  uint64_t operator()(const uint8_t* data, size_t len) const;

 private:
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};

// Hashers for std::unordered_map, each with a key of its own.
struct AddressHash {
  KeyedHash hash;
  size_t operator()(uint32_t ip) const {
    const uint8_t b[4] = {static_cast<uint8_t>(ip), static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip >> 16),
                          static_cast<uint8_t>(ip >> 24)};
    return static_cast<size_t>(hash(b, sizeof b));
  }
};

struct Key32Hash {
  KeyedHash hash;
  size_t operator()(const std::array<uint8_t, 32>& k) const { return static_cast<size_t>(hash(k.data(), k.size())); }
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_KEYED_HASH_H
