// The exported code-comparison functions: a thin C layer over tkrtc_spake2::Spake2 that
// turns its results into status codes. Nothing here throws, logs or keeps global state.
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/byte_order.h"
#include "base/c_boundary.h"
#include "base/openssl_init.h"
#include "base/refusal.h"
#include "spake2/spake2.h"
#include "tavik_webrtc.h"

namespace {

using tkrtc_spake2::Result;

// Internal has no case of its own and reaches the default branch as TKRTC_ERR_CRYPTO. Mismatch and
// Internal come back as bare codes, while misuse and bad input go through refuse with the function
// name and a reason.
int to_status(const char *function, Result r) {
  switch (r) {
    case Result::Ok:
      return TKRTC_OK;
    case Result::WrongState:
      return tkrtc::refuse(function, TKRTC_ERR_STATE,
                           "the step is out of order, or an earlier step of this exchange failed");
    case Result::BadInput:
      return tkrtc::refuse(function, TKRTC_ERR_INVALID, "an argument is null, or the peer's value is not usable");
    case Result::Mismatch:
      return TKRTC_ERR_MISMATCH;
    default:
      return TKRTC_ERR_CRYPTO;
  }
}

// Largest multiple of 10^6 that fits in 32 bits, minus one: values above it are redrawn so
// that every six-digit code is exactly equally likely.
constexpr std::uint32_t kUnbiasedLimit = 4293999999u;

}  // namespace

extern "C" {

// Draws 32 random bits, redraws values above the limit and keeps the remainder modulo one million.
// There are 4294 full millions below 2^32; without the redraw, the 967296 leftover values would
// make codes 000000 to 967295 slightly more likely than the others.
TKRTC_API int tkrtc_pake_new_code(char out[7]) {
  return tkrtc::guarded([&]() -> int {
    if (out == nullptr) return TKRTC_ERR_INVALID;
    tkrtc::init_openssl_once();
    unsigned char r[4];
    std::uint32_t v = 0;
    do {
      if (RAND_bytes(r, sizeof r) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(r, sizeof r);
        OPENSSL_cleanse(&v, sizeof v);
        return TKRTC_ERR_CRYPTO;
      }
      v = tkrtc::get32(r);
    } while (v > kUnbiasedLimit);
    std::uint32_t c = v % 1000000u;
    // Filling from the right keeps leading zeros: v = 1000042 gives c = 42 and the text "000042".
    // derive_w insists on exactly six digits, so the padding matters.
    for (int i = 5; i >= 0; --i) {
      out[i] = static_cast<char>('0' + c % 10);
      c /= 10;
    }
    out[6] = '\0';
    OPENSSL_cleanse(r, sizeof r);
    OPENSSL_cleanse(&v, sizeof v);
    OPENSSL_cleanse(&c, sizeof c);
    return TKRTC_OK;
  });
}

// Null means failure of any kind, and own_share is written only on success. On success the caller
// owns the handle and must release it with tkrtc_pake_free.
TKRTC_API tkrtc_pake *tkrtc_pake_start(int role, const char *code, const uint8_t binding[32], uint8_t own_share[65]) {
  return tkrtc::guarded([&]() -> tkrtc_pake * {
    // The unsigned cast lets one comparison refuse negative roles too: -1 becomes 4294967295.
    if (static_cast<unsigned>(role) >= 2 || code == nullptr || binding == nullptr || own_share == nullptr) {
      return nullptr;
    }
    tkrtc::init_openssl_once();
    std::uint8_t w[tkrtc_spake2::kWLen];
    if (!tkrtc_spake2::derive_w(code, w)) {
      OPENSSL_cleanse(w, sizeof w);
      return nullptr;
    }
    std::unique_ptr<tkrtc_spake2::Spake2> run;
    // Building the associated data can throw. Catching here instead of leaving it to the outer
    // guard ensures w is wiped before the function returns.
    try {
      std::vector<std::uint8_t> aad = tkrtc_spake2::aad_for(binding);
      // The null x makes create draw a fresh secret scalar. Both identities are empty, so only the
      // code and the binding tie the two ends together.
      run = tkrtc_spake2::Spake2::create(static_cast<tkrtc_spake2::Role>(role), w, sizeof w, nullptr, nullptr, 0,
                                         nullptr, 0, aad.data(), aad.size());
    } catch (...) {
      run.reset();
    }
    OPENSSL_cleanse(w, sizeof w);
    if (!run) return nullptr;
    tkrtc_pake *handle = new (std::nothrow) tkrtc_pake;
    if (handle == nullptr) return nullptr;
    handle->run = std::move(run);
    std::memcpy(own_share, handle->run->share(), tkrtc_spake2::kShareLen);
    return handle;
  });
}

TKRTC_API int tkrtc_pake_finish(tkrtc_pake *p, const uint8_t peer_share[65], uint8_t own_confirmation[32]) {
  return tkrtc::guarded([&]() -> int {
    tkrtc_spake2::Spake2 *run = tkrtc_spake2::run_of(p);
    if (run == nullptr) return tkrtc::refuse("tkrtc_pake_finish", TKRTC_ERR_INVALID, "the exchange is null");
    // An exception could leave the exchange half done, so it is poisoned before the error is
    // reported and no later step can continue from it.
    try {
      return to_status("tkrtc_pake_finish", run->finish(peer_share, own_confirmation));
    } catch (...) {
      run->poison();
      return TKRTC_ERR_CRYPTO;
    }
  });
}

// Valid only once, after a successful finish. A mismatch poisons the exchange, so another guess
// needs a new handle and a new share.
TKRTC_API int tkrtc_pake_verify(tkrtc_pake *p, const uint8_t peer_confirmation[32]) {
  return tkrtc::guarded([&]() -> int {
    tkrtc_spake2::Spake2 *run = tkrtc_spake2::run_of(p);
    if (run == nullptr) return tkrtc::refuse("tkrtc_pake_verify", TKRTC_ERR_INVALID, "the exchange is null");
    return to_status("tkrtc_pake_verify", run->verify(peer_confirmation));
  });
}

// Accepts null. The handle is gone afterwards and must not be passed to any of these functions
// again.
TKRTC_API void tkrtc_pake_free(tkrtc_pake *p) {
  tkrtc::guarded([&] {
    if (p == nullptr) return;
    std::unique_ptr<tkrtc_spake2::Spake2> run = std::move(p->run);
    run.reset();  // its destructors wipe the keys, scalars and AAD
    delete p;
  });
}

}  // extern "C"
