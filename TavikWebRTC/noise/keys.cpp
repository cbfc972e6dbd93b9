// X25519 keys and agreement, constant-time comparison, HKDF-SHA256 and the HMAC step.
#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/openssl_ptr.h"
#include "noise/noise.h"
#include "noise/noise_internal.h"

namespace tkrtc_noise {

const std::uint8_t zeros[kKeyLen] = {};

namespace {

using tkrtc::Pkey;
using tkrtc::PkeyCtx;

// OpenSSL's per-thread error queue must not carry our failures into unrelated callers
// (DTLS in the same thread reads it), so it is emptied on every way out.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// SHA-256 block output size and the largest HKDF output (255 blocks).
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kMaxHkdfOut = 255 * kHashLen;

bool hmac_sha256(const std::uint8_t *key, std::size_t key_len, const std::uint8_t *data, std::size_t data_len,
                 std::uint8_t out[32]) {
  unsigned int len = 0;
  // HMAC() with a null data pointer and length 0 is fine, but keep it explicit.
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key, static_cast<int>(key_len), data_len ? data : &empty, data_len, out, &len)) {
    return false;
  }
  return len == kHashLen;
}

}  // namespace

bool generate_keypair(std::uint8_t priv_out[32], std::uint8_t pub_out[32]) {
  ClearErrorsOnExit clear;
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return false;
  std::size_t priv_len = kKeyLen;
  std::size_t pub_len = kKeyLen;
  const bool ok = EVP_PKEY_get_raw_private_key(key.get(), priv_out, &priv_len) == 1 && priv_len == kKeyLen &&
                  EVP_PKEY_get_raw_public_key(key.get(), pub_out, &pub_len) == 1 && pub_len == kKeyLen;
  key.reset();
  if (!ok) {
    OPENSSL_cleanse(priv_out, kKeyLen);
    return false;
  }
  return true;
}

bool public_key(const std::uint8_t priv[32], std::uint8_t pub_out[32]) {
  ClearErrorsOnExit clear;
  Pkey key(EVP_PKEY_new_raw_private_key(NID_X25519, nullptr, priv, kKeyLen));
  if (!key) return false;
  std::size_t len = kKeyLen;
  return EVP_PKEY_get_raw_public_key(key.get(), pub_out, &len) == 1 && len == kKeyLen;
}

bool equal(const void *a, const void *b, std::size_t len) {
  if (len == 0) return true;
  return CRYPTO_memcmp(a, b, len) == 0;
}

bool x25519(const std::uint8_t priv[32], const std::uint8_t pub[32], std::uint8_t out[32]) {
  ClearErrorsOnExit clear;
  Pkey own(EVP_PKEY_new_raw_private_key(NID_X25519, nullptr, priv, kKeyLen));
  Pkey peer(EVP_PKEY_new_raw_public_key(NID_X25519, nullptr, pub, kKeyLen));
  if (!own || !peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx) return false;
  std::size_t len = kKeyLen;
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &len) != 1 || len != kKeyLen) {
    return false;
  }
  // A low-order peer key yields the all-zero secret, which would let an attacker fix the
  // derived keys. Fold every byte without an early exit so the check takes constant time.
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < kKeyLen; ++i) acc |= out[i];
  if (acc == 0) {
    OPENSSL_cleanse(out, kKeyLen);
    return false;
  }
  return true;
}

bool dh(const std::uint8_t priv[32], const std::uint8_t pub[32], std::uint8_t out[32]) {
  return x25519(priv, pub, out);
}

bool hkdf_sha256(const std::uint8_t *salt, std::size_t salt_len, const std::uint8_t *ikm, std::size_t ikm_len,
                 const std::uint8_t *info, std::size_t info_len, std::uint8_t *out, std::size_t out_len) {
  if (out_len > kMaxHkdfOut) return false;
  if (ikm == nullptr && ikm_len > 0) return false;
  if (info == nullptr && info_len > 0) return false;
  if (out == nullptr && out_len > 0) return false;

  if (salt == nullptr || salt_len == 0) {
    salt = zeros;
    salt_len = kKeyLen;
  }

  std::uint8_t prk[kHashLen];
  if (!hmac_sha256(salt, salt_len, ikm, ikm_len, prk)) {
    OPENSSL_cleanse(prk, sizeof prk);
    return false;
  }

  // Message of each expand step: T(i-1) || info || i.
  std::vector<std::uint8_t> msg;
  msg.reserve(kHashLen + info_len + 1);
  std::uint8_t block[kHashLen] = {};
  std::size_t done = 0;
  bool ok = true;
  for (unsigned counter = 1; done < out_len; ++counter) {
    msg.clear();
    if (counter > 1) msg.insert(msg.end(), block, block + kHashLen);
    if (info_len) msg.insert(msg.end(), info, info + info_len);
    msg.push_back(static_cast<std::uint8_t>(counter));
    if (!hmac_sha256(prk, kHashLen, msg.data(), msg.size(), block)) {
      ok = false;
      break;
    }
    const std::size_t take = std::min(kHashLen, out_len - done);
    std::memcpy(out + done, block, take);
    done += take;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(block, sizeof block);
  if (!msg.empty()) OPENSSL_cleanse(msg.data(), msg.size());
  return ok;
}

void hmac(const std::uint8_t key[32], const std::uint8_t *data, std::size_t data_len, const std::uint8_t *suffix,
          std::size_t suffix_len, std::uint8_t out[32]) {
  ClearErrorsOnExit clear;
  std::vector<std::uint8_t> msg;
  msg.reserve(data_len + 1);
  if (data_len) msg.insert(msg.end(), data, data + data_len);
  if (suffix_len == 1) msg.push_back(*suffix);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(kKeyLen), msg.data(), msg.size(), out, &len);
  if (!msg.empty()) OPENSSL_cleanse(msg.data(), msg.size());
}

}  // namespace tkrtc_noise
