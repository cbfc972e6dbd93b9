#include "dtlsrecords.hpp"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

namespace rtc::impl {

namespace {

constexpr size_t kHeaderSize = 13;
constexpr size_t kAeadTagSize = 16;
constexpr size_t kExplicitNonceSize = 8; // AES-GCM and AES-CCM in DTLS 1.2
constexpr size_t kCbcBlockSize = 16;

} // namespace

DtlsRecordLimits DtlsRecordLimits::of(const SSL *ssl) {
  DtlsRecordLimits limits;
  // The cipher being negotiated counts from the ServerHello on: the peer's Finished comes in
  // the same datagram as the ChangeCipherSpec that installs it.
  const SSL_CIPHER *cipher = ssl ? SSL_get_pending_cipher(ssl) : nullptr;
  if (!cipher && ssl)
    cipher = SSL_get_current_cipher(ssl);
  if (!cipher)
    return limits;
  if (SSL_CIPHER_is_aead(cipher)) {
    // ChaCha20-Poly1305 derives its nonce; the AES modes carry 8 bytes of it in the record.
    const bool implicitNonce = SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305;
    limits.minProtected = (implicitNonce ? 0 : kExplicitNonceSize) + kAeadTagSize;
  } else {
    // CBC: an IV block, then the MAC and at least one padding byte rounded up to whole blocks.
    const EVP_MD *md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
    const size_t mac = md ? size_t(EVP_MD_get_size(md)) : 64;
    limits.minProtected = kCbcBlockSize + (mac + 1 + kCbcBlockSize - 1) / kCbcBlockSize * kCbcBlockSize;
  }
  return limits;
}

size_t screenDtlsRecords(const uint8_t *datagram, size_t size, const DtlsRecordLimits &limits,
                         std::vector<uint8_t> &out) {
  size_t dropped = 0, pos = 0;
  while (pos < size) {
    if (size - pos < kHeaderSize)
      return dropped + 1; // a header cut short: nothing after it can be framed
    const uint8_t *record = datagram + pos;
    const uint8_t type = record[0];
    const unsigned epoch = (unsigned(record[3]) << 8) | record[4];
    const size_t length = (size_t(record[11]) << 8) | record[12];
    if (length > size - pos - kHeaderSize)
      return dropped + 1; // claims more than the datagram holds
    pos += kHeaderSize + length;
    const bool knownType = type >= 20 && type <= 23;
    const bool fits =
        length <= limits.maxBody && (epoch == 0 || (limits.minProtected > 0 && length >= limits.minProtected));
    if (!knownType || !fits) {
      ++dropped;
      continue;
    }
    out.insert(out.end(), record, record + kHeaderSize + length);
  }
  return dropped;
}

} // namespace rtc::impl
