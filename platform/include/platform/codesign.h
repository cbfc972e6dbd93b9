// Code signing of executables. A signature is a detached CMS (PKCS#7) SignedData in DER,
// stored next to the executable as "<path>.sig", over the executable's exact bytes. It is
// valid when it verifies against the platform trust anchor (a PEM file of one or more CA
// certificates) and its single signer's certificate allows code signing; the signing team is
// that leaf certificate's subject OU.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc.h"
#include "platform/value.h"

namespace tkrtc_platform {

inline constexpr std::string_view kSignatureSuffix = ".sig";
// The key of the team identifier in the signing information dictionary.
inline constexpr std::string_view kCodeInfoTeamIdentifier = "teamid";
// The fixed part of the only requirement form the platform understands; the quoted team
// identifier follows it.
inline constexpr std::string_view kTeamRequirementPrefix =
    "anchor apple generic and certificate leaf[subject.OU] = ";

// The trust anchor file of this process: a build setting of the program, set once at start.
// Nothing verifies while it is unset.
void set_trust_anchor_path(std::string path);
std::string trust_anchor_path();

struct SignatureCheck {
  bool valid = false;
  std::string team;    // the leaf's subject OU; empty when it has none
  std::string reason;  // why the signature was refused
};

// Verifies the signature file against the bytes readable from file_fd (read from offset 0).
SignatureCheck verify_signature(int file_fd, const std::string& signature_path,
                                const std::string& anchor_path);
// Verifies "<path>.sig" over the file at path.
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
// valid under the trust anchor and its leaf has an OU; an empty dictionary when the code is
// unsigned or its signature does not verify; nothing when the file cannot be read.
std::optional<Value> code_copy_signing_information(const StaticCode& code);

// The team named by a requirement of the one understood form, or nothing.
std::optional<std::string> parse_team_requirement(std::string_view requirement);

// 0 when the executable of the peer process meets the requirement under the anchor.
// The executable is the one the kernel runs for the peer (/proc/<pid>/exe), read through one
// open descriptor so that what is hashed is what runs; the peer must still be the same live
// process after the check. The remaining risks are in platform/README.md.
int check_peer_requirement(const PeerCredentials& peer, std::string_view requirement,
                           const std::string& anchor_path);

}  // namespace tkrtc_platform
