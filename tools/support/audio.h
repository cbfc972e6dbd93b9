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

// The received audio laid out on its own timeline: each decoded frame goes where its timestamp
// says, and a frame lost on the way leaves silence of its length, so the file lasts as long as
// the stream did and every pip stays on its second.
class AudioTimeline {
 public:
  // A jump of more than this (or back in time) is a new start of the sender's clock, not a
  // loss: the frame is appended without a gap.
  static constexpr uint32_t kMaxGapFrames = 10 * kToneRate;

  // Places `frames` interleaved frames of `channels` channels whose first sample was sent at
  // timestamp_us (the library's time of a received audio frame: its RTP time at 48 kHz).
  // Frames of another channel count than the first are dropped; a frame that overlaps what is
  // already placed (a duplicate) is dropped too.
  void add(const int16_t* pcm, int frames, int channels, uint64_t timestamp_us);

  const std::vector<int16_t>& samples() const { return samples_; }
  int channels() const { return channels_; }
  // Frames per channel placed so far, silence included.
  size_t frames() const { return channels_ > 0 ? samples_.size() / size_t(channels_) : 0; }
  // Frames of silence that stand in for lost audio.
  uint64_t concealed_frames() const { return concealed_; }

 private:
  std::vector<int16_t> samples_;
  int channels_ = 0;
  bool started_ = false;
  uint32_t next_rtp_ = 0;  // the 48 kHz RTP time the next frame should carry
  uint64_t concealed_ = 0;
};

// Writes 16-bit PCM (interleaved) as a RIFF/WAVE file. False, with the reason in *error, when
// the file cannot be written or the data does not fit a WAV file.
bool write_wav(const std::string& path, int sample_rate, int channels, const std::vector<int16_t>& samples,
               std::string* error);

}  // namespace tkrtc_demo
