#include "signaling/cookie_jar.h"

#include <openssl/crypto.h>

#include <cstring>

#include "noise/noise.h"
#include "protocol_labels.h"

namespace tkrtc_lan {

CookieJar::~CookieJar() { clear(); }

void CookieJar::set_secret(const uint8_t secret[kSecretLen]) {
  std::memcpy(secret_, secret, kSecretLen);
  has_secret_ = true;
}

void CookieJar::clear() {
  OPENSSL_cleanse(secret_, sizeof(secret_));
  has_secret_ = false;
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
  std::memcpy(ikm, &ip, 4);    // already network order
  std::memcpy(ikm + 4, &port, 2);
  const auto e = static_cast<uint64_t>(epoch);
  for (int i = 0; i < 8; ++i) ikm[6 + i] = static_cast<uint8_t>(e >> (56 - 8 * i));
  return tkrtc_noise::hkdf_sha256(secret_, kSecretLen, ikm, sizeof(ikm),
                                  reinterpret_cast<const uint8_t*>(tkrtc_labels::kCookie),
                                  tkrtc_labels::kCookieLabelLen, out, kCookieLen);
}

bool CookieJar::check(uint32_t ip, uint16_t port, int64_t seconds,
                      const uint8_t cookie[kCookieLen]) const {
  const int64_t epoch = epoch_of(seconds);
  uint8_t expect[kCookieLen];
  bool ok = make_at(ip, port, epoch, expect) && tkrtc_noise::equal(expect, cookie, kCookieLen);
  if (!ok) {
    ok = make_at(ip, port, epoch - 1, expect) && tkrtc_noise::equal(expect, cookie, kCookieLen);
  }
  OPENSSL_cleanse(expect, sizeof(expect));
  return ok;
}

}  // namespace tkrtc_lan
