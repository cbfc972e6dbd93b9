// Once-only initialisation of OpenSSL for the whole process.
#ifndef TKRTC_BASE_OPENSSL_INIT_H
#define TKRTC_BASE_OPENSSL_INIT_H

namespace tkrtc {

// Initialises libcrypto and libssl exactly once per process, with loading of any system
// configuration file disabled (a host's openssl.cnf must not change what the library does).
// Runs at library load; every entry point that uses OpenSSL may call it again at no cost.
void init_openssl_once();

}  // namespace tkrtc

#endif  // TKRTC_BASE_OPENSSL_INIT_H
