// The clocks, frame sizes and payload types of the session's media, in one place: the track
// set-up, the send path and the receive path must agree on every one of them.
#ifndef TKRTC_MEDIA_CONSTANTS_H
#define TKRTC_MEDIA_CONSTANTS_H

#include <cstddef>
#include <cstdint>

namespace tkrtc_internal {

// RTP clocks: 90 kHz for video (RFC 6184, RFC 7798), 48 kHz for Opus whatever its input rate
// (RFC 7587). Opus runs at 48 kHz here, so the audio clock and the codec rate are one number.
inline constexpr uint32_t kVideoClock = 90000;
inline constexpr uint32_t kOpusRate = 48000;

// One Opus frame: 20 ms, 960 samples per channel at 48 kHz.
inline constexpr int kOpusFrameSamples = 960;
inline constexpr uint64_t kOpusFrameUs = 20000;
static_assert(uint64_t(kOpusFrameSamples) * 1000000u / kOpusRate == kOpusFrameUs);
// Bytes one encoded frame may take (the encoder's output buffer).
inline constexpr int kMaxOpusPacket = 4000;
// Samples per channel of the longest frame Opus can decode: 120 ms.
inline constexpr int kMaxOpusDecodeSamples = 5760;

// The largest data-channel message this end takes and sends, announced to the peer as its
// a=max-message-size; a peer that announces less lowers the limit of what this end sends.
inline constexpr size_t kMaxDataMessage = 262144;

// Payload types used when the configuration leaves them at 0: the first dynamic type for
// video, and the numbers browsers commonly give Opus for the two audio streams.
inline constexpr int kDefaultVideoPayloadType = 96;
inline constexpr int kDefaultAudioPayloadType = 111;
inline constexpr int kDefaultMicPayloadType = 112;

}  // namespace tkrtc_internal

#endif  // TKRTC_MEDIA_CONSTANTS_H
