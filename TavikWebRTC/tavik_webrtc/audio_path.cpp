/*
 * Creates the Opus encoder and decoder on first need, keeps them until they are freed, and resets
 * the sending state separately, so a new peer connection can reuse the same codecs.
 */
#include "audio_path.h"

#include <opus.h>

#include "media_constants.h"

void AudioPath::ensure_encoder(int application, int bitrate) {
  if (encoder != nullptr) return;
  int err = 0;
  encoder = opus_encoder_create(int(tkrtc_internal::kOpusRate), channels, application, &err);
  if (encoder == nullptr) return;
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
  std::lock_guard<std::mutex> lock(mutex);
  resampler.in_rate = 0;
  resampler.channels = channels;
  resampler.pos = 0.0;
}

void AudioPath::ensure_decoder() {
  if (decoder != nullptr) return;
  int err = 0;
  decoder = opus_decoder_create(int(tkrtc_internal::kOpusRate), channels, &err);
}

void AudioPath::free_codecs() {
  if (encoder != nullptr) opus_encoder_destroy(encoder);
  if (decoder != nullptr) opus_decoder_destroy(decoder);
  // Nulling both pointers makes a second call do nothing and lets the ensure functions create new
  // codecs.
  encoder = nullptr;
  decoder = nullptr;
}

void AudioPath::reset_send_state() {
  std::lock_guard<std::mutex> lock(mutex);
  pending.clear();
  clock_valid = false;
  rtp_ts = 0;
  resampler.in_rate = 0;
  resampler.pos = 0.0;
}
