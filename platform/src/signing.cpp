/*
 * Creates certificates and keys as PEM files and signs files with them, using OpenSSL. make_anchor
 * makes a self-signed CA, make_team_certificate uses such a CA to issue a code-signing
 * certificate, and sign_file uses a certificate and key to write a detached signature next to a
 * file. Both makers start from new_cert, add names and extensions, and sign last, because the
 * signature covers all that was set before it. Failures pass through fail, which adds OpenSSL's
 * own reason.
 */
#include "platform/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "openssl_ptr.h"
#include "platform/codesign.h"

namespace tkrtc_platform::signing {
namespace {

using Key = KeyPtr;
using Cert = CertPtr;

// Reports the oldest queued OpenSSL error and then empties the queue, so that a later failure is
// not explained by a stale entry. Returns false for use in a return statement.
bool fail(std::string* error, const std::string& what) {
  if (error) {
    char buf[256] = {0};
    unsigned long e = ERR_get_error();
    if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
    *error = what + (e != 0 ? std::string(": ") + buf : std::string());
  }
  ERR_clear_error();
  return false;
}

// Returns the first certificate in the file, or null with the reason left in OpenSSL's error queue
// for fail to pick up.
Cert read_cert(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// With no callback given, OpenSSL asks for the passphrase on the terminal if the key is encrypted.
Key read_key(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

bool write_pem(const std::string& cert_path, X509* cert, const std::string& key_path, EVP_PKEY* key) {
  BioPtr c(BIO_new_file(cert_path.c_str(), "w"));
  if (!c || PEM_write_bio_X509(c.get(), cert) != 1) return false;
  // Private keys are readable by their owner only.
  const int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only when the file is created. A file that already existed keeps
  // its old mode, so it is narrowed here before any key byte is written.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return false;
  }
  // BIO_CLOSE hands the descriptor to the BIO, so it is closed by hand only when no BIO could be
  // made.
  BioPtr k(BIO_new_fd(fd, BIO_CLOSE));
  if (!k) {
    ::close(fd);
    return false;
  }
  return PEM_write_bio_PrivateKey(k.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// For a self-signed certificate, issuer and cert are the same object. The public key must already
// be set, as the "hash" key identifier is computed from it. X509_add_ext stores a copy, so ext is
// still freed here.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) return false;
  return X509_add_ext(cert, ext.get(), -1) == 1;
}

// Makes an unsigned certificate with serial, validity and public key. The caller still has to set
// names and extensions and sign it.
Cert new_cert(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return nullptr;
  // With the top bit clear the number fits 16 bytes in DER; a first byte of 0xff becomes 0x7f.
  // Otherwise an extra zero byte would be needed to keep it positive.
  serial[0] &= 0x7f;
  BignumPtr bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  // Version numbers start at 0, so 2 means v3, which extensions require. Validity starts an hour
  // back to allow for clocks that run behind, and lasts 3650 days from now, which leaves out leap
  // days.
  const bool ok = bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
                  X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) &&
                  X509_set_pubkey(cert.get(), key) == 1;
  return ok ? std::move(cert) : nullptr;
}

// Appends one entry after those already in the name, so the order of calls is the order in the
// certificate. The length of -1 makes OpenSSL stop at the first zero byte.
bool add_name(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0) == 1;
}

}  // namespace

// Leaves the file itself untouched and writes the signature in DER form to the file's path plus
// kSignatureSuffix, replacing what was there. An empty chain path means no extra certificates.
bool sign_file(const std::string& file, const std::string& cert_pem_path, const std::string& key_pem_path,
               const std::string& chain_pem_path, std::string* error) {
  Cert cert = read_cert(cert_pem_path);
  if (!cert) return fail(error, "cannot read certificate " + cert_pem_path);
  Key key = read_key(key_pem_path);
  if (!key) return fail(error, "cannot read key " + key_pem_path);
  OwnedCertsPtr chain(sk_X509_new_null());
  if (!chain_pem_path.empty()) {
    BioPtr bio(BIO_new_file(chain_pem_path.c_str(), "r"));
    if (!bio) return fail(error, "cannot read chain " + chain_pem_path);
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
    // Reading past the last certificate leaves an error in the queue, which fail would otherwise
    // report for a later, unrelated problem.
    ERR_clear_error();
  }
  BioPtr in(BIO_new_file(file.c_str(), "rb"));
  if (!in) return fail(error, "cannot read " + file);
  // CMS_DETACHED keeps the content out of the signature, and CMS_BINARY signs the bytes as they
  // are, without converting line ends. The chain is copied or referenced by the message, so ours
  // is still freed here.
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), in.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) return fail(error, "signing failed");
  const std::string out_path = file + std::string(kSignatureSuffix);
  BioPtr out(BIO_new_file(out_path.c_str(), "wb"));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) return fail(error, "cannot write " + out_path);
  return true;
}

bool make_anchor(const std::string& common_name, const std::string& cert_path, const std::string& key_path,
                 std::string* error) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(error, "key generation failed");
  Cert cert = new_cert(key.get());
  if (!cert) return fail(error, "certificate failed");
  // The name belongs to the certificate and must not be freed. It has to be complete before it is
  // copied as the issuer name.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!add_name(name, "CN", common_name) || X509_set_issuer_name(cert.get(), name) != 1 ||
      !add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail(error, "certificate failed");
  }
  if (!write_pem(cert_path, cert.get(), key_path, key.get())) return fail(error, "cannot write " + cert_path);
  return true;
}

bool make_team_certificate(const std::string& ca_cert_path, const std::string& ca_key_path, const std::string& team,
                           const std::string& common_name, const std::string& cert_path, const std::string& key_path,
                           std::string* error) {
  Cert ca = read_cert(ca_cert_path);
  Key ca_key = read_key(ca_key_path);
  if (!ca || !ca_key) return fail(error, "cannot read the issuing CA");
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(error, "key generation failed");
  Cert cert = new_cert(key.get());
  if (!cert) return fail(error, "certificate failed");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The issuer name is the CA's subject name, which is how verifiers find the CA. The signature is
  // made with the CA's key, while the key written out below is the new one. An empty team leaves
  // out the OU entry.
  if (!add_name(name, "O", "Tavik Developer") || (!team.empty() && !add_name(name, "OU", team)) ||
      !add_name(name, "CN", common_name) || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) != 1 ||
      !add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_ext(cert.get(), ca.get(), NID_ext_key_usage, "codeSigning") ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail(error, "certificate failed");
  }
  if (!write_pem(cert_path, cert.get(), key_path, key.get())) return fail(error, "cannot write " + cert_path);
  return true;
}

}  // namespace tkrtc_platform::signing
