// The low-level SHA-256 interface keeps its state in a plain struct that is copied for free,
// where a digest context of the EVP interface allocates on every copy: for a MAC that guards
// a flood path, the copy is most of the cost. It is deprecated in OpenSSL 3 but kept.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "signaling/hmac_key.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace tkrtc_lan {

namespace {

static_assert(sizeof(SHA256_CTX) <= 112, "HmacKey::State holds a SHA256_CTX");

SHA256_CTX* ctx(void* state) { return static_cast<SHA256_CTX*>(state); }
const SHA256_CTX* ctx(const void* state) { return static_cast<const SHA256_CTX*>(state); }

bool absorb_pad(SHA256_CTX* c, const uint8_t* key, size_t len, uint8_t pad) {
  uint8_t block[HmacKey::kBlockLen];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>((i < len ? key[i] : 0) ^ pad);
  const bool ok = SHA256_Init(c) == 1 && SHA256_Update(c, block, sizeof block) == 1;
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

}  // namespace

bool HmacKey::set(const uint8_t* key, size_t len) {
  clear();
  if (len > kBlockLen || (key == nullptr && len > 0)) return false;
  set_ = absorb_pad(ctx(inner_.bytes), key, len, 0x36) && absorb_pad(ctx(outer_.bytes), key, len, 0x5c);
  if (!set_) clear();
  return set_;
}

void HmacKey::clear() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
  set_ = false;
}

bool HmacKey::mac(const uint8_t* msg, size_t len, uint8_t out[kMacLen]) const {
  return mac2(msg, len, nullptr, 0, out);
}

bool HmacKey::mac2(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, uint8_t out[kMacLen]) const {
  if (!set_) return false;
  SHA256_CTX work;
  uint8_t inner_hash[kMacLen];
  std::memcpy(&work, ctx(inner_.bytes), sizeof work);
  bool ok = (a_len == 0 || SHA256_Update(&work, a, a_len) == 1) &&
            (b_len == 0 || SHA256_Update(&work, b, b_len) == 1) && SHA256_Final(inner_hash, &work) == 1;
  std::memcpy(&work, ctx(outer_.bytes), sizeof work);
  ok = ok && SHA256_Update(&work, inner_hash, sizeof inner_hash) == 1 && SHA256_Final(out, &work) == 1;
  OPENSSL_cleanse(inner_hash, sizeof inner_hash);
  OPENSSL_cleanse(&work, sizeof work);
  return ok;
}

}  // namespace tkrtc_lan
