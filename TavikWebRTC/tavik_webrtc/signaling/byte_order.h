// Big-endian helpers for the signaling wire: every multi-byte integer on it is sent most
// significant byte first.
#ifndef TKRTC_SIGNALING_BYTE_ORDER_H
#define TKRTC_SIGNALING_BYTE_ORDER_H

#include <cstdint>
#include <vector>

namespace tkrtc_signaling {

inline void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
}

inline void put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int shift = 56; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
}

inline void store32(uint8_t* p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
}

inline void store64(uint8_t* p, uint64_t x) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(x >> (56 - 8 * i));
}

inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]);
}

inline uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint64_t get64(const uint8_t* p) {
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = (x << 8) | p[i];
  return x;
}

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_BYTE_ORDER_H
