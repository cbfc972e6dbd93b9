/*
 * Defines the stack's C functions the media paths call, answering from g_stack's result fields and
 * logging calls in its lists, without a lock, so calls must not overlap.
 */
#include "fake_stack.h"

#include <rtc/rtc.h>

#include "nack_requester/nack_chain.h"
#include "session.h"

FakeStack g_stack;

extern "C" {

int rtcSetTrackRtpTimestamp(int id, uint32_t timestamp) {
  if (g_stack.timestampResult < 0)
    return g_stack.timestampResult;
  g_stack.rtp[id] = timestamp;
  return 0;
}

int rtcSendMessage(int id, const char *data, int size) {
  // A failed send is not logged and skips afterSend.
  if (g_stack.sendResult < 0)
    return g_stack.sendResult;
  auto *b = reinterpret_cast<const uint8_t *>(data);
  // Checks before indexing, so an id without a timestamp logs 0 and gains no entry in rtp.
  g_stack.sent.push_back({id, g_stack.rtp.count(id) ? g_stack.rtp[id] : 0u, std::vector<uint8_t>(b, b + size)});
  // Runs once the message is logged, so the hook can change sendResult for the next send.
  if (g_stack.afterSend)
    g_stack.afterSend();
  return 0;
}

bool rtcIsOpen(int) { return g_stack.channelOpen; }

int rtcRequestKeyframe(int tr) {
  g_stack.keyframeRequests.push_back(tr);
  return g_stack.requestResult;
}

int rtcRequestBitrate(int tr, unsigned int bitrate) {
  g_stack.bitrateRequests.emplace_back(tr, bitrate);
  return g_stack.requestResult;
}

int rtcIsFrameHeldForResend(int tr, uint32_t rtpTimestamp) {
  g_stack.heldQueries.emplace_back(tr, rtpTimestamp);
  return rtpTimestamp == g_stack.heldTimestamp ? g_stack.heldResult : 0;
}

} // extern "C"

// The session record owns its signaling transport through this deleter; the tests never create one.
void SignalingTransportDeleter::operator()(SignalingTransport *) const noexcept {}
