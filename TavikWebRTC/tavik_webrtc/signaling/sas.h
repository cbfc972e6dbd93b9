// Short-authentication material of relayed signaling, the same on both ends.
#ifndef TKRTC_SIGNALING_SAS_H
#define TKRTC_SIGNALING_SAS_H

#include <cstdint>

namespace tkrtc_signaling {

// The viewer's commitment to its nonce: HKDF-SHA256 of the nonce under the commitment label.
bool sas_commitment(const uint8_t nonce[32], uint8_t out[32]);
// HKDF-SHA256 with the handshake hash as salt over viewer nonce || host nonce.
bool sas_input(const uint8_t handshake_hash[32], const uint8_t viewer_nonce[32], const uint8_t host_nonce[32],
               uint8_t out[32]);

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_SAS_H
