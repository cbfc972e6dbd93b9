// The tag that authenticates a clear refusal. It is keyed by the es secret of the refused
// message 1, which only that message's sender and the host know, so a forged refusal cannot
// make a viewer give up.
#ifndef TKRTC_SIGNALING_REFUSAL_TAG_H
#define TKRTC_SIGNALING_REFUSAL_TAG_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkrtc_lan {

inline constexpr size_t kRefusalTagLen = 16;

// HKDF-SHA256 with es as salt over refusal header (6) || message-1 header (21) || e (32).
// header_len must be kM1HeaderLen. False when the inputs are unusable or the derivation fails.
bool refusal_tag(const uint8_t es[32], const uint8_t refusal[6], const uint8_t* msg1_header, size_t header_len,
                 const uint8_t e[32], uint8_t out[kRefusalTagLen]);

// The host's side: the signed refusal (kRefusalLen bytes) of one message 1 (at least kM1MinLen
// bytes).
bool make_refusal(const uint8_t es[32], uint8_t reason, const uint8_t* msg1, size_t msg1_len,
                  std::vector<uint8_t>& out);

// The viewer's side: whether a signed refusal answers this message 1 (header and e as sent)
// and carries a tag made with this es. Compared in constant time.
bool check_refusal(const uint8_t es[32], const uint8_t* refusal, size_t refusal_len, const uint8_t msg1_header[21],
                   const uint8_t e[32]);

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_REFUSAL_TAG_H
