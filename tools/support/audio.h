// The demo's sound: a test tone to send, and a WAV writer for what arrived.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tkrtc_demo {

inline constexpr int kToneRate = 48000;
inline constexpr int kToneChannels = 2;

// Fills `frames` interleaved stereo frames starting at sample `first_frame` of an endless
// signal: 440 Hz on the left, 660 Hz on the right, and a 1 kHz pip on both for the first
// 50 ms of every second, so that a listener hears time pass.
void make_tone(int16_t* out, int frames, uint64_t first_frame);

// Writes 16-bit PCM (interleaved) as a RIFF/WAVE file. False, with the reason in *error, when
// the file cannot be written or the data does not fit a WAV file.
bool write_wav(const std::string& path, int sample_rate, int channels, const std::vector<int16_t>& samples,
               std::string* error);

}  // namespace tkrtc_demo
