#include "signaling/hmac_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace tkrtc_lan {

namespace {

bool absorb_pad(EVP_MD_CTX* ctx, const uint8_t* key, size_t len, uint8_t pad) {
  uint8_t block[HmacKey::kBlockLen];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>((i < len ? key[i] : 0) ^ pad);
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, block, sizeof block) == 1;
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

}  // namespace

bool HmacKey::set(const uint8_t* key, size_t len) {
  clear();
  if (len > kBlockLen || (key == nullptr && len > 0)) return false;
  Ctx inner(EVP_MD_CTX_new());
  Ctx outer(EVP_MD_CTX_new());
  if (!inner || !outer || !absorb_pad(inner.get(), key, len, 0x36) || !absorb_pad(outer.get(), key, len, 0x5c)) {
    ERR_clear_error();
    return false;
  }
  inner_ = std::move(inner);
  outer_ = std::move(outer);
  return true;
}

void HmacKey::clear() {
  inner_.reset();
  outer_.reset();
}

bool HmacKey::mac(const uint8_t* msg, size_t len, uint8_t out[kMacLen]) const {
  return mac2(msg, len, nullptr, 0, out);
}

bool HmacKey::mac2(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, uint8_t out[kMacLen]) const {
  if (!is_set()) return false;
  Ctx work(EVP_MD_CTX_new());
  uint8_t inner_hash[kMacLen];
  unsigned int n = 0;
  bool ok = work && EVP_MD_CTX_copy_ex(work.get(), inner_.get()) == 1 &&
            (a_len == 0 || EVP_DigestUpdate(work.get(), a, a_len) == 1) &&
            (b_len == 0 || EVP_DigestUpdate(work.get(), b, b_len) == 1) &&
            EVP_DigestFinal_ex(work.get(), inner_hash, &n) == 1 && n == kMacLen;
  ok = ok && EVP_MD_CTX_copy_ex(work.get(), outer_.get()) == 1 &&
       EVP_DigestUpdate(work.get(), inner_hash, sizeof inner_hash) == 1 &&
       EVP_DigestFinal_ex(work.get(), out, &n) == 1 && n == kMacLen;
  OPENSSL_cleanse(inner_hash, sizeof inner_hash);
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace tkrtc_lan
