// Media send path shared with the rest of the library: the reset of the send state that a
// peer-connection teardown performs.
#ifndef TKRTC_MEDIA_SEND_H
#define TKRTC_MEDIA_SEND_H

#include "tavik_webrtc.h"

namespace tkrtc_internal {

// Forgets the pending PCM, the host-audio clock and the resamplers' rates, and restarts the
// microphone's RTP timestamps at 0, so that a new peer connection starts afresh. Takes
// each stream's mutex in turn.
void reset_send_state(tkrtc_session *s);

}  // namespace tkrtc_internal

#endif  // TKRTC_MEDIA_SEND_H
