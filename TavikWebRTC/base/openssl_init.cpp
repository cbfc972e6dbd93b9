#include "base/openssl_init.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace tkrtc {

void init_openssl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The results are deliberately ignored: a failed init shows up later as a failed
    // cryptographic call, which every caller already handles.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  });
}

namespace {

// Runs when the library is loaded, before any caller can reach OpenSSL through it, so that
// OpenSSL's own lazy initialisation (which would read the system configuration) never wins.
__attribute__((constructor)) void init_openssl_at_load() { init_openssl_once(); }

}  // namespace

}  // namespace tkrtc
