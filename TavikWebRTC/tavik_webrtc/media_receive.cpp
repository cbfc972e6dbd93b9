// Media receive path: the trampolines that turn the WebRTC stack's reassembled frames into the
// application's video, audio and microphone callbacks, and the held-frame query.
#include <cmath>
#include <cstdint>

#include <opus.h>
#include <rtc/rtc.h>

#include "base/c_boundary.h"
#include "media_constants.h"
#include "media_receive.h"
#include "nack_requester/nack_chain.h"
#include "session.h"

namespace tkrtc_internal {

namespace {

// Microseconds of a received frame: the stack's time in seconds when it knows it (0 or more;
// NaN counts as unknown), otherwise the RTP timestamp on the stream's clock.
uint64_t frame_time_us(const rtcFrameInfo &info, uint64_t clock) {
  const double seconds = info.timestampSeconds;
  if (seconds >= 0.0) {
    const double us = seconds * 1000000.0;
    // Beyond 2^64 the conversion would be undefined: saturate instead.
    if (!(us < 18446744073709551616.0)) return UINT64_MAX;
    return uint64_t(us);
  }
  return (uint64_t(info.timestamp) * 1000000u) / clock;
}

// Whether an access unit holds a random-access NAL unit: every NAL header behind a three- or
// four-byte start code is examined, so parameter sets in front do not hide the picture.
bool is_keyframe(const uint8_t *d, int size, bool h265) {
  if (size < 5) return false;
  for (int i = 0; i <= size - 5; ++i) {
    if (d[i] != 0 || d[i + 1] != 0) continue;
    int header;
    if (d[i + 2] == 1)
      header = i + 3;
    else if (d[i + 2] == 0 && d[i + 3] == 1)
      header = i + 4;
    else
      continue;
    if (header >= size) continue;
    const uint8_t h = d[header];
    if (h265) {
      const int type = (h >> 1) & 0x3F;
      if (type >= 16 && type <= 21)  // BLA, IDR and CRA pictures
        return true;
    } else if ((h & 0x1F) == 5) {  // IDR slice
      return true;
    }
  }
  return false;
}

using AudioCallback = void (*)(tkrtc_session *, const int16_t *, int, int, int, uint64_t, void *);

void deliver_audio(tkrtc_session *s, AudioCallback cb, AudioPath &path, const char *data, int size,
                   const rtcFrameInfo *info) {
  OpusDecoder *decoder = path.decoder;
  const int32_t channels = path.channels;
  std::vector<int16_t> &buffer = path.decode_buf;
  if (size < 1 || cb == nullptr || decoder == nullptr || channels < 1) return;
  const size_t need = size_t(channels) * kMaxOpusDecodeSamples;
  if (buffer.size() < need) buffer.resize(need, 0);
  const int n = opus_decode(decoder, reinterpret_cast<const unsigned char *>(data), size, buffer.data(),
                            kMaxOpusDecodeSamples, 0);
  if (n < 1) return;  // a packet Opus cannot decode never reaches the application
  const uint64_t ts_us = info != nullptr ? frame_time_us(*info, kOpusRate) : 0;
  cb(s, buffer.data(), n, channels, int(kOpusRate), ts_us, s->callbacks.user_data);
}

}  // namespace

void on_video_frame_tramp(int tr, const char *data, int size, const rtcFrameInfo *info, void *ptr) {
  auto *s = static_cast<tkrtc_session *>(ptr);
  if (size < 1 || s == nullptr || s->callbacks.on_video_frame == nullptr) return;

  int held = 0;
  uint64_t ts_us = 0;
  if (info != nullptr) {
    held = rtcIsFrameHeldForResend(tr, info->timestamp) == 1 ? 1 : 0;
    ts_us = frame_time_us(*info, kVideoClock);
  }
  s->frame_held = held;

  const auto *bytes = reinterpret_cast<const uint8_t *>(data);
  const bool keyframe = is_keyframe(bytes, size, s->config.video_codec == TKRTC_CODEC_H265);
  s->callbacks.on_video_frame(s, bytes, size_t(size), ts_us, keyframe, s->callbacks.user_data);
  s->frame_held = 0;
}

void on_audio_frame_tramp(int, const char *data, int size, const rtcFrameInfo *info, void *ptr) {
  auto *s = static_cast<tkrtc_session *>(ptr);
  if (s == nullptr) return;
  deliver_audio(s, s->callbacks.on_audio_frame, s->audio, data, size, info);
}

void on_mic_frame_tramp(int, const char *data, int size, const rtcFrameInfo *info, void *ptr) {
  auto *s = static_cast<tkrtc_session *>(ptr);
  if (s == nullptr) return;
  deliver_audio(s, s->callbacks.on_mic_frame, s->mic, data, size, info);
}

}  // namespace tkrtc_internal

extern "C" TKRTC_API int tkrtc_video_frame_was_held(const tkrtc_session *s) {
  return tkrtc::guarded([&]() -> int { return s == nullptr ? 0 : s->frame_held.load(); }, 0);
}
