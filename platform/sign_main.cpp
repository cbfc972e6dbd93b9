// tkrtc-sign: signs programs and makes the certificates to sign them with.
//   tkrtc-sign sign <file> <cert.pem> <key.pem> [chain.pem]      writes <file>.sig
//   tkrtc-sign verify <file> <anchor.pem>                         prints the team
//   tkrtc-sign make-anchor <common name> <cert.pem> <key.pem>
//   tkrtc-sign make-team <ca.pem> <ca.key> <team> <common name> <cert.pem> <key.pem>
#include <cstdio>
#include <string>

#include "platform/codesign.h"
#include "platform/signing.h"

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: tkrtc-sign sign <file> <cert.pem> <key.pem> [chain.pem]\n"
               "       tkrtc-sign verify <file> <anchor.pem>\n"
               "       tkrtc-sign make-anchor <common name> <cert.pem> <key.pem>\n"
               "       tkrtc-sign make-team <ca.pem> <ca.key> <team> <common name> <cert.pem> <key.pem>\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  namespace s = tkrtc_platform::signing;
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  std::string error;
  bool ok = false;
  if (cmd == "sign" && (argc == 5 || argc == 6)) {
    ok = s::sign_file(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "", &error);
  } else if (cmd == "verify" && argc == 4) {
    tkrtc_platform::SignatureCheck check = tkrtc_platform::verify_file(argv[2], argv[3]);
    if (!check.valid) {
      std::fprintf(stderr, "tkrtc-sign: %s\n", check.reason.c_str());
      return 1;
    }
    std::printf("%s\n", check.team.c_str());
    return 0;
  } else if (cmd == "make-anchor" && argc == 5) {
    ok = s::make_anchor(argv[2], argv[3], argv[4], &error);
  } else if (cmd == "make-team" && argc == 8) {
    ok = s::make_team_certificate(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], &error);
  } else {
    return usage();
  }
  if (!ok) {
    std::fprintf(stderr, "tkrtc-sign: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
