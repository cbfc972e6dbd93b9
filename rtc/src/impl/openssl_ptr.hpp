// Owning pointers for the OpenSSL objects of the stack: each frees its object with the
// matching OpenSSL call, so neither an early return nor an exception can leak one.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace rtc::impl {

template <auto Free> struct OpenSslFree {
  template <class T> void operator()(T *p) const noexcept { Free(p); }
};
template <class T, auto Free> using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

using X509Ptr = OpenSslPtr<X509, X509_free>;
using PKeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using SslCtxPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;

} // namespace rtc::impl
