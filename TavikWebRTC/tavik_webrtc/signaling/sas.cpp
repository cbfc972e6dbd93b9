// Short-authentication material of relayed signaling. The viewer commits to a nonce in
// message 1 and reveals it only after the host has sent its own nonce in message 2, so
// neither end can steer the input both derive from the handshake hash and the two nonces.
#include <openssl/crypto.h>

#include <cstring>

#include "noise/noise.h"
#include "protocol_labels.h"
#include "signaling/sas.h"

namespace tkrtc_signaling {

bool sas_commitment(const uint8_t nonce[32], uint8_t out[32]) {
  return tkrtc_noise::hkdf_sha256(nullptr, 0, nonce, 32, reinterpret_cast<const uint8_t*>(tkrtc_labels::kSasCommitment),
                                  tkrtc_labels::kSasCommitmentLen, out, 32);
}

bool sas_input(const uint8_t handshake_hash[32], const uint8_t viewer_nonce[32], const uint8_t host_nonce[32],
               uint8_t out[32]) {
  uint8_t ikm[64];
  std::memcpy(ikm, viewer_nonce, 32);
  std::memcpy(ikm + 32, host_nonce, 32);
  const bool ok = tkrtc_noise::hkdf_sha256(handshake_hash, 32, ikm, sizeof ikm,
                                           reinterpret_cast<const uint8_t*>(tkrtc_labels::kSasInput),
                                           tkrtc_labels::kSasInputLen, out, 32);
  OPENSSL_cleanse(ikm, sizeof ikm);
  return ok;
}

}  // namespace tkrtc_signaling
