// SPAKE2 over P-256 with SHA-256, HKDF-SHA256 and HMAC-SHA256.
//
//   A: pA = x*G + w*M        B: pB = y*G + w*N
//   K = x*(pB - w*N) = y*(pA - w*M)          (P-256 has cofactor 1)
//   TT = lp(idA) lp(idB) lp(pA) lp(pB) lp(K) lp(w), lp = 8-byte little-endian length || bytes
//   Ke || Ka = SHA256(TT);  KcA || KcB = HKDF(Ka, no salt, "ConfirmationKeys" || AAD)
//   cA = HMAC(KcA, TT), cB = HMAC(KcB, TT)
#include "spake2/spake2.h"

#include <cstring>
#include <new>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include "base/byte_order.h"
#include "base/openssl_ptr.h"
#include "protocol_labels.h"

namespace tkrtc_spake2 {

// A share from role A is masked with M and one from role B with N; finish removes the opposite
// one. Both ends need identical constants, or their derived keys differ.
const std::uint8_t kM[33] = {0x02, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d,
                             0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3,
                             0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f};
const std::uint8_t kN[33] = {0x03, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d,
                             0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01,
                             0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49};

namespace {

constexpr char kConfirmationKeys[] = "ConfirmationKeys";
constexpr std::size_t kConfirmationKeysLen = sizeof(kConfirmationKeys) - 1;
static_assert(kConfirmationKeysLen == 16);
const std::uint8_t kEmpty[1] = {0};  // the empty string (length 0) as HKDF info of derive_w
constexpr std::size_t kScalarLen = 32;
constexpr std::size_t kCompressedLen = 33;

using Point = tkrtc::EcPoint;
// Points that held secret-dependent values are cleared before they are freed.
using SecretPoint = tkrtc::SecretEcPoint;
using tkrtc::SecretBn;

// Declared as a local, it empties the thread's OpenSSL error queue on every return path, so a
// failure here is not mistaken for one in the caller's later OpenSSL calls.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// The length prefix keeps field boundaries unambiguous: identities "ab","c" and "a","bc" would
// otherwise give the same bytes. An empty field still adds eight zero bytes, and its data pointer,
// which may be null, is not used.
void append_lp(std::vector<std::uint8_t> &v, const std::uint8_t *data, std::size_t len) {
  tkrtc::put64_le(v, len);
  if (len) v.insert(v.end(), data, data + len);
}

bool sha256(const std::uint8_t *data, std::size_t len, std::uint8_t out[32]) {
  unsigned int out_len = 0;
  return EVP_Digest(data, len, out, &out_len, EVP_sha256(), nullptr) == 1 && out_len == 32;
}

// An empty salt is left out of the parameters, which HKDF treats as 32 zero bytes for SHA-256. The
// array has room for the four possible parameters plus the end marker, so adding another means
// enlarging it.
bool hkdf_sha256(const std::uint8_t *salt, std::size_t salt_len, const std::uint8_t *ikm, std::size_t ikm_len,
                 const std::uint8_t *info, std::size_t info_len, std::uint8_t *out, std::size_t out_len) {
  const tkrtc::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  const tkrtc::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t i = 0;
  // Length 0 tells OpenSSL to measure the digest name itself. The name is a local array because
  // the parameter takes a non-const pointer, and it must outlive the derive call.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t *>(ikm), ikm_len);
  if (salt_len != 0) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t *>(salt), salt_len);
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t *>(info), info_len);
  params[i] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out, out_len, params) == 1;
}

bool hmac_sha256(const std::uint8_t *key, std::size_t key_len, const std::uint8_t *data, std::size_t data_len,
                 std::uint8_t out[32]) {
  const tkrtc::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return false;
  const tkrtc::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                          OSSL_PARAM_construct_end()};
  std::size_t out_len = 0;
  return EVP_MAC_init(ctx.get(), key, key_len, params) == 1 && EVP_MAC_update(ctx.get(), data, data_len) == 1 &&
         EVP_MAC_final(ctx.get(), out, &out_len, 32) == 1 && out_len == 32;
}

// Uncompressed encoding; the point at infinity has none.
bool encode_point(const EC_GROUP *group, const EC_POINT *point, BN_CTX *ctx, std::uint8_t out[kShareLen]) {
  // Infinity encodes to a single byte, which could not fill the fixed 65-byte share or transcript
  // field, so it is refused up front.
  if (EC_POINT_is_at_infinity(group, point)) return false;
  return EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out, kShareLen, ctx) == kShareLen;
}

}  // namespace

// Keeps the OpenSSL types out of the header. w and x exist from create until finish ends or the
// exchange is poisoned; the associated data stays until destruction.
struct Spake2::Impl {
  tkrtc::EcGroup group;
  tkrtc::BnCtx bn_ctx;
  SecretBn w;
  SecretBn x;
  std::vector<std::uint8_t> id_a;
  std::vector<std::uint8_t> id_b;
  std::vector<std::uint8_t> aad;

  ~Impl() {
    if (!aad.empty()) OPENSSL_cleanse(aad.data(), aad.size());
  }
  // One attempt only: the password and the secret scalar go once it ends, whatever the outcome.
  void drop_scalars() {
    w.reset();
    x.reset();
  }
};

// The allocation does not throw, so impl_ can be null. create checks for that, and finish, poison
// and holds_scalars tolerate it.
Spake2::Spake2() : impl_(new (std::nothrow) Impl) {}

// Covers the fixed arrays; impl_ is destroyed after this body and its own destructor wipes the
// associated data.
Spake2::~Spake2() {
  OPENSSL_cleanse(ke_, sizeof ke_);
  OPENSSL_cleanse(kca_, sizeof kca_);
  OPENSSL_cleanse(kcb_, sizeof kcb_);
  OPENSSL_cleanse(peer_mac_, sizeof peer_mac_);
}

bool Spake2::holds_scalars() const { return impl_ && (impl_->w || impl_->x); }

Spake2 *run_of(const tkrtc_pake *handle) { return handle ? handle->run.get() : nullptr; }

// The checks run left to right and stop at the first bad character, so a short string is not read
// past its terminator: "12345" fails at index 5, where the NUL is not a digit. "1234567" fails the
// terminator test at index 6. Only the six digits enter HKDF, without the NUL.
bool derive_w(const char *code, std::uint8_t w_out[kWLen]) {
  if (code == nullptr) return false;
  for (int i = 0; i < 6; ++i) {
    if (code[i] < '0' || code[i] > '9') return false;
  }
  if (code[6] != '\0') return false;
  const bool ok =
      hkdf_sha256(reinterpret_cast<const std::uint8_t *>(tkrtc_labels::kSpake2WSalt), tkrtc_labels::kSpake2WSaltLen,
                  reinterpret_cast<const std::uint8_t *>(code), 6, kEmpty, 0, w_out, kWLen);
  ERR_clear_error();
  return ok;
}

// The 16-byte prefix and the 32-byte binding fill exactly kAadLen, 48 bytes. The binding has a
// fixed length, so no separator is needed.
std::vector<std::uint8_t> aad_for(const std::uint8_t binding[kBindingLen]) {
  std::vector<std::uint8_t> aad;
  aad.reserve(kAadLen);
  aad.insert(aad.end(), tkrtc_labels::kSpake2AadPrefix,
             tkrtc_labels::kSpake2AadPrefix + tkrtc_labels::kSpake2AadPrefixLen);
  aad.insert(aad.end(), binding, binding + kBindingLen);
  return aad;
}

// Produces this end's share, x*G plus w times its own fixed point, and keeps w and x for finish.
// Every failure returns null, and the partly built object cleans up through its destructors.
std::unique_ptr<Spake2> Spake2::create(Role role, const std::uint8_t *w, std::size_t w_len, const std::uint8_t *x,
                                       const std::uint8_t *id_a, std::size_t id_a_len, const std::uint8_t *id_b,
                                       std::size_t id_b_len, const std::uint8_t *aad, std::size_t aad_len) {
  if (w == nullptr || w_len == 0) return nullptr;
  // A null pointer is acceptable only with length 0, which stands for an empty identity or empty
  // associated data.
  if ((id_a == nullptr && id_a_len) || (id_b == nullptr && id_b_len) || (aad == nullptr && aad_len)) return nullptr;
  if (static_cast<std::uint32_t>(role) > 1) return nullptr;
  // BN_bin2bn takes its length as an int, so a larger size would not survive the cast below.
  if (w_len > static_cast<std::size_t>(INT32_MAX)) return nullptr;

  std::unique_ptr<Spake2> s(new (std::nothrow) Spake2);
  if (!s || !s->impl_) return nullptr;
  ClearErrorsOnExit clear;
  s->state_ = Started;
  s->role_ = role;
  Impl &im = *s->impl_;
  try {
    im.id_a.assign(id_a, id_a + id_a_len);
    im.id_b.assign(id_b, id_b + id_b_len);
    im.aad.assign(aad, aad + aad_len);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }

  im.group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  im.bn_ctx.reset(BN_CTX_new());
  if (!im.group || !im.bn_ctx) return nullptr;
  const EC_GROUP *const group = im.group.get();
  BN_CTX *const bn_ctx = im.bn_ctx.get();
  const BIGNUM *order = EC_GROUP_get0_order(group);

  // w reduced mod n; the 48-byte input keeps the bias of the reduction negligible.
  SecretBn raw(BN_bin2bn(w, static_cast<int>(w_len), nullptr));
  im.w.reset(BN_new());
  if (!raw || !im.w || BN_nnmod(im.w.get(), raw.get(), order, bn_ctx) != 1) return nullptr;
  raw.reset();
  // Asks OpenSSL to use constant-time code where it offers it, because w and x are secret. The
  // flag belongs to each number and has to be set again if one is replaced.
  BN_set_flags(im.w.get(), BN_FLG_CONSTTIME);

  if (x != nullptr) {
    im.x.reset(BN_bin2bn(x, kScalarLen, nullptr));
    // A supplied scalar must lie between 1 and order - 1; it is refused rather than reduced, so
    // the caller gets exactly the scalar it passed or nothing.
    if (!im.x || BN_is_zero(im.x.get()) || BN_cmp(im.x.get(), order) >= 0) return nullptr;
  } else {
    im.x.reset(BN_new());
    if (!im.x) return nullptr;
    // The draw covers 0 to order - 1. Zero is redrawn because the share would then be only w times
    // the fixed point, with no random part hiding the password.
    do {
      if (BN_priv_rand_range(im.x.get(), order) != 1) return nullptr;
    } while (BN_is_zero(im.x.get()));
  }
  BN_set_flags(im.x.get(), BN_FLG_CONSTTIME);

  SecretPoint own_point(EC_POINT_new(group)), w_p(EC_POINT_new(group)), x_g(EC_POINT_new(group)),
      sum(EC_POINT_new(group));
  if (!own_point || !w_p || !x_g || !sum) return nullptr;
  if (EC_POINT_oct2point(group, own_point.get(), role == A ? kM : kN, kCompressedLen, bn_ctx) != 1) {
    return nullptr;
  }
  // EC_POINT_mul computes generator * n + point * m, and a null operand drops its term. The first
  // call therefore gives w times the fixed point, the second x*G.
  if (EC_POINT_mul(group, w_p.get(), nullptr, own_point.get(), im.w.get(), bn_ctx) != 1 ||
      EC_POINT_mul(group, x_g.get(), im.x.get(), nullptr, nullptr, bn_ctx) != 1 ||
      EC_POINT_add(group, sum.get(), x_g.get(), w_p.get(), bn_ctx) != 1) {
    return nullptr;
  }
  if (!encode_point(group, sum.get(), bn_ctx, s->share_)) return nullptr;
  return s;
}

// Strips the password mask from the peer's share, derives the shared point K, and hashes
// everything exchanged into two confirmation MACs. One is returned for sending and the other kept
// for verify. It runs once: a second call, even after a successful verify, poisons the exchange.
Result Spake2::finish(const std::uint8_t *peer_share, std::uint8_t *mac_out) {
  if (state_ == Poisoned) return Result::WrongState;
  if (state_ == Finished || state_ == Verified) {
    poison();
    return Result::WrongState;
  }
  if (peer_share == nullptr || mac_out == nullptr || !impl_ || !impl_->w || !impl_->x) {
    poison();
    return Result::BadInput;
  }

  Impl &im = *impl_;
  const EC_GROUP *const group = im.group.get();
  BN_CTX *const bn_ctx = im.bn_ctx.get();
  ClearErrorsOnExit clear;
  std::vector<std::uint8_t> tt;
  std::uint8_t k_enc[kShareLen] = {}, w_bytes[kScalarLen] = {}, hash[32] = {}, kc[32] = {}, ca[32] = {}, cb[32] = {};
  std::vector<std::uint8_t> info;

  // The lambda lets each step return early while the wiping below still runs for every result.
  Result result = [&]() -> Result {
    Point y(EC_POINT_new(group)), other(EC_POINT_new(group));
    SecretPoint q(EC_POINT_new(group)), k(EC_POINT_new(group));
    if (!y || !other || !q || !k) return Result::Internal;

    // Only the uncompressed form is accepted, and it must be a real point of the group.
    if (peer_share[0] != 0x04) return Result::BadInput;
    if (EC_POINT_oct2point(group, y.get(), peer_share, kShareLen, bn_ctx) != 1) return Result::BadInput;
    if (EC_POINT_is_on_curve(group, y.get(), bn_ctx) != 1) return Result::BadInput;
    if (EC_POINT_is_at_infinity(group, y.get())) return Result::BadInput;

    // Q = Y - w*P', with P' the other party's point.
    if (EC_POINT_oct2point(group, other.get(), role_ == A ? kN : kM, kCompressedLen, bn_ctx) != 1 ||
        EC_POINT_mul(group, q.get(), nullptr, other.get(), im.w.get(), bn_ctx) != 1 ||
        EC_POINT_invert(group, q.get(), bn_ctx) != 1 || EC_POINT_add(group, q.get(), y.get(), q.get(), bn_ctx) != 1) {
      return Result::Internal;
    }
    // This happens when the peer sends exactly w*P'. K would then be infinity whatever x is, so it
    // would no longer depend on this end's secret.
    if (EC_POINT_is_at_infinity(group, q.get())) return Result::BadInput;

    if (EC_POINT_mul(group, k.get(), nullptr, q.get(), im.x.get(), bn_ctx) != 1) return Result::Internal;
    if (EC_POINT_is_at_infinity(group, k.get())) return Result::BadInput;
    if (!encode_point(group, k.get(), bn_ctx, k_enc)) return Result::Internal;

    // Padding to 32 bytes keeps the transcript identical on both ends: w = 5 becomes 31 zero bytes
    // followed by 05.
    if (BN_bn2binpad(im.w.get(), w_bytes, kScalarLen) != static_cast<int>(kScalarLen)) return Result::Internal;

    // Shares go into the transcript by role, not by own and peer, so both ends hash the same bytes
    // in the same order.
    const std::uint8_t *p_a = role_ == A ? share_ : peer_share;
    const std::uint8_t *p_b = role_ == A ? peer_share : share_;
    try {
      // 275 is six 8-byte prefixes (48), three 65-byte points (195) and the 32-byte w. Reserving
      // it all first avoids a reallocation that would leave copies of K or w in freed memory the
      // wipe below cannot reach. A new field must raise this number.
      tt.reserve(275 + im.id_a.size() + im.id_b.size());
      append_lp(tt, im.id_a.data(), im.id_a.size());
      append_lp(tt, im.id_b.data(), im.id_b.size());
      append_lp(tt, p_a, kShareLen);
      append_lp(tt, p_b, kShareLen);
      append_lp(tt, k_enc, kShareLen);
      append_lp(tt, w_bytes, kScalarLen);
      // The associated data enters only here, not in the transcript. Ends with the same code but
      // different bindings reach the same K, yet derive different MAC keys and fail in verify.
      info.reserve(kConfirmationKeysLen + im.aad.size());
      info.insert(info.end(), kConfirmationKeys, kConfirmationKeys + kConfirmationKeysLen);
      info.insert(info.end(), im.aad.begin(), im.aad.end());
    } catch (const std::bad_alloc &) {
      return Result::Internal;
    }

    if (!sha256(tt.data(), tt.size(), hash)) return Result::Internal;
    // Ke = hash[0..16), Ka = hash[16..32).
    if (!hkdf_sha256(nullptr, 0, hash + 16, 16, info.data(), info.size(), kc, sizeof kc)) return Result::Internal;
    // The 32 derived bytes split into two 16-byte keys, the first for A's MAC and the second for
    // B's. Separate keys mean that a MAC echoed back to its sender does not match.
    if (!hmac_sha256(kc, 16, tt.data(), tt.size(), ca) || !hmac_sha256(kc + 16, 16, tt.data(), tt.size(), cb)) {
      return Result::Internal;
    }
    // Members and mac_out are written only after every step has succeeded, so an error leaves no
    // partial keys behind.
    std::memcpy(ke_, hash, 16);
    std::memcpy(kca_, kc, 16);
    std::memcpy(kcb_, kc + 16, 16);
    std::memcpy(mac_out, role_ == A ? ca : cb, kMacLen);
    std::memcpy(peer_mac_, role_ == A ? cb : ca, kMacLen);
    return Result::Ok;
  }();

  if (!tt.empty()) OPENSSL_cleanse(tt.data(), tt.size());
  if (!info.empty()) OPENSSL_cleanse(info.data(), info.size());
  OPENSSL_cleanse(k_enc, sizeof k_enc);
  OPENSSL_cleanse(w_bytes, sizeof w_bytes);
  OPENSSL_cleanse(hash, sizeof hash);
  OPENSSL_cleanse(kc, sizeof kc);
  OPENSSL_cleanse(ca, sizeof ca);
  OPENSSL_cleanse(cb, sizeof cb);
  im.drop_scalars();

  if (result == Result::Ok) {
    state_ = Finished;
  } else {
    // Zeroes the caller's buffer so that whatever it held cannot be sent as a confirmation. It is
    // non-null here because null was refused at the top.
    OPENSSL_cleanse(mac_out, kMacLen);
    poison();
  }
  return result;
}

// Compares the peer's MAC with the one finish predicted. Calling it before finish, or again after
// success, poisons the exchange; only the first call after finish can succeed.
Result Spake2::verify(const std::uint8_t *mac) {
  if (state_ == Poisoned) return Result::WrongState;
  if (state_ != Finished) {
    poison();
    return Result::WrongState;
  }
  if (mac == nullptr) {
    poison();
    return Result::BadInput;
  }
  // The constant-time comparison does not reveal through its timing how many leading bytes were
  // right.
  if (CRYPTO_memcmp(mac, peer_mac_, kMacLen) != 0) {
    poison();
    return Result::Mismatch;
  }
  state_ = Verified;
  OPENSSL_cleanse(peer_mac_, sizeof peer_mac_);
  return Result::Ok;
}

// Can be called repeatedly and in any state. The state becomes final, since finish and verify
// refuse Poisoned first. The share, which is public, and the associated data remain until
// destruction.
void Spake2::poison() {
  state_ = Poisoned;
  if (impl_) impl_->drop_scalars();
  OPENSSL_cleanse(ke_, sizeof ke_);
  OPENSSL_cleanse(kca_, sizeof kca_);
  OPENSSL_cleanse(kcb_, sizeof kcb_);
  OPENSSL_cleanse(peer_mac_, sizeof peer_mac_);
}

}  // namespace tkrtc_spake2
