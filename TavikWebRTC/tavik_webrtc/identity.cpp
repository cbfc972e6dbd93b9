// Identity and enrollment state that the signaling consults: key pairs, the host's and the
// viewer's identities, the enrolled list, the host's one-time enrollment secret, the viewer's
// copy of it, the answer to a pending enrollment request, and the six-digit SAS code.
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "base/byte_order.h"
#include "base/c_boundary.h"
#include "base/openssl_init.h"
#include "base/refusal.h"
#include "noise/noise.h"
#include "protocol_labels.h"
#include "session.h"

namespace tkrtc_internal {
namespace {

// OPENSSL_cleanse rather than memset, because a compiler may drop a plain memset on memory that is
// not read again.
void wipe(Key32 &k) { OPENSSL_cleanse(k.data(), k.size()); }

Key32 copy_key(const uint8_t key[32]) {
  Key32 k;
  std::memcpy(k.data(), key, k.size());
  return k;
}

// Proves that a private key is usable by deriving its public key; the result is not kept.
bool usable_private_key(const uint8_t private_key[32]) {
  uint8_t scratch[32];
  // The derived key lands in a scratch buffer; only the success flag matters to the identity
  // setters.
  const bool ok = tkrtc_noise::public_key(private_key, scratch);
  OPENSSL_cleanse(scratch, sizeof scratch);
  return ok;
}

}  // namespace

// Compares against the whole list without stopping at a match, so the running time does not tell
// where in the list a key sits. An empty list gives false.
bool key_listed(const std::vector<Key32> &list, const std::array<uint8_t, 32> &key) {
  bool found = false;
  for (const Key32 &entry : list) found |= tkrtc_noise::equal(entry.data(), key.data(), key.size());
  return found;
}

// Keeps the last six decimal digits and pads with zeros: 4294967295 gives "967295" and 1000042
// gives "000042". The 7 bytes are six digits and the terminating zero.
void sas_digits(uint32_t v, char out[7]) { std::snprintf(out, 7, "%06u", static_cast<unsigned>(v % 1000000u)); }

}  // namespace tkrtc_internal

using namespace tkrtc_internal;

extern "C" {

TKRTC_API int tkrtc_generate_keypair(uint8_t private_key[32], uint8_t public_key[32]) {
  return tkrtc::guarded([&]() -> int {
    tkrtc::init_openssl_once();
    if (private_key == nullptr || public_key == nullptr) return TKRTC_ERR_INVALID;
    return tkrtc_noise::generate_keypair(private_key, public_key) ? TKRTC_OK : TKRTC_ERR_CRYPTO;
  });
}

// A failed derivation is reported as an invalid argument, not as a crypto error as in key
// generation, because here the caller supplied the key.
TKRTC_API int tkrtc_public_key(const uint8_t private_key[32], uint8_t public_key[32]) {
  return tkrtc::guarded([&]() -> int {
    tkrtc::init_openssl_once();
    if (private_key == nullptr || public_key == nullptr)
      return tkrtc::refuse("tkrtc_public_key", TKRTC_ERR_INVALID, "a key pointer is null");
    return tkrtc_noise::public_key(private_key, public_key)
               ? TKRTC_OK
               : tkrtc::refuse("tkrtc_public_key", TKRTC_ERR_INVALID, "the private key is not usable");
  });
}

TKRTC_API int tkrtc_set_host_identity(tkrtc_session *s, const uint8_t private_key[32]) {
  return tkrtc::guarded([&]() -> int {
    tkrtc::init_openssl_once();
    constexpr const char *kName = "tkrtc_set_host_identity";
    if (s == nullptr) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the session is null");
    if (private_key == nullptr) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the private key is null");
    // Checked before the lock is taken and anything is written, so a refused key leaves the
    // identity set earlier in place.
    if (!usable_private_key(private_key))
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the private key is not usable");
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    std::memcpy(s->identity.host_key.data(), private_key, 32);
    s->identity.has_host_key = true;
    return TKRTC_OK;
  });
}

// Stores the viewer's own private key together with the host's public key under one lock, so a
// reader holding the mutex never sees a new key beside an old one. Only the private key is tested
// for use; the host's key is copied as given.
TKRTC_API int tkrtc_set_viewer_identity(tkrtc_session *s, const uint8_t private_key[32],
                                        const uint8_t host_public_key[32]) {
  return tkrtc::guarded([&]() -> int {
    tkrtc::init_openssl_once();
    constexpr const char *kName = "tkrtc_set_viewer_identity";
    if (s == nullptr) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the session is null");
    if (private_key == nullptr || host_public_key == nullptr)
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the private key or the host's public key is null");
    if (!usable_private_key(private_key))
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the private key is not usable");
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    std::memcpy(s->identity.viewer_key.data(), private_key, 32);
    std::memcpy(s->identity.host_public.data(), host_public_key, 32);
    s->identity.has_viewer_key = true;
    return TKRTC_OK;
  });
}

// Replaces whatever enrollment was there, including one already claimed: secret, expiry and claim
// state change together under the identity mutex.
TKRTC_API int tkrtc_set_enrollment(tkrtc_session *s, const uint8_t secret[32], int64_t expiry_unix_s) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return tkrtc::refuse("tkrtc_set_enrollment", TKRTC_ERR_INVALID, "the session is null");
    if (secret == nullptr) return tkrtc::refuse("tkrtc_set_enrollment", TKRTC_ERR_INVALID, "the secret is null");
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    std::memcpy(s->identity.enrollment_psk.data(), secret, 32);
    s->identity.enrollment_expires = expiry_unix_s;
    s->identity.has_enrollment = true;
    // A new secret starts unclaimed, and the previous claimer's key must go with the old claim.
    s->identity.enrollment_claimed = false;
    wipe(s->identity.enrollment_claimer);
    return TKRTC_OK;
  });
}

// Returns TKRTC_OK whether the secret was wiped or kept because of a claim, so the result does not
// tell the two apart.
TKRTC_API int tkrtc_clear_enrollment(tkrtc_session *s) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return TKRTC_ERR_INVALID;
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    // A claimed secret stays: the viewer that claimed it may still finish enrolling with it.
    if (!s->identity.enrollment_claimed) {
      s->identity.has_enrollment = false;
      wipe(s->identity.enrollment_psk);
    }
    return TKRTC_OK;
  });
}

TKRTC_API int tkrtc_set_enrolled(tkrtc_session *s, const uint8_t (*keys)[32], size_t count) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return tkrtc::refuse("tkrtc_set_enrolled", TKRTC_ERR_INVALID, "the session is null");
    if (keys == nullptr && count != 0)
      return tkrtc::refuse("tkrtc_set_enrolled", TKRTC_ERR_INVALID, "the key list is null but its count is not 0");
    // Built before the lock is taken: an allocation failure leaves the old list untouched, and the
    // mutex is held only for the swap. A null pointer with count 0 yields an empty list, which
    // removes everyone.
    std::vector<Key32> list;
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) list.push_back(copy_key(keys[i]));
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    s->identity.enrolled.swap(list);
    SessionIdentity &id = s->identity;
    // With a peer present whose key is missing from the new list, the flag is raised. It is not
    // lowered here, so listing the key again in a later call does not take the removal back.
    if (id.has_peer && !key_listed(id.enrolled, id.peer_key)) id.peer_removed.store(true);
    return TKRTC_OK;
  });
}

TKRTC_API int tkrtc_resolve_enrollment(tkrtc_session *s, int accept) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return tkrtc::refuse("tkrtc_resolve_enrollment", TKRTC_ERR_INVALID, "the session is null");
    {
      // Lock order is decision.mutex first, then identity.mutex; code that needs both must keep to
      // it or risk a deadlock.
      std::lock_guard<std::mutex> decision_lock(s->decision.mutex);
      if (!s->decision.pending)
        return tkrtc::refuse("tkrtc_resolve_enrollment", TKRTC_ERR_STATE,
                             "no enrollment request is waiting (it was answered, timed out or never came)");
      if (accept != 0) {
        std::lock_guard<std::mutex> identity_lock(s->identity.mutex);
        // Without room for the key the request cannot be accepted: the allocation failure
        // leaves it pending and the guard answers -3.
        if (!key_listed(s->identity.enrolled, s->decision.key)) s->identity.enrolled.push_back(s->decision.key);
        // Set only after the key is in the list, so whoever reads an acceptance can already find
        // the key there.
        s->decision.value = 1;
      } else {
        s->decision.value = -1;
      }
      // From here on a second answer to the same request is refused with TKRTC_ERR_STATE.
      s->decision.pending = false;
    }
    // Notified after decision.mutex is released, so a woken thread does not immediately block on
    // it.
    s->decision.cv.notify_all();
    return TKRTC_OK;
  });
}

// A null secret is not an error here: it clears the stored code, which also turns
// tkrtc_is_enrolling back to 0.
TKRTC_API int tkrtc_set_enrollment_code(tkrtc_session *s, const uint8_t secret[32]) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return TKRTC_ERR_INVALID;
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    if (secret != nullptr) {
      std::memcpy(s->identity.enrollment_code.data(), secret, 32);
      s->identity.has_enrollment_code = true;
    } else {
      s->identity.has_enrollment_code = false;
      wipe(s->identity.enrollment_code);
    }
    return TKRTC_OK;
  });
}

// Reports whether an enrollment code is currently stored; a null session counts as not enrolling.
TKRTC_API int tkrtc_is_enrolling(const tkrtc_session *s) {
  return tkrtc::guarded(
      [&]() -> int {
        if (s == nullptr) return 0;
        std::lock_guard<std::mutex> lock(s->identity.mutex);
        return s->identity.has_enrollment_code ? 1 : 0;
      },
      0);
}

// Derives four bytes from the input and a fixed label, then reduces them to six digits, so two
// ends holding the same input show the same code. The output is written only on success.
TKRTC_API int tkrtc_sas_code(const uint8_t sas_input[32], char out[7]) {
  return tkrtc::guarded([&]() -> int {
    if (sas_input == nullptr || out == nullptr) return TKRTC_ERR_INVALID;
    uint8_t v[4];
    if (!tkrtc_noise::hkdf_sha256(nullptr, 0, sas_input, 32, reinterpret_cast<const uint8_t *>(tkrtc_labels::kSasCode),
                                  tkrtc_labels::kSasCodeLen, v, sizeof v))
      return TKRTC_ERR_CRYPTO;
    const uint32_t n = tkrtc::get32(v);
    // The number is already in n, so the derived bytes need not stay on the stack.
    OPENSSL_cleanse(v, sizeof v);
    sas_digits(n, out);
    return TKRTC_OK;
  });
}

}  // extern "C"
