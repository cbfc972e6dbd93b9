// Stateless address cookies: a LAN viewer must echo a cookie bound to its IPv4 address, its
// port and an epoch of the steady clock (kEpochSeconds long) before the host spends a
// Diffie-Hellman on it.
#ifndef TKRTC_SIGNALING_COOKIE_JAR_H
#define TKRTC_SIGNALING_COOKIE_JAR_H

#include <cstddef>
#include <cstdint>

#include "signaling/hmac_key.h"
#include "signaling/limits.h"

namespace tkrtc_lan {

// The cookie's length is the wire's (kCookieLen), not a second constant of the jar.
using tkrtc_signaling::kCookieLen;

class CookieJar {
 public:
  static constexpr size_t kSecretLen = 32;
  static constexpr int64_t kEpochSeconds = 30;

  CookieJar() = default;
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Replaces the secret (and with it every cookie handed out so far).
  void set_secret(const uint8_t secret[kSecretLen]);
  // Wipes the secret; no cookie is made or accepted until the next set_secret.
  void clear();

  // The cookie of (ip, port) in one epoch. ip and port are in network byte order, exactly
  // as they sit in sockaddr_in. False without a secret.
  bool make_at(uint32_t ip, uint16_t port, int64_t epoch, uint8_t out[kCookieLen]) const;
  // Valid in the epoch of its making and the next one: at least one epoch, less than two.
  // seconds is the steady clock in whole seconds.
  bool check(uint32_t ip, uint16_t port, int64_t seconds, const uint8_t cookie[kCookieLen]) const;
  // The same check, which also hands out the cookie of the current epoch that it derived on the
  // way: the one a refused sender is answered with, at no further cost. `fresh_ok` tells
  // whether `fresh` was derived.
  bool check(uint32_t ip, uint16_t port, int64_t seconds, const uint8_t cookie[kCookieLen], uint8_t fresh[kCookieLen],
             bool& fresh_ok) const;

  // floor(seconds / kEpochSeconds), also for negative values.
  static int64_t epoch_of(int64_t seconds);

 private:
  uint8_t secret_[kSecretLen] = {};
  bool has_secret_ = false;
  // The secret as an HMAC key whose pads are hashed once per secret: the extract step of
  // every cookie derivation starts from it.
  HmacKey extract_key_;
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_COOKIE_JAR_H
