// TavikWebRTCHelper: the service program the application drives over IPC.
#include <cstdio>
#include <string>

#include "connection.h"
#include "memory_policy.h"
#include "platform/codesign.h"
#include "platform/ipc.h"

#ifndef TKRTC_HELPER_TRUST_ANCHOR
#error "TKRTC_HELPER_TRUST_ANCHOR must name the trust anchor the helper verifies signatures against"
#endif

#ifndef TKRTC_HELPER_LOG_STDERR
#define TKRTC_HELPER_LOG_STDERR 0
#endif

namespace {

// A line the person starting the helper needs to read: the log, and standard error too
// unless the log already goes there.
void report(std::string_view line) {
  WebRTCHelper::helperLog().error(line);
  if (!WebRTCHelper::helperLogMirrorsStderr) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

}  // namespace

int main() {
  WebRTCHelper::helperLogMirrorsStderr = TKRTC_HELPER_LOG_STDERR != 0;
  WebRTCHelper::useHeapForFrameBuffers();
  WebRTCHelper::launchUptime = WebRTCHelper::processHooks().uptime();
#ifdef TKRTC_HELPER_MINIMUM_RUN_SECONDS
  WebRTCHelper::minimumRunSeconds = TKRTC_HELPER_MINIMUM_RUN_SECONDS;
#endif
  // The anchor and the helper's own team are read once, now: a later change to the anchor
  // file trusts nothing new, and no connection waits for the helper to hash itself.
  std::string error;
  if (!tkrtc_platform::load_trust_anchor(TKRTC_HELPER_TRUST_ANCHOR, &error)) {
    report(std::string(WebRTCHelper::kRefusedAnchorPrefix) + error);
  }
  WebRTCHelper::peerRequirement();
  tkrtc_platform::service_main(WebRTCHelper::kHelperIdentifier, WebRTCHelper::connectionHandler, report);
}
