// Owning pointers for the OpenSSL objects the library makes: each type frees its object with
// the matching OpenSSL call, so no path can forget one or free it twice. The Secret* forms
// clear the memory of values that held key material before it goes back to the allocator.
#ifndef TKRTC_BASE_OPENSSL_PTR_H
#define TKRTC_BASE_OPENSSL_PTR_H

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace tkrtc {

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T *p) const noexcept {
    Free(p);
  }
};
template <class T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

using Pkey = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtx = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = OpenSslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtx = OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Mac = OpenSslPtr<EVP_MAC, EVP_MAC_free>;
using MacCtx = OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using EcGroup = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using EcPoint = OpenSslPtr<EC_POINT, EC_POINT_free>;
using SecretEcPoint = OpenSslPtr<EC_POINT, EC_POINT_clear_free>;
using BnCtx = OpenSslPtr<BN_CTX, BN_CTX_free>;
using SecretBn = OpenSslPtr<BIGNUM, BN_clear_free>;

}  // namespace tkrtc

#endif  // TKRTC_BASE_OPENSSL_PTR_H
