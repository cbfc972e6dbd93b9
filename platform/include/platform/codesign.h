// Code signing of executables. A signature is a detached CMS (PKCS#7) SignedData in DER,
// stored next to the executable as "<path>.sig", over the executable's exact bytes. It is
// valid when it verifies against the platform trust anchor (a PEM file of one or more CA
// certificates) and its single signer's certificate allows code signing; the signing team is
// that leaf certificate's subject OU.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc.h"
#include "platform/value.h"

typedef struct x509_store_st X509_STORE;

namespace tkrtc_platform {

inline constexpr std::string_view kSignatureSuffix = ".sig";
// The key of the team identifier in the signing information dictionary.
inline constexpr std::string_view kCodeInfoTeamIdentifier = "teamid";
// The fixed part of the only requirement form the platform understands; the quoted team
// identifier follows it.
inline constexpr std::string_view kTeamRequirementPrefix = "anchor apple generic and certificate leaf[subject.OU] = ";

// The CA certificates signatures are verified against, read once.
class TrustAnchor {
 public:
  // Reads a PEM file of CA certificates. With guarded, the file and the folder that holds it
  // must be writable by nobody but their owner (no group or other write permission), since
  // whoever may write them decides what is trusted. Nothing when the file cannot be used;
  // error then says why.
  static std::shared_ptr<const TrustAnchor> load(const std::string& path, bool guarded, std::string* error);
  ~TrustAnchor();
  TrustAnchor(const TrustAnchor&) = delete;
  TrustAnchor& operator=(const TrustAnchor&) = delete;

  X509_STORE* store() const { return store_; }

 private:
  explicit TrustAnchor(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};

// The trust anchor of this process: a build setting of the program, read once at start
// (guarded). Nothing verifies while none is loaded. False, with the reason, when the file
// is refused; the process then has no anchor.
bool load_trust_anchor(const std::string& path, std::string* error);
std::shared_ptr<const TrustAnchor> trust_anchor();

// What kind of fault made a signature unusable, as far as the one who reads the refusal can act
// on it: sign the file, sign it under the right anchor, sign it again after a change.
enum class SignatureFault {
  none,
  no_anchor,     // nothing to verify against
  missing,       // no signature file
  unreadable,    // the file or its signature could not be read
  malformed,     // not a signature of the one understood form
  untrusted,     // a signature over these very bytes, by a certificate outside the anchor
  changed,       // the bytes are not the ones that were signed
  not_for_code,  // the signer's certificate may not sign code
};

struct SignatureCheck {
  bool valid = false;
  std::string team;    // the leaf's subject OU; empty when it has none
  std::string reason;  // why the signature was refused
  SignatureFault fault = SignatureFault::none;
};

// Verifies the signature file against the bytes readable from file_fd (read from offset 0).
SignatureCheck verify_signature(int file_fd, const std::string& signature_path, const TrustAnchor* anchor);
// Verifies "<path>.sig" over the file at path.
SignatureCheck verify_file(const std::string& path, const TrustAnchor* anchor);
// The same, reading the anchor from anchor_path for this one check (unguarded: for tools).
SignatureCheck verify_file(const std::string& path, const std::string& anchor_path);

// The running program and its file on disk.
struct Code {
  pid_t pid = -1;
};
struct StaticCode {
  std::string path;  // the executable, as the kernel names it
};
std::optional<Code> code_copy_self();
std::optional<StaticCode> code_copy_static_code(const Code& code);
// A dictionary holding kCodeInfoTeamIdentifier (string) when the static code's signature is
// valid under the process's trust anchor and its leaf has an OU; an empty dictionary when the
// code is unsigned or its signature does not verify; nothing when the file cannot be read.
std::optional<Value> code_copy_signing_information(const StaticCode& code);

// The team named by a requirement of the one understood form, or nothing.
std::optional<std::string> parse_team_requirement(std::string_view requirement);

// Why a peer did not meet a requirement: what a refusal reports beside the peer's pid and
// executable.
enum class PeerRefusal {
  none,
  bad_requirement,  // the requirement is not of the one understood form
  unreadable,       // the peer's process or executable cannot be read
  no_anchor,        // there is no trust anchor to verify against
  not_signed,       // its executable has no signature
  untrusted,        // signed under a certificate the anchor does not lead to
  changed,          // its executable differs from what was signed
  bad_signature,    // the signature is not usable for another reason (detail says which)
  other_team,       // validly signed, but by another team (detail: that team)
  traced,           // a tracer is attached (detail: its pid)
  injected,         // its environment makes the loader bring in a library (detail: the variable)
  foreign_code,     // it runs code that is neither its own, a system library nor the team's
  ended,            // it ended while it was checked
};

struct PeerCheck {
  PeerRefusal refusal = PeerRefusal::none;
  std::string detail;      // the specifics (a team, a pid, a path); may be empty
  std::string executable;  // the executable that was checked, as the kernel names it; may be empty
};

// The refusal in a few words ("not signed", "signed by another team" ...); one fixed text per
// kind, so that refusals of one kind can be counted together.
std::string_view peer_refusal_text(PeerRefusal refusal);

// The executable the kernel runs for the peer, or nothing when it cannot be read.
std::optional<std::string> peer_executable(const PeerCredentials& peer);

// 0 when the peer process meets the requirement under the anchor:
// - the executable the kernel runs for it (/proc/<pid>/exe, read through one open descriptor
//   so that what is hashed is what runs) carries a valid signature of the team;
// - no tracer is attached to it;
// - its environment names no library to preload or audit (LD_PRELOAD, LD_AUDIT);
// - every executable mapping is its own executable, a system library (a file under /usr/lib,
//   /lib, /usr/lib64 or /lib64 that root owns and only root may change, down to the root
//   folder) or a file signed by the same team; no anonymous or deleted code;
// - it is still the same live process afterwards.
// Non-zero otherwise, with why filled in when given; the remaining risks are in
// platform/README.md.
int check_peer_requirement(const PeerCredentials& peer, std::string_view requirement, const TrustAnchor* anchor,
                           PeerCheck* why = nullptr);
// The convenience form for tools and tests: reads the anchor from anchor_path for this check.
int check_peer_requirement(const PeerCredentials& peer, std::string_view requirement, const std::string& anchor_path,
                           PeerCheck* why = nullptr);

// What is checked again for every message of a bound connection: the peer is still alive
// (so its pid is still its own) and no tracer has attached since.
bool peer_still_admissible(const PeerCredentials& peer);

}  // namespace tkrtc_platform
