// Screening of received DTLS records before OpenSSL sees them.
//
// OpenSSL 3.0 treats some records that fail to authenticate as fatal instead of dropping them:
// a protected record shorter than the cipher's explicit nonce and tag (for instance the 15-byte
// alert "15 fe fd 00 01 00 00 00 00 03 e8 00 02 02 28", claiming epoch 1) puts the whole
// connection into its error state. Anyone who can send one datagram to the ICE port could do
// that, so records that cannot be genuine are removed here and the rest of the datagram is kept
// (RFC 6347 4.1.2.7: invalid records are discarded silently).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtc::impl {

struct DtlsRecordLimits {
  // Shortest body a protected record (epoch above 0) can have under the negotiated cipher:
  // explicit nonce and tag, or IV and MAC with padding. Zero when no cipher is negotiated yet,
  // and then no protected record can be genuine.
  size_t minProtected = 0;
  // Longest body any record may have (TLSCiphertext: 2^14 + 2048).
  size_t maxBody = 16384 + 2048;

  // The limits for what `ssl` has negotiated so far.
  static DtlsRecordLimits of(const SSL *ssl);
};

// Appends to `out` the records of `datagram` that could be genuine: a whole 13-byte header, a
// known content type (change_cipher_spec, alert, handshake, application_data), a body that fits
// the datagram and the limits. Returns how many records were dropped; a header cut short drops
// the rest of the datagram.
size_t screenDtlsRecords(const uint8_t *datagram, size_t size, const DtlsRecordLimits &limits,
                         std::vector<uint8_t> &out);

} // namespace rtc::impl
