// Media send path shared with the rest of the library: the reset of the send state that a
// peer-connection teardown performs, and a seam through which tests see what is sent.
#ifndef TKRTC_MEDIA_SEND_H
#define TKRTC_MEDIA_SEND_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavik_webrtc.h"

namespace tkrtc_internal {

// Forgets the pending PCM, the host-audio clock and the resamplers' rates, and restarts the
// microphone's RTP timestamps at 0, so that a new peer connection starts afresh. Takes
// audio_mutex and mic_mutex in turn.
void reset_send_state(tkrtc_session *s);

// Test seam: when set, every encoded audio or microphone frame that the PCM pipeline would
// hand to the WebRTC stack (set the RTP timestamp, send the packet) goes to this function
// instead, and its result is taken as the stack's. Never set in production.
using TrackSendHook = int (*)(int track, uint32_t rtp_timestamp, const uint8_t *packet, size_t size);
extern std::atomic<TrackSendHook> g_track_send_hook;

} // namespace tkrtc_internal

#endif // TKRTC_MEDIA_SEND_H
