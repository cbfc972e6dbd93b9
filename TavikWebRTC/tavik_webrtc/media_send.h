// Media send path shared with the rest of the library: the reset of the send state that a
// peer-connection teardown performs, and the check of an access unit's NAL units.
#ifndef TKRTC_MEDIA_SEND_H
#define TKRTC_MEDIA_SEND_H

#include <cstddef>
#include <cstdint>

#include "tavik_webrtc.h"

namespace tkrtc_internal {

// Whether an access unit holds a NAL unit the video packetizer would send: a three- or
// four-byte Annex B start code followed by at least one byte of a unit. Bytes before the first
// start code are skipped by the packetizer, and so are units that are empty or only zeros
// (padding); an access unit with none of the first kind would send nothing at all.
bool holds_nal_unit(const uint8_t *data, size_t size);

// Forgets the pending PCM, the host-audio clock and the resamplers' rates, and restarts the
// microphone's RTP timestamps at 0, so that a new peer connection starts afresh. Takes
// each stream's mutex in turn.
void reset_send_state(tkrtc_session *s);

}  // namespace tkrtc_internal

#endif  // TKRTC_MEDIA_SEND_H
