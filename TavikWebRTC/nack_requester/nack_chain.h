// Chaining a NackRequester onto a received track and asking it about a frame, in the manner of
// the WebRTC stack's flat functions: integer track ids, results 0 / -1 (no such track) / -2
// (any other failure), exceptions turned into results and logged at error severity. Internal
// to libTavikWebRTC (not exported).
#ifndef TKRTC_NACK_CHAIN_H
#define TKRTC_NACK_CHAIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Appends a NackRequester(holdMs, nackIntervalMs, maxNacks) to the track's handler chain (or
// makes it the chain). 0 attached, -1 unknown track, -2 other failure.
int rtcChainRtcpNackRequester(int tr, unsigned int holdMs, unsigned int nackIntervalMs, int maxNacks);

// 1 when the first NackRequester of the track's chain logged the frame with this RTP timestamp
// as held, 0 when not or when the chain has none, -1 unknown track, -2 other failure.
int rtcIsFrameHeldForResend(int tr, uint32_t rtpTimestamp);

#ifdef __cplusplus
}
#endif

#endif  // TKRTC_NACK_CHAIN_H
