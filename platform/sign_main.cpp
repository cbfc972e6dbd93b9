// tkrtc-sign: signs programs and makes the certificates to sign them with.
//   tkrtc-sign sign <file> <cert.pem> <key.pem> [chain.pem]      writes <file>.sig
//   tkrtc-sign verify <file> <anchor.pem>                         prints the team
//   tkrtc-sign make-anchor <common name> <cert.pem> <key.pem>
//   tkrtc-sign make-team <ca.pem> <ca.key> <team> <common name> <cert.pem> <key.pem>
#include <cstdio>
#include <string>

#include "platform/codesign.h"
#include "platform/signing.h"
#include "tkrtc_usage.h"

namespace {

constexpr const char* kProgram = "tkrtc-sign";
constexpr const char* kUsage =
    "usage: tkrtc-sign sign <file> <cert.pem> <key.pem> [chain.pem]\n"
    "       tkrtc-sign verify <file> <anchor.pem>\n"
    "       tkrtc-sign make-anchor <common name> <cert.pem> <key.pem>\n"
    "       tkrtc-sign make-team <ca.pem> <ca.key> <team> <common name> <cert.pem> <key.pem>\n"
    "  sign writes the detached signature <file>.sig; verify prints the signing team when the\n"
    "  signature is valid under the anchor; make-anchor and make-team make a certificate\n"
    "  authority and a team's code-signing certificate under it.\n";

// Does not return, so each branch of main can check argc in one line and go on knowing its
// arguments are there.
[[noreturn]] void wrong_arguments(const std::string& command) {
  tkrtc_usage_error(kProgram, ("wrong number of arguments for " + command).c_str(), kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  namespace s = tkrtc_platform::signing;
  if (argc < 2) tkrtc_usage_error(kProgram, "no command given", kUsage);
  const std::string cmd = argv[1];
  // Tested before the dispatch, so a help word is never reported as an unknown command or option.
  if (tkrtc_is_help(argv[1])) tkrtc_usage_help(kUsage);
  std::string error;
  bool ok = false;
  if (cmd == "sign") {
    // argc counts the program name and the command too: three operands make 5, and an optional
    // chain makes 6. Without a chain an empty path is passed on.
    if (argc != 5 && argc != 6) wrong_arguments(cmd);
    ok = s::sign_file(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "", &error);
  } else if (cmd == "verify") {
    if (argc != 4) wrong_arguments(cmd);
    // Passing the anchor as a path selects the overload that loads it for this one check, without
    // requiring that only its owner can write to it.
    tkrtc_platform::SignatureCheck check = tkrtc_platform::verify_file(argv[2], argv[3]);
    if (!check.valid) {
      std::fprintf(stderr, "tkrtc-sign: %s\n", check.reason.c_str());
      return 1;
    }
    // A valid signer whose certificate has no organizational unit has an empty team, so this
    // prints a blank line and still exits with 0.
    std::printf("%s\n", check.team.c_str());
    return 0;
  } else if (cmd == "make-anchor") {
    if (argc != 5) wrong_arguments(cmd);
    ok = s::make_anchor(argv[2], argv[3], argv[4], &error);
  } else if (cmd == "make-team") {
    if (argc != 8) wrong_arguments(cmd);
    ok = s::make_team_certificate(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], &error);
  } else if (cmd[0] == '-') {
    tkrtc_unknown_option(kProgram, argv[1], kUsage);
  } else {
    tkrtc_usage_error(kProgram, ("unknown command " + cmd).c_str(), kUsage);
  }
  // Shared ending of the commands that write files; verify has already returned with its own
  // status.
  if (!ok) {
    std::fprintf(stderr, "tkrtc-sign: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
