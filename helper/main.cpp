// TavikWebRTCHelper: the service program the application drives over IPC.
#include "connection.h"
#include "platform/codesign.h"
#include "platform/ipc.h"

#ifndef TKRTC_HELPER_TRUST_ANCHOR
#error "TKRTC_HELPER_TRUST_ANCHOR must name the trust anchor the helper verifies signatures against"
#endif

#ifndef TKRTC_HELPER_LOG_STDERR
#define TKRTC_HELPER_LOG_STDERR 0
#endif

int main() {
  WebRTCHelper::helperLogMirrorsStderr = TKRTC_HELPER_LOG_STDERR != 0;
  tkrtc_platform::set_trust_anchor_path(TKRTC_HELPER_TRUST_ANCHOR);
  WebRTCHelper::launchUptime = WebRTCHelper::processHooks().uptime();
  tkrtc_platform::service_main(WebRTCHelper::kHelperIdentifier, WebRTCHelper::connectionHandler);
}
