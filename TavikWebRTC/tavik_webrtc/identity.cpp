// Identity and enrollment state that the signaling consults: key pairs, the host's and the
// viewer's identities, the enrolled list, the host's one-time enrollment secret, the viewer's
// copy of it, the answer to a pending enrollment request, and the six-digit SAS code.
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "noise/noise.h"
#include "openssl_init.h"
#include "protocol_labels.h"
#include "session.h"

namespace tkrtc_internal {
namespace {

void wipe(Key32 &k) { OPENSSL_cleanse(k.data(), k.size()); }

Key32 copy_key(const uint8_t key[32]) {
  Key32 k;
  std::memcpy(k.data(), key, k.size());
  return k;
}

// Proves that a private key is usable by deriving its public key; the result is not kept.
bool usable_private_key(const uint8_t private_key[32]) {
  uint8_t scratch[32];
  const bool ok = tkrtc_noise::public_key(private_key, scratch);
  OPENSSL_cleanse(scratch, sizeof scratch);
  return ok;
}

} // namespace

bool key_listed(const std::vector<Key32> &list, const Key32 &key) {
  bool found = false;
  for (const Key32 &entry : list) found |= tkrtc_noise::equal(entry.data(), key.data(), key.size());
  return found;
}

void sas_digits(uint32_t v, char out[7]) {
  std::snprintf(out, 7, "%06u", static_cast<unsigned>(v % 1000000u));
}

} // namespace tkrtc_internal

using namespace tkrtc_internal;

extern "C" {

TKRTC_API int tkrtc_generate_keypair(uint8_t private_key[32], uint8_t public_key[32]) {
  tkrtc::init_openssl_once();
  if (private_key == nullptr || public_key == nullptr) return TKRTC_ERR_INVALID;
  return tkrtc_noise::generate_keypair(private_key, public_key) ? TKRTC_OK : TKRTC_ERR_CRYPTO;
}

TKRTC_API int tkrtc_public_key(const uint8_t private_key[32], uint8_t public_key[32]) {
  tkrtc::init_openssl_once();
  if (private_key == nullptr || public_key == nullptr) return TKRTC_ERR_INVALID;
  return tkrtc_noise::public_key(private_key, public_key) ? TKRTC_OK : TKRTC_ERR_INVALID;
}

TKRTC_API int tkrtc_set_host_identity(tkrtc_session *s, const uint8_t private_key[32]) {
  tkrtc::init_openssl_once();
  if (s == nullptr || private_key == nullptr) return TKRTC_ERR_INVALID;
  if (!usable_private_key(private_key)) return TKRTC_ERR_INVALID;
  std::lock_guard<std::mutex> lock(s->identity_mutex);
  std::memcpy(s->host_key.data(), private_key, 32);
  s->has_host_key = true;
  return TKRTC_OK;
}

TKRTC_API int tkrtc_set_viewer_identity(tkrtc_session *s, const uint8_t private_key[32],
                                        const uint8_t host_public_key[32]) {
  tkrtc::init_openssl_once();
  if (s == nullptr || private_key == nullptr || host_public_key == nullptr) return TKRTC_ERR_INVALID;
  if (!usable_private_key(private_key)) return TKRTC_ERR_INVALID;
  std::lock_guard<std::mutex> lock(s->identity_mutex);
  std::memcpy(s->viewer_key.data(), private_key, 32);
  std::memcpy(s->host_public.data(), host_public_key, 32);
  s->has_viewer_key = true;
  return TKRTC_OK;
}

TKRTC_API int tkrtc_set_enrollment(tkrtc_session *s, const uint8_t secret[32], int64_t expiry_unix_s) {
  if (s == nullptr || secret == nullptr) return TKRTC_ERR_INVALID;
  std::lock_guard<std::mutex> lock(s->identity_mutex);
  std::memcpy(s->enrollment_psk.data(), secret, 32);
  s->enrollment_expires = expiry_unix_s;
  s->has_enrollment = true;
  s->enrollment_claimed = false;
  wipe(s->enrollment_claimer);
  return TKRTC_OK;
}

TKRTC_API int tkrtc_clear_enrollment(tkrtc_session *s) {
  if (s == nullptr) return TKRTC_ERR_INVALID;
  std::lock_guard<std::mutex> lock(s->identity_mutex);
  // A claimed secret stays: the viewer that claimed it may still finish enrolling with it.
  if (!s->enrollment_claimed) {
    s->has_enrollment = false;
    wipe(s->enrollment_psk);
  }
  return TKRTC_OK;
}

TKRTC_API int tkrtc_set_enrolled(tkrtc_session *s, const uint8_t (*keys)[32], size_t count) {
  if (s == nullptr || (keys == nullptr && count != 0)) return TKRTC_ERR_INVALID;
  std::vector<Key32> list;
  try {
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) list.push_back(copy_key(keys[i]));
  } catch (...) {
    return TKRTC_ERR_NOMEM;
  }
  std::lock_guard<std::mutex> lock(s->identity_mutex);
  s->enrolled.swap(list);
  if (s->has_peer && !key_listed(s->enrolled, s->peer_key)) s->peer_removed.store(true);
  return TKRTC_OK;
}

TKRTC_API int tkrtc_resolve_enrollment(tkrtc_session *s, int accept) {
  if (s == nullptr) return TKRTC_ERR_INVALID;
  {
    std::lock_guard<std::mutex> decision_lock(s->decision_mutex);
    if (!s->decision_pending) return TKRTC_ERR_STATE;
    if (accept != 0) {
      std::lock_guard<std::mutex> identity_lock(s->identity_mutex);
      if (!key_listed(s->enrolled, s->decision_key)) {
        try {
          s->enrolled.push_back(s->decision_key);
        } catch (...) {
          // Without room for the key the request cannot be accepted; it stays pending.
          return TKRTC_ERR_NOMEM;
        }
      }
      s->decision = 1;
    } else {
      s->decision = -1;
    }
    s->decision_pending = false;
  }
  s->decision_cv.notify_all();
  return TKRTC_OK;
}

TKRTC_API int tkrtc_set_enrollment_code(tkrtc_session *s, const uint8_t secret[32]) {
  if (s == nullptr) return TKRTC_ERR_INVALID;
  std::lock_guard<std::mutex> lock(s->identity_mutex);
  if (secret != nullptr) {
    std::memcpy(s->enrollment_code.data(), secret, 32);
    s->has_enrollment_code = true;
  } else {
    s->has_enrollment_code = false;
    wipe(s->enrollment_code);
  }
  return TKRTC_OK;
}

TKRTC_API int tkrtc_is_enrolling(const tkrtc_session *s) {
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> lock(s->identity_mutex);
  return s->has_enrollment_code ? 1 : 0;
}

TKRTC_API int tkrtc_sas_code(const uint8_t sas_input[32], char out[7]) {
  if (sas_input == nullptr || out == nullptr) return TKRTC_ERR_INVALID;
  uint8_t v[4];
  if (!tkrtc_noise::hkdf_sha256(nullptr, 0, sas_input, 32, reinterpret_cast<const uint8_t *>(tkrtc_labels::kSasCode),
                                tkrtc_labels::kSasCodeLen, v, sizeof v))
    return TKRTC_ERR_CRYPTO;
  const uint32_t n = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | uint32_t{v[3]};
  OPENSSL_cleanse(v, sizeof v);
  sas_digits(n, out);
  return TKRTC_OK;
}

} // extern "C"
