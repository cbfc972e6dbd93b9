// The Noise cipher state over ChaCha20-Poly1305.
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/byte_order.h"
#include "base/openssl_ptr.h"
#include "noise/noise.h"
#include "noise/noise_internal.h"

namespace tkrtc_noise {

namespace {

using tkrtc::CipherCtx;

// Four zero bytes plus the eight counter bytes fill the 12-byte nonce of ChaCha20-Poly1305.
constexpr std::size_t kNonceLen = 12;

// Wipes and drops the scratch result unless it was handed over.
struct ScratchGuard {
  // A reference, so the destructor sees the vector as it stands at scope exit, swapped or not.
  std::vector<std::uint8_t> &buf;
  ~ScratchGuard() {
    if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  }
};

// Needs result already sized by the caller: in_len + kTagLen to encrypt, in_len - kTagLen to
// decrypt. On failure result may hold partial output, which chachapoly wipes instead of passing
// on.
bool run_aead(bool encrypt, const std::uint8_t key[32], std::uint64_t nonce, const std::uint8_t *ad, std::size_t ad_len,
              const std::uint8_t *in, std::size_t in_len, std::vector<std::uint8_t> &result) {
  // Noise lays the 64-bit counter out after four zero bytes, little-endian.
  std::uint8_t iv[kNonceLen] = {};
  // Nonce 1 gives the bytes 00 00 00 00 01 00 00 00 00 00 00 00.
  tkrtc::store64_le(iv + 4, nonce);

  // The EVP calls take int lengths, so larger sizes must be refused before the casts below.
  if (in_len > static_cast<std::size_t>(INT32_MAX) || ad_len > static_cast<std::size_t>(INT32_MAX)) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  if (encrypt) {
    if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key, iv) != 1) return false;
    // A null output pointer tells EVP that these bytes are associated data: authenticated, but not
    // written out.
    if (ad_len && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad, static_cast<int>(ad_len)) != 1) return false;
    if (in_len && EVP_EncryptUpdate(ctx.get(), result.data(), &len, in, static_cast<int>(in_len)) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx.get(), result.data() + in_len, &len) != 1) return false;
    // The tag goes straight after the ciphertext, where the decrypt branch looks for it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), result.data() + in_len) != 1) {
      return false;
    }
    return true;
  }
  // Would wrap around for input shorter than a tag; chachapoly rejects that first. A sealed
  // 32-byte key arrives as 48 bytes and gives a body of 32.
  const std::size_t body = in_len - kTagLen;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key, iv) != 1) return false;
  if (ad_len && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad, static_cast<int>(ad_len)) != 1) return false;
  // This plaintext is still unauthenticated, so it must stay in the scratch buffer until the final
  // call succeeds.
  if (body && EVP_DecryptUpdate(ctx.get(), result.data(), &len, in, static_cast<int>(body)) != 1) return false;
  // The tag is only read by the cipher, but the control interface takes a mutable pointer.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, in + body, kTagLen);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag) != 1) return false;
  // Finalising is the tag check.
  // An empty plaintext leaves the result without storage; give the final call somewhere to point.
  std::uint8_t none[1];
  return EVP_DecryptFinal_ex(ctx.get(), body ? result.data() + body : none, &len) == 1;
}

}  // namespace

// Works in a scratch vector and touches out only on success, so a failed call leaves the caller's
// buffer as it was.
bool chachapoly(bool encrypt, const std::uint8_t key[32], std::uint64_t nonce, const std::uint8_t *ad,
                std::size_t ad_len, const std::uint8_t *in, std::size_t in_len, std::vector<std::uint8_t> &out) {
  // Declared first, so it runs last and also covers errors queued while the other locals are
  // destroyed.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear;
  if (!encrypt && in_len < kTagLen) return false;
  if ((in == nullptr && in_len > 0) || (ad == nullptr && ad_len > 0)) return false;
  std::vector<std::uint8_t> result(encrypt ? in_len + kTagLen : in_len - kTagLen, 0);
  ScratchGuard guard{result};
  if (!run_aead(encrypt, key, nonce, ad, ad_len, in, in_len, result)) return false;
  // Hand the buffer over; the guard then sees an empty vector and has nothing to wipe.
  out.swap(result);
  // After the swap, result holds the previous contents of out, which are wiped before being
  // released.
  if (!result.empty()) OPENSSL_cleanse(result.data(), result.size());
  std::vector<std::uint8_t>().swap(result);
  return true;
}

CipherState::~CipherState() { clear(); }

CipherState::CipherState(CipherState &&other) noexcept {
  if (&other == this) return;
  std::memcpy(k_, other.k_, sizeof k_);
  has_key_ = other.has_key_;
  n_ = other.n_;
  // Clearing the source keeps a move from leaving two states that would seal under the same key
  // and nonce.
  other.clear();
}

CipherState &CipherState::operator=(CipherState &&other) noexcept {
  // Without this check a self-move would end in clear() and lose the key.
  if (&other == this) return *this;
  std::memcpy(k_, other.k_, sizeof k_);
  has_key_ = other.has_key_;
  n_ = other.n_;
  other.clear();
  return *this;
}

void CipherState::initialize(const std::uint8_t key[32]) {
  std::memcpy(k_, key, sizeof k_);
  has_key_ = true;
  // Counting restarts with each key, so calling this again with the same key would repeat nonces.
  n_ = 0;
}

bool CipherState::encrypt(const std::uint8_t *ad, std::size_t ad_len, const std::uint8_t *in, std::size_t in_len,
                          std::vector<std::uint8_t> &out) {
  if (!has_key_ || n_ == kMaxNonce) return false;
  if (!chachapoly(true, k_, n_, ad, ad_len, in, in_len, out)) return false;
  // Advances only after success; a failed call hands out no ciphertext, so its nonce is still
  // unused.
  ++n_;
  return true;
}

bool CipherState::decrypt(const std::uint8_t *ad, std::size_t ad_len, const std::uint8_t *in, std::size_t in_len,
                          std::vector<std::uint8_t> &out) {
  if (!has_key_ || n_ == kMaxNonce) return false;
  // A message that fails to open leaves n_ alone, so the genuine one can still be opened at the
  // same nonce.
  if (!chachapoly(false, k_, n_, ad, ad_len, in, in_len, out)) return false;
  ++n_;
  return true;
}

// Neither reads nor advances n_: the caller must not repeat a nonce under this key, including
// those encrypt() has used.
bool CipherState::encrypt_at(std::uint64_t nonce, const std::uint8_t *ad, std::size_t ad_len, const std::uint8_t *in,
                             std::size_t in_len, std::vector<std::uint8_t> &out) const {
  if (!has_key_ || nonce == kMaxNonce) return false;
  return chachapoly(true, k_, nonce, ad, ad_len, in, in_len, out);
}

// Keeps no record of nonces, so messages open in any order and tracking repeats is up to the
// caller.
bool CipherState::decrypt_at(std::uint64_t nonce, const std::uint8_t *ad, std::size_t ad_len, const std::uint8_t *in,
                             std::size_t in_len, std::vector<std::uint8_t> &out) const {
  if (!has_key_ || nonce == kMaxNonce) return false;
  return chachapoly(false, k_, nonce, ad, ad_len, in, in_len, out);
}

void CipherState::clear() {
  OPENSSL_cleanse(k_, sizeof k_);
  has_key_ = false;
  n_ = 0;
}

// Unlike a move, the source stays usable. Handshake::try_read_message uses this to save and
// restore its cipher; sealing from both copies would reuse nonces.
void CipherState::copy_from(const CipherState &other) {
  if (&other == this) return;
  std::memcpy(k_, other.k_, sizeof k_);
  has_key_ = other.has_key_;
  n_ = other.n_;
}

}  // namespace tkrtc_noise
