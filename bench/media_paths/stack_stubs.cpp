// The stack's calls the library's send path makes, as stand-ins that do nothing, so that a
// benchmark measures the library's own work and no network.
#include "session.h"

#include <rtc/rtc.h>

#include <cstdint>

extern "C" {
int rtcSetTrackRtpTimestamp(int, uint32_t) { return 0; }
int rtcSendMessage(int, const char *, int) { return 0; }
bool rtcIsOpen(int) { return true; }
int rtcGetRemoteMaxMessageSize(int) { return 262144; }
int rtcRequestKeyframe(int) { return 0; }
int rtcRequestBitrate(int, unsigned int) { return 0; }
}
void SignalingTransportDeleter::operator()(SignalingTransport *) const noexcept {}
