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
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "openssl_ptr.h"

namespace tkrtc_platform {
namespace {

// A signature is a few certificates and one signer; anything larger is not one of ours.
constexpr off_t kMaxSignatureFile = 1024 * 1024;
// An anchor is a handful of CA certificates.
constexpr off_t kMaxAnchorFile = 1024 * 1024;
// Larger than any environment the kernel lets a program start with.
constexpr size_t kMaxEnvironment = 4 * 1024 * 1024;
// A process's memory map; ordinary programs have a few hundred lines.
constexpr size_t kMaxMaps = 8 * 1024 * 1024;

// Where the system's own libraries live. A file there counts as the system's when root owns
// it and it and every folder above it can be changed by root alone.
constexpr const char* kSystemLibraryFolders[] = {"/usr/lib/", "/lib/", "/usr/lib64/", "/lib64/"};
// Environment entries that make the dynamic loader bring in code the program did not ask for.
constexpr const char* kInjectingVariables[] = {"LD_PRELOAD=", "LD_AUDIT="};
// Code mappings of the kernel's own, present in every process.
constexpr const char* kKernelCode[] = {"[vdso]", "[vsyscall]", "[uprobes]"};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Never destroyed: threads still checking peers may outlive static destruction.
std::mutex& anchor_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const TrustAnchor>& process_anchor() {
  static auto* anchor = new std::shared_ptr<const TrustAnchor>;
  return *anchor;
}

SignatureCheck refuse(SignatureFault fault, std::string reason) {
  ERR_clear_error();
  SignatureCheck out;
  out.reason = std::move(reason);
  out.fault = fault;
  return out;
}

bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// Reads at most max bytes of an open file; nothing when it is longer or unreadable.
std::optional<std::string> read_all(int fd, size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> read_at(int dirfd, const char* name, size_t max) {
  Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  return read_all(fd.fd, max);
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Nobody but the owner may write it.
bool owner_alone_writes(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool guarded_folder(const std::string& folder, std::string* error) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(error, folder + ": not a folder");
  if (!owner_alone_writes(st)) return fail(error, folder + ": writable by others than its owner");
  return true;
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

// The pid of the process tracing the peer (0 for none), from its status file.
std::optional<long> tracer_of(int procfd) {
  std::optional<std::string> status = read_at(procfd, "status", 64 * 1024);
  if (!status) return std::nullopt;
  const std::string key = "\nTracerPid:";
  const size_t at = status->find(key);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(status->c_str() + at + key.size(), &end, 10);
  if (end == status->c_str() + at + key.size()) return std::nullopt;
  return pid;
}

// The name of the first variable of the peer's environment that asks the loader to bring in
// other code; empty when there is none.
std::optional<std::string> environment_injects(int procfd) {
  std::optional<std::string> env = read_at(procfd, "environ", kMaxEnvironment);
  if (!env) return std::nullopt;
  size_t pos = 0;
  while (pos < env->size()) {
    size_t end = env->find('\0', pos);
    if (end == std::string::npos) end = env->size();
    const std::string_view entry(env->data() + pos, end - pos);
    for (const char* name : kInjectingVariables) {
      const std::string_view prefix(name);
      if (entry.size() > prefix.size() && entry.substr(0, prefix.size()) == prefix) {
        return std::string(prefix.substr(0, prefix.size() - 1));
      }
    }
    pos = end + 1;
  }
  return std::string();
}

bool is_system_library(const std::string& path, const struct stat& st) {
  bool listed = false;
  for (const char* folder : kSystemLibraryFolders) {
    if (path.rfind(folder, 0) == 0) listed = true;
  }
  if (!listed || path.find("/../") != std::string::npos || path.find("/./") != std::string::npos) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || !owner_alone_writes(st)) return false;
  for (std::string folder = folder_of(path);; folder = folder_of(folder)) {
    struct stat fst {};
    if (::lstat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode) || fst.st_uid != 0 || !owner_alone_writes(fst)) {
      return false;
    }
    if (folder == "/") return true;
  }
}

// What foreign_code finds when it cannot read the map at all.
constexpr std::string_view kMapsUnreadable = "memory map unreadable";

// Every executable mapping of the peer is its own executable, the kernel's, a system library
// or a file signed by the team. Empty when so; otherwise what was found (kMapsUnreadable when
// the map could not be read).
std::string foreign_code(int procfd, const struct stat& exe, const std::string& team, const TrustAnchor* anchor) {
  std::optional<std::string> maps = read_at(procfd, "maps", kMaxMaps);
  if (!maps) return std::string(kMapsUnreadable);
  std::map<std::pair<dev_t, ino_t>, bool> judged;  // a library maps several times
  size_t pos = 0;
  while (pos < maps->size()) {
    size_t end = maps->find('\n', pos);
    if (end == std::string::npos) end = maps->size();
    const std::string line = maps->substr(pos, end - pos);
    pos = end + 1;
    char perms[5] = {0};
    unsigned int major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%*x-%*x %4s %*x %x:%x %llu %n", perms, &major_no, &minor_no, &inode, &path_at) < 4) {
      return std::string(kMapsUnreadable);
    }
    if (perms[2] != 'x') continue;
    const std::string path = path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : std::string();
    if (inode == 0) {
      bool kernel = false;
      for (const char* name : kKernelCode) kernel = kernel || path == name;
      if (!kernel) return "anonymous code";
      continue;
    }
    const dev_t dev = makedev(major_no, minor_no);
    if (dev == exe.st_dev && inode == exe.st_ino) continue;
    auto seen = judged.find({dev, static_cast<ino_t>(inode)});
    if (seen != judged.end()) {
      if (!seen->second) return path;
      continue;
    }
    bool ok = false;
    // The file at the path must be the one mapped: a replaced or deleted file proves nothing.
    Fd fd(path.empty() || path[0] != '/' ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && st.st_dev == dev && st.st_ino == inode) {
      ok = is_system_library(path, st);
      if (!ok) {
        SignatureCheck check = verify_signature(fd.fd, path + std::string(kSignatureSuffix), anchor);
        ok = check.valid && check.team == team;
      }
    }
    judged[{dev, static_cast<ino_t>(inode)}] = ok;
    if (!ok) return path;
  }
  return std::string();
}

bool alive(const PeerCredentials& peer) {
  if (peer.pidfd < 0) return false;
  pollfd pfd{peer.pidfd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 0;  // readable: the process has exited
}

// A signature that did not verify either covers other bytes or comes from a certificate the
// anchor does not lead to. Checking the bytes alone, without the certificate chain, tells the
// two apart; it runs only after the full check has refused, so it decides nothing but the
// words of the refusal.
SignatureFault unverified_fault(CMS_ContentInfo* cms, int file_fd) {
  ERR_clear_error();
  if (::lseek(file_fd, 0, SEEK_SET) != 0) return SignatureFault::unreadable;
  BioPtr content(BIO_new_fd(file_fd, BIO_NOCLOSE));
  if (!content) return SignatureFault::unreadable;
  const bool bytes_match =
      CMS_verify(cms, nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  return bytes_match ? SignatureFault::untrusted : SignatureFault::changed;
}

// Fills in why, when it was asked for, and gives the result code back.
int refuse_peer(PeerCheck* why, int code, PeerRefusal refusal, std::string detail = {}) {
  if (why != nullptr) {
    why->refusal = refusal;
    why->detail = std::move(detail);
  }
  return code;
}

PeerRefusal refusal_of(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::no_anchor:
      return PeerRefusal::no_anchor;
    case SignatureFault::missing:
      return PeerRefusal::not_signed;
    case SignatureFault::untrusted:
      return PeerRefusal::untrusted;
    case SignatureFault::changed:
      return PeerRefusal::changed;
    case SignatureFault::unreadable:
      return PeerRefusal::unreadable;
    case SignatureFault::none:
    case SignatureFault::malformed:
    case SignatureFault::not_for_code:
      break;
  }
  return PeerRefusal::bad_signature;
}

}  // namespace

TrustAnchor::~TrustAnchor() { X509_STORE_free(store_); }

std::shared_ptr<const TrustAnchor> TrustAnchor::load(const std::string& path, bool guarded, std::string* error) {
  if (path.empty()) {
    fail(error, "no trust anchor is set");
    return nullptr;
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
    fail(error, path + ": " + std::strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxAnchorFile) {
    fail(error, path + ": not a certificate file");
    return nullptr;
  }
  if (guarded) {
    if (!owner_alone_writes(st)) {
      fail(error, path + ": writable by others than its owner");
      return nullptr;
    }
    // Whoever may write the folder may put another file in its place: the folder of the name
    // given and, where that is a link, the folder of the file it leads to.
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) {
      fail(error, path + ": " + std::strerror(errno));
      return nullptr;
    }
    if (!guarded_folder(folder_of(path), error) || !guarded_folder(folder_of(real), error)) return nullptr;
  }
  std::optional<std::string> pem = read_all(fd.fd, static_cast<size_t>(kMaxAnchorFile));
  if (!pem) {
    fail(error, path + ": unreadable");
    return nullptr;
  }
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  CertStorePtr store(X509_STORE_new());
  if (!bio || !store) {
    fail(error, "out of memory");
    return nullptr;
  }
  int count = 0;
  while (CertPtr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    const int ok = X509_STORE_add_cert(store.get(), cert.get());
    if (!ok) {
      ERR_clear_error();
      fail(error, path + ": a certificate could not be added");
      return nullptr;
    }
    ++count;
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (count == 0) {
    fail(error, path + ": no certificate");
    return nullptr;
  }
  // Chains are checked for CA rights and validity; the leaf's use is checked below as code
  // signing rather than the S/MIME use CMS assumes.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return std::shared_ptr<const TrustAnchor>(new TrustAnchor(store.release()));
}

bool load_trust_anchor(const std::string& path, std::string* error) {
  std::shared_ptr<const TrustAnchor> anchor = TrustAnchor::load(path, true, error);
  std::lock_guard<std::mutex> lock(anchor_mu());
  process_anchor() = anchor;
  return anchor != nullptr;
}

std::shared_ptr<const TrustAnchor> trust_anchor() {
  std::lock_guard<std::mutex> lock(anchor_mu());
  return process_anchor();
}

SignatureCheck verify_signature(int file_fd, const std::string& signature_path, const TrustAnchor* anchor) {
  if (anchor == nullptr) return refuse(SignatureFault::no_anchor, "no usable trust anchor");

  Fd sig(::open(signature_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (sig.fd < 0 || ::fstat(sig.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(SignatureFault::missing, "no signature");
  }
  if (st.st_size <= 0 || st.st_size > kMaxSignatureFile) return refuse(SignatureFault::malformed, "signature size");
  std::vector<unsigned char> der(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < der.size()) {
    ssize_t n = ::read(sig.fd, der.data() + have, der.size() - have);
    if (n <= 0) return refuse(SignatureFault::unreadable, "signature unreadable");
    have += static_cast<size_t>(n);
  }
  const unsigned char* p = der.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || p != der.data() + der.size()) return refuse(SignatureFault::malformed, "signature does not parse");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
    return refuse(SignatureFault::malformed, "not a detached signature");
  }
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    return refuse(SignatureFault::malformed, "not exactly one signer");
  }

  if (::lseek(file_fd, 0, SEEK_SET) != 0) return refuse(SignatureFault::unreadable, "file unreadable");
  BioPtr content(BIO_new_fd(file_fd, BIO_NOCLOSE));
  if (!content) return refuse(SignatureFault::unreadable, "out of memory");
  if (CMS_verify(cms.get(), nullptr, anchor->store(), content.get(), nullptr, CMS_BINARY) != 1) {
    return refuse(unverified_fault(cms.get(), file_fd), "signature does not verify");
  }
  BorrowedCertsPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return refuse(SignatureFault::malformed, "no signer");
  X509* leaf = sk_X509_value(signers.get(), 0);
  // A certificate that names its uses must name code signing.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    return refuse(SignatureFault::not_for_code, "signer may not sign code");
  }
  std::optional<std::string> team = subject_ou(leaf);
  if (!team) return refuse(SignatureFault::malformed, "signer's team is ambiguous");
  ERR_clear_error();
  SignatureCheck out;
  out.valid = true;
  out.team = std::move(*team);
  return out;
}

SignatureCheck verify_file(const std::string& path, const TrustAnchor* anchor) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return refuse(SignatureFault::unreadable, "file unreadable");
  return verify_signature(fd.fd, path + std::string(kSignatureSuffix), anchor);
}

SignatureCheck verify_file(const std::string& path, const std::string& anchor_path) {
  std::string error;
  std::shared_ptr<const TrustAnchor> anchor = TrustAnchor::load(anchor_path, false, &error);
  if (!anchor) return refuse(SignatureFault::no_anchor, "no usable trust anchor: " + error);
  return verify_file(path, anchor.get());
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
  std::shared_ptr<const TrustAnchor> anchor = trust_anchor();
  SignatureCheck check = verify_signature(fd.fd, code.path + std::string(kSignatureSuffix), anchor.get());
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

std::string_view peer_refusal_text(PeerRefusal refusal) {
  switch (refusal) {
    case PeerRefusal::none:
      return "admitted";
    case PeerRefusal::bad_requirement:
      return "the requirement is not understood";
    case PeerRefusal::unreadable:
      return "its process or executable cannot be read";
    case PeerRefusal::no_anchor:
      return "no trust anchor to check its signature against";
    case PeerRefusal::not_signed:
      return "not signed";
    case PeerRefusal::untrusted:
      return "signed under a certificate the trust anchor does not lead to";
    case PeerRefusal::changed:
      return "bad signature: it does not match the executable";
    case PeerRefusal::bad_signature:
      return "bad signature";
    case PeerRefusal::other_team:
      return "signed by another team";
    case PeerRefusal::traced:
      return "traced by another process";
    case PeerRefusal::injected:
      return "started with a library to load into it";
    case PeerRefusal::foreign_code:
      return "runs code that is neither its own, a system library nor signed by its team";
    case PeerRefusal::ended:
      return "it ended while it was checked";
  }
  return "refused";
}

std::optional<std::string> peer_executable(const PeerCredentials& peer) {
  char buf[PATH_MAX];
  ssize_t n = -1;
  if (peer.procfd >= 0) {
    n = ::readlinkat(peer.procfd, "exe", buf, sizeof(buf) - 1);
  } else if (peer.pid > 0) {
    n = ::readlink(("/proc/" + std::to_string(peer.pid) + "/exe").c_str(), buf, sizeof(buf) - 1);
  }
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

int check_peer_requirement(const PeerCredentials& peer, std::string_view requirement, const TrustAnchor* anchor,
                           PeerCheck* why) {
  std::optional<std::string> team = parse_team_requirement(requirement);
  if (!team) return refuse_peer(why, 1, PeerRefusal::bad_requirement);
  if (peer.pid <= 0) return refuse_peer(why, 2, PeerRefusal::unreadable, "no process id");
  // Everything about the peer is read through one handle on its /proc folder.
  Fd own_proc(peer.procfd >= 0
                  ? -1
                  : ::open(("/proc/" + std::to_string(peer.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int proc = peer.procfd >= 0 ? peer.procfd : own_proc.fd;
  if (proc < 0) return refuse_peer(why, 2, PeerRefusal::unreadable, "its /proc folder cannot be opened");
  Fd exe(::openat(proc, "exe", O_RDONLY | O_CLOEXEC));
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(proc, "exe", buf, sizeof(buf) - 1);
  struct stat exe_st {};
  if (n > 0 && why != nullptr) why->executable.assign(buf, static_cast<size_t>(n));
  if (exe.fd < 0 || n <= 0 || ::fstat(exe.fd, &exe_st) != 0) {
    return refuse_peer(why, 2, PeerRefusal::unreadable, "its executable cannot be opened");
  }
  std::string path(buf, static_cast<size_t>(n));
  SignatureCheck check = verify_signature(exe.fd, path + std::string(kSignatureSuffix), anchor);
  if (!check.valid) {
    const PeerRefusal refusal = refusal_of(check.fault);
    return refuse_peer(why, 3, refusal, refusal == PeerRefusal::bad_signature ? check.reason : std::string());
  }
  if (check.team != *team) {
    return refuse_peer(why, 3, PeerRefusal::other_team, check.team.empty() ? "no team" : check.team);
  }
  // Signed code proves nothing when other code runs beside it: a tracer can change it at
  // will, and the loader runs whatever the environment or a foreign library brings in.
  std::optional<long> tracer = tracer_of(proc);
  if (!tracer) return refuse_peer(why, 5, PeerRefusal::unreadable, "its status cannot be read");
  if (*tracer != 0) return refuse_peer(why, 5, PeerRefusal::traced, "pid " + std::to_string(*tracer));
  std::optional<std::string> injects = environment_injects(proc);
  if (!injects) return refuse_peer(why, 6, PeerRefusal::unreadable, "its environment cannot be read");
  if (!injects->empty()) return refuse_peer(why, 6, PeerRefusal::injected, *injects);
  if (std::string foreign = foreign_code(proc, exe_st, *team, anchor); !foreign.empty()) {
    if (foreign == kMapsUnreadable) return refuse_peer(why, 7, PeerRefusal::unreadable, std::move(foreign));
    return refuse_peer(why, 7, PeerRefusal::foreign_code, std::move(foreign));
  }
  // The pid must still be the process that connected: had it ended, the number could since
  // name another process, and what was just read would be that one's.
  if (!alive(peer)) return refuse_peer(why, 4, PeerRefusal::ended);
  return refuse_peer(why, 0, PeerRefusal::none);
}

int check_peer_requirement(const PeerCredentials& peer, std::string_view requirement, const std::string& anchor_path,
                           PeerCheck* why) {
  std::shared_ptr<const TrustAnchor> anchor = TrustAnchor::load(anchor_path, false, nullptr);
  return check_peer_requirement(peer, requirement, anchor.get(), why);
}

bool peer_still_admissible(const PeerCredentials& peer) {
  if (!alive(peer) || peer.procfd < 0) return false;
  std::optional<long> tracer = tracer_of(peer.procfd);
  return tracer && *tracer == 0 && alive(peer);
}

}  // namespace tkrtc_platform
