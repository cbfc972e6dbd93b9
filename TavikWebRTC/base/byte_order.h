// Byte order of the library's wire formats. The signaling, the RTP headers the NACK requester
// reads and the numbers drawn for codes are big-endian (most significant byte first); the two
// exceptions, the Noise nonce and the SPAKE2 transcript lengths, are little-endian and say so
// in their names.
#ifndef TKRTC_BASE_BYTE_ORDER_H
#define TKRTC_BASE_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkrtc {

// Every reader takes any byte type (uint8_t, unsigned char, std::byte).
template <typename Byte>
inline uint16_t get16(const Byte *p) {
  return static_cast<uint16_t>((unsigned(p[0]) << 8) | unsigned(p[1]));
}

template <typename Byte>
inline uint32_t get32(const Byte *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

template <typename Byte>
inline uint64_t get64(const Byte *p) {
  return (uint64_t{get32(p)} << 32) | get32(p + 4);
}

inline void store16(uint8_t *p, uint16_t x) {
  p[0] = static_cast<uint8_t>(x >> 8);
  p[1] = static_cast<uint8_t>(x);
}

inline void store32(uint8_t *p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

inline void store64(uint8_t *p, uint64_t x) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(x >> (56 - 8 * i));
}

inline void store64_le(uint8_t *p, uint64_t x) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(x >> (8 * i));
}

// Appenders: the same layouts at the end of a buffer.
template <std::size_t N, typename T, void (*Store)(uint8_t *, T)>
inline void append(std::vector<uint8_t> &v, T x) {
  uint8_t b[N];
  Store(b, x);
  v.insert(v.end(), b, b + N);
}

inline void put16(std::vector<uint8_t> &v, uint16_t x) { append<2, uint16_t, store16>(v, x); }
inline void put32(std::vector<uint8_t> &v, uint32_t x) { append<4, uint32_t, store32>(v, x); }
inline void put64(std::vector<uint8_t> &v, uint64_t x) { append<8, uint64_t, store64>(v, x); }
inline void put64_le(std::vector<uint8_t> &v, uint64_t x) { append<8, uint64_t, store64_le>(v, x); }

}  // namespace tkrtc

#endif  // TKRTC_BASE_BYTE_ORDER_H
