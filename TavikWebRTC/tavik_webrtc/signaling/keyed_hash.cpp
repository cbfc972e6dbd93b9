/*
 * Computes SipHash-2-4, a 64-bit keyed hash. The key, random or supplied, is kept as two words;
 * each call seeds a fresh State from them, so calls share only the key.
 */
#include "signaling/keyed_hash.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <random>

namespace tkrtc_lan {

namespace {

// Little-endian on every platform. `n` must not exceed 8, or the shift would reach 64 bits; 0
// reads nothing and gives 0.
uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

KeyedHash::KeyedHash() {
  uint8_t key[kKeyLen];
  if (RAND_bytes(key, sizeof key) != 1) {
    // Not a secret then, but still one no one outside this process can know in advance.
    ERR_clear_error();
    std::random_device rd;
    for (uint8_t& b : key) b = static_cast<uint8_t>(rd());
  }
  k0_ = load_le(key, 8);
  k1_ = load_le(key + 8, 8);
}

KeyedHash::KeyedHash(const uint8_t key[kKeyLen]) : k0_(load_le(key, 8)), k1_(load_le(key + 8, 8)) {}

uint64_t KeyedHash::operator()(const uint8_t* data, size_t len) const {
  State s{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL, k0_ ^ 0x6c7967656e657261ULL,
          k1_ ^ 0x7465646279746573ULL};
  size_t i = 0;
  for (; i + 8 <= len; i += 8) s.absorb(load_le(data + i, 8));
  // The last word holds the 0 to 7 leftover bytes, with the length mod 256 on top, so trailing
  // zeros change the hash: 11 bytes leave three, plus 11 << 56.
  s.absorb((uint64_t{len & 0xff} << 56) | load_le(data + i, len - i));
  s.v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tkrtc_lan
