// Owning pointers for the OpenSSL objects of the platform layer: each frees its object with
// the matching OpenSSL call, so no early return can leak one.
#ifndef TKRTC_PLATFORM_OPENSSL_PTR_H
#define TKRTC_PLATFORM_OPENSSL_PTR_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tkrtc_platform {

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
template <class T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

// A stack that owns its certificates frees each of them with it; one that only borrows them
// (as CMS_get0_signers hands out) frees the stack alone.
inline void free_owned_certs(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void free_borrowed_certs(STACK_OF(X509) * s) { sk_X509_free(s); }

using BioPtr = OpenSslPtr<BIO, BIO_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = OpenSslPtr<X509, X509_free>;
using CertStorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using OwnedCertsPtr = OpenSslPtr<STACK_OF(X509), free_owned_certs>;
using BorrowedCertsPtr = OpenSslPtr<STACK_OF(X509), free_borrowed_certs>;

}  // namespace tkrtc_platform

#endif  // TKRTC_PLATFORM_OPENSSL_PTR_H
