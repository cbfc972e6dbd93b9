// Fixed keys for the fuzz targets, so that every run is reproducible from its input alone.
#ifndef TKRTC_FUZZ_CRYPTO_KEYS_H
#define TKRTC_FUZZ_CRYPTO_KEYS_H

#include <cstdint>
#include <cstring>

#include "noise/noise.h"

struct FuzzKeys {
  std::uint8_t i_priv[32], i_pub[32], r_priv[32], r_pub[32], i_e[32], r_e[32], psk[32];
  FuzzKeys() {
    for (int i = 0; i < 32; ++i) {
      i_priv[i] = static_cast<std::uint8_t>(0x10 + i);
      r_priv[i] = static_cast<std::uint8_t>(0x50 + i);
      i_e[i] = static_cast<std::uint8_t>(0x90 + i);
      r_e[i] = static_cast<std::uint8_t>(0xd0 + i);
    }
    std::memset(psk, 0x42, sizeof psk);
    tkrtc_noise::public_key(i_priv, i_pub);
    tkrtc_noise::public_key(r_priv, r_pub);
  }
};

inline const FuzzKeys &fuzz_keys() {
  static const FuzzKeys k;
  return k;
}

inline constexpr std::uint8_t kFuzzPrologue[4] = {'f', 'u', 'z', 'z'};

#endif
