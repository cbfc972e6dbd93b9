/*
 * Creates or loads the X.509 certificate and private key that identify this side, and computes
 * certificate fingerprints as text. generate() makes a new self-signed pair, while fromPem() reads
 * an existing one and checks that its halves belong together. Both throw on failure and end in the
 * constructor, which takes ownership of the two handles and stores the SHA-256 fingerprint.
 */
#include "certificate.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace rtc::impl {

namespace {

BioPtr openPem(const std::string &pemOrFile) {
  // The marker may stand anywhere in the text; without it the argument is taken as a file path.
  // The memory BIO reads the string in place without copying, so the string must outlive it.
  if (pemOrFile.find("-----BEGIN") != std::string::npos)
    return BioPtr(BIO_new_mem_buf(pemOrFile.data(), int(pemOrFile.size())));
  return BioPtr(BIO_new_file(pemOrFile.c_str(), "r"));
}

} // namespace

Certificate::Certificate(X509Ptr x509, PKeyPtr key) : mX509(std::move(x509)), mKey(std::move(key)) {
  // Reads mX509, not the parameter, which is already empty after the move.
  mFingerprint = fingerprintOf(mX509.get(), "sha-256");
}

std::shared_ptr<Certificate> Certificate::generate(Type type) {
  PKeyPtr key(type == Type::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key)
    throw std::runtime_error("key generation failed");
  X509Ptr cert(X509_new());
  if (!cert)
    throw std::runtime_error("X509_new failed");

  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  serial[0] &= 0x7F; // keep the serial positive
  BignumPtr bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  ASN1_INTEGER *asn = bn ? BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) : nullptr;
  if (!asn)
    throw std::runtime_error("serial number failed");

  // Valid from an hour ago so a peer with a slightly slow clock still accepts it.
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now, not from notBefore, so the whole span is 365 days and one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("tavik-rtc"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed. Every field has to be set
  // before X509_sign below, because the signature covers them.
  X509_set_issuer_name(cert.get(), name);
  if (!X509_set_pubkey(cert.get(), key.get()) || !X509_sign(cert.get(), key.get(), EVP_sha256()))
    throw std::runtime_error("certificate signing failed");
  return std::shared_ptr<Certificate>(new Certificate(std::move(cert), std::move(key)));
}

std::shared_ptr<Certificate> Certificate::fromPem(const std::string &certPemOrFile, const std::string &keyPemOrFile,
                                                  const std::string &pass) {
  BioPtr certBio = openPem(certPemOrFile);
  BioPtr keyBio = openPem(keyPemOrFile);
  if (!certBio || !keyBio)
    throw std::invalid_argument("cannot read certificate or key");
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr,
                                      pass.empty() ? nullptr : const_cast<char *>(pass.c_str())));
  if (!cert || !key)
    throw std::invalid_argument("invalid certificate or key PEM");
  // Each half can parse well and still come from different pairs; a handshake with such a mix
  // would fail.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    throw std::invalid_argument("certificate and key do not match");
  return std::shared_ptr<Certificate>(new Certificate(std::move(cert), std::move(key)));
}

std::string Certificate::fingerprintOf(X509 *cert, const std::string &algorithm) {
  const EVP_MD *md = nullptr;
  if (algorithm == "sha-1")
    md = EVP_sha1();
  else if (algorithm == "sha-224")
    md = EVP_sha224();
  else if (algorithm == "sha-256")
    md = EVP_sha256();
  else if (algorithm == "sha-384")
    md = EVP_sha384();
  else if (algorithm == "sha-512")
    md = EVP_sha512();
  // An unknown algorithm gives an empty string, not an exception. Names match exactly, so
  // "SHA-256" counts as unknown.
  if (!md || !cert)
    return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(cert, md, digest, &len))
    return {};
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i)
      out += ':';
    // High half first: byte 0xAF becomes "AF". A SHA-256 digest of 32 bytes gives 64 digits and 31
    // colons, 95 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

} // namespace rtc::impl
