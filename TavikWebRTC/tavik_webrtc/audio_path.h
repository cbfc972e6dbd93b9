// One Opus audio stream of a session: the host's audio or the viewer's microphone. Both send
// the same way (PCM resampled to 48 kHz, cut into 20 ms frames, encoded and stamped) and
// differ only in how their RTP clock advances.
#ifndef TKRTC_AUDIO_PATH_H
#define TKRTC_AUDIO_PATH_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "resampler.h"

struct OpusEncoder;
struct OpusDecoder;

// The sending side (encoder, resampler, pending samples, clock) is used under `mutex`; the
// decoding side belongs to the receiving track's trampoline alone. Owns its encoder and decoder.
struct AudioPath {
  enum class Clock {
    // Host audio: from the caller's presentation times, followed once they drift too far.
    FollowsCaller,
    // Microphone: from 0, one frame's worth for every packet produced, sent or not.
    FreeRunning,
  };

  AudioPath(Clock clock_kind, int32_t channel_count) : clock(clock_kind), channels(channel_count) {}
  ~AudioPath() { free_codecs(); }
  AudioPath(const AudioPath &) = delete;
  AudioPath &operator=(const AudioPath &) = delete;

  // Creates the encoder once; the resampler then starts afresh under `mutex`.
  void ensure_encoder(int application, int bitrate);
  void ensure_decoder();
  void free_codecs();
  // Forgets the pending samples, the clock and the resampler's rate, so that a new peer
  // connection starts afresh. Takes `mutex`.
  void reset_send_state();

  const Clock clock;
  int32_t channels;

  OpusEncoder *encoder = nullptr;
  Resampler resampler{};
  std::vector<int16_t> pending;  // 48 kHz samples short of a whole frame
  uint64_t clock_us = 0;         // FollowsCaller: presentation time of the first pending sample
  bool clock_valid = false;      // FollowsCaller: clock_us has been set
  uint64_t rtp_ts = 0;           // FreeRunning: its low 32 bits are the next packet's RTP timestamp
  std::mutex mutex;

  OpusDecoder *decoder = nullptr;
  std::vector<int16_t> decode_buf;
};

#endif  // TKRTC_AUDIO_PATH_H
