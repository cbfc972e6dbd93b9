#include "platform/codesign.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

namespace tkrtc_platform {
namespace {

// A signature is a few certificates and one signer; anything larger is not one of ours.
constexpr off_t kMaxSignatureFile = 1024 * 1024;

struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct CmsFree { void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); } };
struct StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
struct CertStackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); } };
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Never destroyed: a service may exit while a connection's thread still checks a peer.
std::mutex& anchor_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& anchor_path() {
  static auto* path = new std::string;
  return *path;
}

SignatureCheck refuse(std::string reason) {
  ERR_clear_error();
  SignatureCheck out;
  out.reason = std::move(reason);
  return out;
}

std::unique_ptr<X509_STORE, StoreFree> load_anchor(const std::string& anchor_path) {
  if (anchor_path.empty()) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(anchor_path.c_str(), "r"));
  if (!bio) return nullptr;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return nullptr;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    if (!ok) return nullptr;
    ++count;
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (count == 0) return nullptr;
  // Chains are checked for CA rights and validity; the leaf's use is checked below as code
  // signing rather than the S/MIME use CMS assumes.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

std::optional<std::string> subject_ou(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return std::nullopt;
  const int at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  if (at < 0) return std::string();
  // Two OUs would leave the team ambiguous.
  if (X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, at) >= 0) return std::nullopt;
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

void set_trust_anchor_path(std::string path) {
  std::lock_guard<std::mutex> lock(anchor_mu());
  anchor_path() = std::move(path);
}

std::string trust_anchor_path() {
  std::lock_guard<std::mutex> lock(anchor_mu());
  return anchor_path();
}

SignatureCheck verify_signature(int file_fd, const std::string& signature_path, const std::string& anchor_path) {
  std::unique_ptr<X509_STORE, StoreFree> store = load_anchor(anchor_path);
  if (!store) return refuse("no usable trust anchor");

  Fd sig(::open(signature_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (sig.fd < 0 || ::fstat(sig.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("no signature");
  if (st.st_size <= 0 || st.st_size > kMaxSignatureFile) return refuse("signature size");
  std::vector<unsigned char> der(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < der.size()) {
    ssize_t n = ::read(sig.fd, der.data() + have, der.size() - have);
    if (n <= 0) return refuse("signature unreadable");
    have += static_cast<size_t>(n);
  }
  const unsigned char* p = der.data();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || p != der.data() + der.size()) return refuse("signature does not parse");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
    return refuse("not a detached signature");
  }
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) return refuse("not exactly one signer");

  if (::lseek(file_fd, 0, SEEK_SET) != 0) return refuse("file unreadable");
  std::unique_ptr<BIO, BioFree> content(BIO_new_fd(file_fd, BIO_NOCLOSE));
  if (!content) return refuse("out of memory");
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    return refuse("signature does not verify");
  }
  std::unique_ptr<STACK_OF(X509), CertStackFree> signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return refuse("no signer");
  X509* leaf = sk_X509_value(signers.get(), 0);
  // A certificate that names its uses must name code signing.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    return refuse("signer may not sign code");
  }
  std::optional<std::string> team = subject_ou(leaf);
  if (!team) return refuse("signer's team is ambiguous");
  ERR_clear_error();
  SignatureCheck out;
  out.valid = true;
  out.team = std::move(*team);
  return out;
}

SignatureCheck verify_file(const std::string& path, const std::string& anchor_path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return refuse("file unreadable");
  return verify_signature(fd.fd, path + std::string(kSignatureSuffix), anchor_path);
}

std::optional<Code> code_copy_self() {
  Code code;
  code.pid = ::getpid();
  return code;
}

std::optional<StaticCode> code_copy_static_code(const Code& code) {
  if (code.pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(code.pid) + "/exe";
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  StaticCode out;
  out.path.assign(buf, static_cast<size_t>(n));
  return out;
}

std::optional<Value> code_copy_signing_information(const StaticCode& code) {
  Fd fd(::open(code.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  Value info = Value::dictionary();
  SignatureCheck check = verify_signature(fd.fd, code.path + std::string(kSignatureSuffix), trust_anchor_path());
  if (check.valid && !check.team.empty()) info.set_string(kCodeInfoTeamIdentifier, check.team);
  return info;
}

std::optional<std::string> parse_team_requirement(std::string_view requirement) {
  if (requirement.substr(0, kTeamRequirementPrefix.size()) != kTeamRequirementPrefix) return std::nullopt;
  std::string_view rest = requirement.substr(kTeamRequirementPrefix.size());
  if (rest.size() < 3 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
  std::string_view team = rest.substr(1, rest.size() - 2);
  if (team.find('"') != std::string_view::npos || team.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(team);
}

int check_peer_requirement(const PeerCredentials& peer, std::string_view requirement, const std::string& anchor_path) {
  std::optional<std::string> team = parse_team_requirement(requirement);
  if (!team) return 1;
  if (peer.pid <= 0) return 2;
  // Everything about the peer is read through one handle on its /proc folder.
  Fd proc(::open(("/proc/" + std::to_string(peer.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.fd < 0) return 2;
  Fd exe(::openat(proc.fd, "exe", O_RDONLY | O_CLOEXEC));
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(proc.fd, "exe", buf, sizeof(buf) - 1);
  if (exe.fd < 0 || n <= 0) return 2;
  std::string path(buf, static_cast<size_t>(n));
  SignatureCheck check = verify_signature(exe.fd, path + std::string(kSignatureSuffix), anchor_path);
  if (!check.valid || check.team != *team) return 3;
  // The pid must still be the process that connected: had it ended, the number could since
  // name another process, and what was just read would be that one's.
  if (peer.pidfd < 0) return 4;
  pollfd pfd{peer.pidfd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) != 0) return 4;  // readable: the process has exited
  return 0;
}

}  // namespace tkrtc_platform
