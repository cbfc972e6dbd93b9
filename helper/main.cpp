// TavikWebRTCHelper: the service program the application drives over IPC.
#include <cstdio>
#include <string>
#include <string_view>

#include "connection.h"
#include "memory_policy.h"
#include "platform/codesign.h"
#include "platform/ipc.h"
#include "tkrtc_usage.h"

#ifndef TKRTC_HELPER_TRUST_ANCHOR
#error "TKRTC_HELPER_TRUST_ANCHOR must name the trust anchor the helper verifies signatures against"
#endif

#ifndef TKRTC_HELPER_LOG_STDERR
#define TKRTC_HELPER_LOG_STDERR 0
#endif

namespace {

constexpr const char* kUsage =
    "usage: TavikWebRTCHelper [--log-stderr]\n"
    "  The helper service: serves applications signed by its own team on the socket\n"
    "  $XDG_RUNTIME_DIR/tkrtc/com.tavik.TavikWebRTCHelper.sock (or one handed over by a\n"
    "  service manager) and exits once its last application leaves, 11 s or more after start.\n"
    "  On standard error it says where it listens and when it exits; a refused application is\n"
    "  logged with its pid, its executable and the check it failed.\n"
    "  --log-stderr  write the log lines to standard error as well as to syslog (they go there\n"
    "                anyway when this machine has no syslog socket, /dev/log)\n"
    "  --help        this text\n";

// A line the person starting the helper needs to read: the log, and standard error too
// unless the log already goes there.
void report(std::string_view line) {
  WebRTCHelper::helperLog().error(line);
  if (!WebRTCHelper::helperLog().writes_stderr()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

// What the person who started the helper wants to know of its life (where it listens, that it
// exits): standard error only, since the log holds the helper's refusals and failures.
void notice(std::string_view line) {
  std::fprintf(stderr, "TavikWebRTCHelper: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

int main(int argc, char** argv) {
  WebRTCHelper::helperLogMirrorsStderr = TKRTC_HELPER_LOG_STDERR != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--log-stderr") {
      WebRTCHelper::helperLogMirrorsStderr = true;
    } else if (tkrtc_is_help(argv[i])) {
      tkrtc_usage_help(kUsage);
    } else {
      tkrtc_unknown_option("TavikWebRTCHelper", argv[i], kUsage);
    }
  }
  WebRTCHelper::useHeapForFrameBuffers();
  WebRTCHelper::launchUptime = WebRTCHelper::processHooks().uptime();
#ifdef TKRTC_HELPER_MINIMUM_RUN_SECONDS
  WebRTCHelper::minimumRunSeconds = TKRTC_HELPER_MINIMUM_RUN_SECONDS;
#endif
#ifdef TKRTC_HELPER_REFUSAL_SUMMARY_SECONDS
  WebRTCHelper::refusalSummarySeconds = TKRTC_HELPER_REFUSAL_SUMMARY_SECONDS;
#endif
  // The anchor and the helper's own team are read once, now: a later change to the anchor
  // file trusts nothing new, and no connection waits for the helper to hash itself.
  std::string error;
  if (!tkrtc_platform::load_trust_anchor(TKRTC_HELPER_TRUST_ANCHOR, &error)) {
    report(std::string(WebRTCHelper::kRefusedAnchorPrefix) + error);
  }
  WebRTCHelper::peerRequirement();
  tkrtc_platform::service_main(WebRTCHelper::kHelperIdentifier, WebRTCHelper::connectionHandler, report, notice);
}
