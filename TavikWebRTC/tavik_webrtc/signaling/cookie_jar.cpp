#include "signaling/cookie_jar.h"

#include <openssl/crypto.h>

#include <cstring>

#include "noise/noise.h"
#include "protocol_labels.h"

namespace tkrtc_lan {

CookieJar::~CookieJar() { clear(); }

void CookieJar::set_secret(const uint8_t secret[kSecretLen]) {
  std::memcpy(secret_, secret, kSecretLen);
  has_secret_ = extract_key_.set(secret_, kSecretLen);
}

void CookieJar::clear() {
  OPENSSL_cleanse(secret_, sizeof(secret_));
  has_secret_ = false;
  extract_key_.clear();
}

int64_t CookieJar::epoch_of(int64_t seconds) {
  int64_t q = seconds / kEpochSeconds;
  if (seconds % kEpochSeconds != 0 && seconds < 0) --q;  // round toward minus infinity
  return q;
}

bool CookieJar::make_at(uint32_t ip, uint16_t port, int64_t epoch, uint8_t out[kCookieLen]) const {
  // Without a drawn secret every cookie would be derivable by anyone: refuse instead.
  if (!has_secret_) return false;
  uint8_t ikm[14];
  std::memcpy(ikm, &ip, 4);  // already network order
  std::memcpy(ikm + 4, &port, 2);
  const auto e = static_cast<uint64_t>(epoch);
  for (int i = 0; i < 8; ++i) ikm[6 + i] = static_cast<uint8_t>(e >> (56 - 8 * i));
  // HKDF-SHA256 with the secret as salt, cut to kCookieLen bytes: PRK = HMAC(secret, ikm), then the
  // first output block HMAC(PRK, info || 0x01). The secret's pads are hashed already.
  uint8_t prk[HmacKey::kMacLen];
  uint8_t block[HmacKey::kMacLen];
  static constexpr uint8_t kFirstBlock = 1;
  HmacKey expand_key;
  const bool ok = extract_key_.mac(ikm, sizeof(ikm), prk) && expand_key.set(prk, sizeof prk) &&
                  expand_key.mac2(reinterpret_cast<const uint8_t*>(tkrtc_labels::kCookie),
                                  tkrtc_labels::kCookieLabelLen, &kFirstBlock, 1, block);
  if (ok) std::memcpy(out, block, kCookieLen);
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

bool CookieJar::check(uint32_t ip, uint16_t port, int64_t seconds, const uint8_t cookie[kCookieLen]) const {
  uint8_t fresh[kCookieLen];
  bool fresh_ok = false;
  const bool ok = check(ip, port, seconds, cookie, fresh, fresh_ok);
  OPENSSL_cleanse(fresh, sizeof(fresh));
  return ok;
}

bool CookieJar::check(uint32_t ip, uint16_t port, int64_t seconds, const uint8_t cookie[kCookieLen],
                      uint8_t fresh[kCookieLen], bool& fresh_ok) const {
  const int64_t epoch = epoch_of(seconds);
  fresh_ok = make_at(ip, port, epoch, fresh);
  if (fresh_ok && tkrtc_noise::equal(fresh, cookie, kCookieLen)) return true;
  uint8_t expect[kCookieLen];
  const bool ok = make_at(ip, port, epoch - 1, expect) && tkrtc_noise::equal(expect, cookie, kCookieLen);
  OPENSSL_cleanse(expect, sizeof(expect));
  return ok;
}

}  // namespace tkrtc_lan
