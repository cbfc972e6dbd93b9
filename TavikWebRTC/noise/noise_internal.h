// Primitives shared by the files of tkrtc_noise only; not part of its interface.
#ifndef TKRTC_NOISE_INTERNAL_H
#define TKRTC_NOISE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkrtc_noise {

// X25519 agreement behind dh(); the handshake calls it directly.
bool x25519(const std::uint8_t priv[32], const std::uint8_t pub[32], std::uint8_t out[32]);

// HMAC-SHA256 under a 32-byte key over data followed, when suffix_len is 1, by *suffix.
// The Noise key schedule is built from it; callers treat it as infallible.
void hmac(const std::uint8_t key[32], const std::uint8_t *data, std::size_t data_len, const std::uint8_t *suffix,
          std::size_t suffix_len, std::uint8_t out[32]);

// ChaCha20-Poly1305 with the Noise nonce layout (4 zero bytes, then the counter little-endian).
// On failure out is left exactly as it was.
bool chachapoly(bool encrypt, const std::uint8_t key[32], std::uint64_t nonce, const std::uint8_t *ad,
                std::size_t ad_len, const std::uint8_t *in, std::size_t in_len, std::vector<std::uint8_t> &out);

}  // namespace tkrtc_noise

#endif  // TKRTC_NOISE_INTERNAL_H
