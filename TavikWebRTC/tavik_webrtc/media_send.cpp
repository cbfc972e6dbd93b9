// Media send path: encoded video and Opus handed through to the tracks, host-audio and
// microphone PCM resampled to 48 kHz, cut into 20 ms Opus frames and stamped, data-channel
// messages, and the keyframe and bitrate requests to the remote sender.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include <opus.h>
#include <rtc/rtc.h>

#include "base/c_boundary.h"
#include "base/refusal.h"
#include "media_constants.h"
#include "media_send.h"
#include "resampler.h"
#include "session.h"

namespace tkrtc_internal {

namespace {

constexpr uint64_t kResyncUs = 30000;  // clock drift tolerated before following the caller
// One PCM call may carry at most this much audio. Resampling a longer block (an absurd frame
// count, or a tiny rate that stretches a few frames into hours) would need unbounded memory.
constexpr uint64_t kMaxBlockSeconds = 10;

// The stack takes message sizes as a signed 32-bit value.
constexpr size_t kMaxMessage = size_t(std::numeric_limits<int32_t>::max());

// RTP time of a presentation time: (t x clock) / 1e6 in wrapping 64-bit arithmetic, cut to 32
// bits like any RTP timestamp.
uint32_t rtp_time(uint64_t t_us, uint64_t clock) { return uint32_t((t_us * clock) / 1000000u); }

bool connected(const tkrtc_session *s) { return s->state.load() == TKRTC_STATE_CONNECTED; }

// The first 00 00 01 at or after `from`, or size.
size_t find_start_code(const uint8_t *d, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  }
  return size;
}

// Hands one access unit or Opus packet to a track with its RTP timestamp: -5 when the stack
// refuses either step, else 0.
int send_on_track(int32_t track, uint32_t rtp, const uint8_t *data, size_t size) {
  if (rtcSetTrackRtpTimestamp(track, rtp) < 0) return TKRTC_ERR_TRANSPORT;
  if (rtcSendMessage(track, reinterpret_cast<const char *>(data), int(size)) < 0) return TKRTC_ERR_TRANSPORT;
  return TKRTC_OK;
}

// Encoded media handed over by the caller (video access units, Opus packets). `refused`: the
// two ends agreed on no codec for the stream.
int send_encoded(const char *name, tkrtc_session *s, const std::atomic<int32_t> &track_id, bool sends, bool refused,
                 uint64_t clock, const uint8_t *data, size_t len, uint64_t pts_us) {
  if (s == nullptr) return tkrtc::refuse(name, TKRTC_ERR_INVALID, "the session is null");
  if (data == nullptr || len == 0 || len > kMaxMessage)
    return tkrtc::refuse(name, TKRTC_ERR_INVALID, "the data is null, empty or larger than 2^31-1 bytes");
  const int32_t track = track_id.load();
  if (track < 0 || !sends)
    return tkrtc::refuse(name, TKRTC_ERR_STATE,
                         "this end does not send the stream (not enabled in the configuration, or its frame callback "
                         "is set, which makes it received)");
  if (refused)
    return tkrtc::refuse(name, TKRTC_ERR_UNSUPPORTED,
                         "the other end takes none of this end's codecs for the stream (on_error named both)");
  if (!connected(s)) return TKRTC_ERR_NOT_CONNECTED;
  return send_on_track(track, rtp_time(pts_us, clock), data, len);
}

// A request to the remote video sender through the video track's handlers: -1 without a
// session or a video track, -5 when the stack refuses it.
template <typename Request>
int request_from_video_sender(const char *name, tkrtc_session *s, Request request) {
  if (s == nullptr) return tkrtc::refuse(name, TKRTC_ERR_INVALID, "the session is null");
  const int32_t track = s->ids.video_track.load();
  if (track < 0) return tkrtc::refuse(name, TKRTC_ERR_INVALID, "the session has no video track");
  return request(track) < 0 ? TKRTC_ERR_TRANSPORT : TKRTC_OK;
}

// The argument checks every PCM call starts with.
bool pcm_arguments_valid(const tkrtc_session *s, const int16_t *pcm, int frames, uint32_t sample_rate) {
  if (s == nullptr || pcm == nullptr || frames < 1 || sample_rate == 0) return false;
  return uint64_t(frames) <= uint64_t(sample_rate) * kMaxBlockSeconds;
}

// Encodes every complete 20 ms frame waiting in `pending` and hands each packet to
// `send(packet, length)`, which returns the frame's status; `encoded()` runs after each frame
// that produced a packet, `each_frame()` after every frame. The consumed samples leave the
// buffer in one move. Returns the status of the last frame that produced a packet, or 0.
template <typename Send, typename OnFrame, typename OnPacket>
int encode_pending(OpusEncoder *encoder, int32_t channels, std::vector<int16_t> &pending, Send send, OnFrame each_frame,
                   OnPacket encoded) {
  const size_t frame_samples = size_t(kOpusFrameSamples) * size_t(channels);
  int result = TKRTC_OK;
  size_t consumed = 0;
  unsigned char packet[kMaxOpusPacket];
  while (pending.size() - consumed >= frame_samples) {
    const opus_int32 len = opus_encode(encoder, pending.data() + consumed, kOpusFrameSamples, packet, kMaxOpusPacket);
    consumed += frame_samples;
    each_frame();
    if (len < 1) continue;  // an encoding error drops the frame without a status
    result = send(packet, size_t(len));
    encoded();
  }
  if (consumed != 0) pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(consumed));
  return result;
}

// Appends the 48 kHz form of one PCM block to a stream's pending samples, resetting the
// resampler first when the rate changed. Resampling is the one step of a PCM call that
// allocates; when it fails, the resampler and the pending samples are put back as they were
// and the failure propagates, so the stream is left exactly as before the call.
void resample_into(Resampler &resampler, int32_t channels, uint32_t sample_rate, const int16_t *pcm, int frames,
                   std::vector<int16_t> &pending) {
  const Resampler before = resampler;
  const size_t pending_before = pending.size();
  try {
    if (sample_rate != resampler.in_rate) resampler.reset(sample_rate, channels);
    resampler.process(pcm, frames, pending);
  } catch (...) {
    resampler = before;
    pending.resize(pending_before);  // shrinking allocates nothing
    throw;
  }
}

// One PCM call on an audio path: the checks in their order, the block resampled into the
// pending samples, and every whole frame encoded and sent on `track_id` with the path's clock.
// `timestamp_us` is the caller's presentation time (host audio only).
int send_pcm(const char *name, tkrtc_session *s, AudioPath &path, const std::atomic<int32_t> &track_id,
             const bool &sends, const int16_t *pcm, int frames, uint32_t sample_rate, int channels,
             uint64_t timestamp_us) {
  if (!pcm_arguments_valid(s, pcm, frames, sample_rate))
    return tkrtc::refuse(name, TKRTC_ERR_INVALID,
                         "the PCM is null, frames is below 1, the rate is 0, or the block is longer than 10 s");
  if (track_id.load() < 0 || !sends || path.encoder == nullptr)
    return tkrtc::refuse(name, TKRTC_ERR_STATE,
                         "this end does not send the stream (not enabled in the configuration, or its frame callback "
                         "is set, which makes it received)");
  if (channels != path.channels || channels < 1)
    return tkrtc::refuse(name, TKRTC_ERR_INVALID, "the channel count differs from the stream's configured count");
  if (!connected(s)) return TKRTC_ERR_NOT_CONNECTED;

  std::lock_guard<std::mutex> lock(path.mutex);
  const bool follows_caller = path.clock == AudioPath::Clock::FollowsCaller;

  // Presentation time of the first pending sample according to this call (never below 0),
  // measured before the block joins the pending samples.
  const uint64_t buffered_us = ((uint64_t(path.pending.size()) / uint64_t(path.channels)) * 1000000u) / kOpusRate;
  const uint64_t first_us = timestamp_us > buffered_us ? timestamp_us - buffered_us : 0;

  resample_into(path.resampler, path.channels, sample_rate, pcm, frames, path.pending);

  if (follows_caller) {
    if (!path.clock_valid) {
      path.clock_us = first_us;
      path.clock_valid = true;
    } else if (timestamp_us != 0) {
      const uint64_t drift = path.clock_us > first_us ? path.clock_us - first_us : first_us - path.clock_us;
      if (drift > kResyncUs) path.clock_us = first_us;
    }
  }

  uint64_t frame_time = 0;
  return encode_pending(
      path.encoder, path.channels, path.pending,
      [&](const uint8_t *packet, size_t len) {
        const int32_t track = track_id.load();
        if (track < 0 || !sends) return int(TKRTC_ERR_STATE);
        if (!connected(s)) return int(TKRTC_ERR_NOT_CONNECTED);
        const uint32_t rtp = follows_caller ? rtp_time(frame_time, kOpusRate) : uint32_t(path.rtp_ts);
        return send_on_track(track, rtp, packet, len);
      },
      // A caller-following clock advances for every frame, also one whose encoding failed. It
      // is read before the advance: each_frame runs before send.
      [&] {
        if (follows_caller) {
          frame_time = path.clock_us;
          path.clock_us += kOpusFrameUs;
        }
      },
      // A free-running clock advances by one frame's worth for every packet produced.
      [&] {
        if (!follows_caller) path.rtp_ts += uint64_t(kOpusFrameSamples);
      });
}

int send_audio_pcm(tkrtc_session *s, const int16_t *pcm, int frames, uint32_t sample_rate, int channels,
                   uint64_t timestamp_us) {
  if (s == nullptr) return tkrtc::refuse("tkrtc_send_audio_pcm", TKRTC_ERR_INVALID, "the session is null");
  return send_pcm("tkrtc_send_audio_pcm", s, s->audio, s->ids.audio_track, s->send_audio, pcm, frames, sample_rate,
                  channels, timestamp_us);
}

int send_mic_pcm(tkrtc_session *s, const int16_t *pcm, int frames, uint32_t sample_rate, int channels) {
  if (s == nullptr) return tkrtc::refuse("tkrtc_send_mic_pcm", TKRTC_ERR_INVALID, "the session is null");
  return send_pcm("tkrtc_send_mic_pcm", s, s->mic, s->ids.mic_track, s->send_mic, pcm, frames, sample_rate, channels,
                  0);
}

}  // namespace

bool holds_nal_unit(const uint8_t *data, size_t size) {
  // The packetizer cuts the access unit at every start code (a four-byte one is a zero byte
  // and a three-byte one) and drops the zero bytes that end a unit. So it sends something when,
  // after the first start code, some byte is neither zero nor the 01 that ends a start code.
  const size_t first = find_start_code(data, size, 0);
  if (first == size) return false;
  for (size_t i = first + 3; i < size; ++i) {
    if (data[i] == 0) continue;
    // A 01 after two zeros ends a start code: the zeros cannot belong to the start code before
    // it, which ends in 01 itself.
    if (data[i] == 1 && data[i - 1] == 0 && data[i - 2] == 0) continue;
    return true;
  }
  return false;
}

void reset_send_state(tkrtc_session *s) {
  if (s == nullptr) return;
  s->audio.reset_send_state();
  s->mic.reset_send_state();
}

}  // namespace tkrtc_internal

using namespace tkrtc_internal;

extern "C" {

TKRTC_API int tkrtc_send_video_raw(tkrtc_session *, const void *, size_t, uint64_t) {
  return tkrtc::guarded([&]() -> int { return TKRTC_ERR_UNSUPPORTED; });
}

TKRTC_API int tkrtc_send_video_frame(tkrtc_session *s, const uint8_t *data, size_t size, uint64_t timestamp_us,
                                     bool /*keyframe: the packetizer finds the NAL types itself*/) {
  return tkrtc::guarded([&]() -> int {
    constexpr const char *kName = "tkrtc_send_video_frame";
    if (s == nullptr) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the session is null");
    // Bytes from which the packetizer would send nothing would otherwise "succeed" with nothing
    // on the wire.
    if (data != nullptr && size != 0 && size <= kMaxMessage && !holds_nal_unit(data, size))
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID,
                           "the access unit holds no NAL unit behind an Annex B start code (00 00 01 or 00 00 00 01)");
    return send_encoded(kName, s, s->ids.video_track, s->send_video, s->video_refused.load(), kVideoClock, data, size,
                        timestamp_us);
  });
}

TKRTC_API int tkrtc_send_audio_frame(tkrtc_session *s, const uint8_t *opus, size_t size, uint64_t timestamp_us) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return tkrtc::refuse("tkrtc_send_audio_frame", TKRTC_ERR_INVALID, "the session is null");
    return send_encoded("tkrtc_send_audio_frame", s, s->ids.audio_track, s->send_audio, false, kOpusRate, opus, size,
                        timestamp_us);
  });
}

TKRTC_API int tkrtc_send_audio_pcm(tkrtc_session *s, const int16_t *pcm, int frames, uint32_t sample_rate, int channels,
                                   uint64_t timestamp_us) {
  return tkrtc::guarded([&] { return send_audio_pcm(s, pcm, frames, sample_rate, channels, timestamp_us); });
}

TKRTC_API int tkrtc_send_mic_pcm(tkrtc_session *s, const int16_t *pcm, int frames, uint32_t sample_rate, int channels) {
  return tkrtc::guarded([&] { return send_mic_pcm(s, pcm, frames, sample_rate, channels); });
}

TKRTC_API int tkrtc_send_data(tkrtc_session *s, const uint8_t *data, size_t size) {
  return tkrtc::guarded([&]() -> int {
    constexpr const char *kName = "tkrtc_send_data";
    if (s == nullptr) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the session is null");
    if (data == nullptr || size == 0 || size > kMaxMessage)
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the message is null, empty or larger than 2^31-1 bytes");
    if (!connected(s)) return tkrtc::refuse(kName, TKRTC_ERR_STATE, "the session is not connected");
    const int32_t dc = s->ids.data_channel.load();
    if (dc < 0)
      return tkrtc::refuse(kName, TKRTC_ERR_STATE,
                           "the session has no data channel (set data_channel in the configuration)");
    if (!rtcIsOpen(dc)) return tkrtc::refuse(kName, TKRTC_ERR_STATE, "the data channel is not open yet");
    // The channel's limit: this end's own (kMaxDataMessage, which this library's peers also
    // announce) or the peer's announced a=max-message-size when that is smaller.
    const int limit = rtcGetRemoteMaxMessageSize(s->ids.pc.load());
    if (limit > 0 && size > size_t(limit)) {
      char reason[160];
      std::snprintf(reason, sizeof reason,
                    "the message is larger than the data channel's limit of %d bytes (the smaller of this end's %zu "
                    "and the peer's a=max-message-size)",
                    limit, kMaxDataMessage);
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, reason);
    }
    if (rtcSendMessage(dc, reinterpret_cast<const char *>(data), int(size)) < 0) return TKRTC_ERR_TRANSPORT;
    return TKRTC_OK;
  });
}

TKRTC_API int tkrtc_request_keyframe(tkrtc_session *s) {
  return tkrtc::guarded([&] {
    return request_from_video_sender("tkrtc_request_keyframe", s, [](int track) { return rtcRequestKeyframe(track); });
  });
}

TKRTC_API int tkrtc_set_video_bitrate(tkrtc_session *s, unsigned int kbps) {
  // A 32-bit product: it wraps for absurd rates rather than saturating.
  const uint32_t bitrate = uint32_t(kbps) * 1000u;
  return tkrtc::guarded([&] {
    return request_from_video_sender("tkrtc_set_video_bitrate", s,
                                     [&](int track) { return rtcRequestBitrate(track, bitrate); });
  });
}

}  // extern "C"
