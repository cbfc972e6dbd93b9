// The DTLS identity of one peer connection: a fresh self-signed certificate and key, and the
// fingerprint that goes into the SDP.
#pragma once

#include "openssl_ptr.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace rtc::impl {

class Certificate {
public:
  enum class Type { Ecdsa, Rsa };
  // Self-signed, valid from an hour ago for a year.
  static std::shared_ptr<Certificate> generate(Type type = Type::Ecdsa);
  // From PEM text or PEM files (both or neither); the key may be encrypted with `pass`.
  static std::shared_ptr<Certificate> fromPem(const std::string &certPemOrFile, const std::string &keyPemOrFile,
                                              const std::string &pass);

  X509 *x509() const { return mX509.get(); }
  EVP_PKEY *key() const { return mKey.get(); }
  std::string fingerprint() const { return mFingerprint; } // sha-256, "AB:CD:..."

  // Digest of a certificate with "sha-256" etc., uppercase colon-separated; empty if unknown.
  static std::string fingerprintOf(X509 *cert, const std::string &algorithm);

private:
  Certificate(X509Ptr x509, PKeyPtr key);
  X509Ptr mX509;
  PKeyPtr mKey;
  std::string mFingerprint;
};

} // namespace rtc::impl
