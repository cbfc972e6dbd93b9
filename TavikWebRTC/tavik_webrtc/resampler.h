// Linear-interpolation resampler of interleaved 16-bit PCM to 48 kHz, the rate Opus runs at.
// It keeps its read position between blocks, so a stream can be fed in blocks of any size
// without waiting for more input.
#ifndef TKRTC_RESAMPLER_H
#define TKRTC_RESAMPLER_H

#include <cstdint>
#include <vector>

#include "media_constants.h"

struct Resampler {
  static constexpr uint32_t kOutRate = tkrtc_internal::kOpusRate;

  uint32_t in_rate = 0;  // input rate in Hz; 0 means not set yet, so the next block resets it
  int32_t channels = 0;  // interleaved channel count of the stream
  double pos = 0.0;      // read position in input frames, relative to the next block; in [0, step)

  // Starts over at a new input rate: the position goes back to the first input frame.
  void reset(uint32_t rate, int32_t stream_channels) {
    in_rate = rate;
    channels = stream_channels;
    pos = 0.0;
  }

  // Appends the 48 kHz output of one block of `frames` interleaved input frames to `out`.
  // Each block is interpolated on its own: output positions past the block's last frame repeat
  // that frame (the right-hand neighbour is clamped to the block).
  void process(const int16_t *in, int32_t frames, std::vector<int16_t> &out);
};

#endif  // TKRTC_RESAMPLER_H
