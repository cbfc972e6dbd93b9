#include "audio.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>

namespace tkrtc_demo {

void make_tone(int16_t* out, int frames, uint64_t first_frame) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (int i = 0; i < frames; ++i) {
    const uint64_t n = first_frame + uint64_t(i);
    // The phase of each tone repeats exactly every second, so it is taken modulo a second and
    // never loses precision however long the signal runs.
    const double t = double(n % kToneRate) / kToneRate;
    double left = 0.25 * std::sin(kTwoPi * 440.0 * t);
    double right = 0.25 * std::sin(kTwoPi * 660.0 * t);
    if (t < 0.05) {
      const double pip = 0.25 * std::sin(kTwoPi * 1000.0 * t);
      left += pip;
      right += pip;
    }
    out[2 * i] = int16_t(std::lround(left * 32767.0));
    out[2 * i + 1] = int16_t(std::lround(right * 32767.0));
  }
}

void AudioTimeline::add(const int16_t* pcm, int frames, int channels, uint64_t timestamp_us) {
  if (frames < 1 || channels < 1) return;
  if (channels_ == 0) channels_ = channels;
  if (channels != channels_) return;
  // The library gives the RTP time (48 kHz, 32 bits) in truncated microseconds; rounding
  // recovers the exact tick, and 32-bit differences survive the RTP clock's wrap.
  const uint32_t rtp = uint32_t((timestamp_us * 48 + 500) / 1000);
  if (started_) {
    const int32_t ahead = int32_t(rtp - next_rtp_);
    if (ahead < 0 && ahead > -int32_t(kMaxGapFrames)) return;  // already placed
    if (ahead > 0 && uint32_t(ahead) <= kMaxGapFrames) {
      samples_.insert(samples_.end(), size_t(ahead) * size_t(channels_), int16_t(0));
      concealed_ += uint64_t(ahead);
    }
  }
  samples_.insert(samples_.end(), pcm, pcm + size_t(frames) * size_t(channels_));
  started_ = true;
  next_rtp_ = rtp + uint32_t(frames);
}

namespace {

void put_le(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool write_wav(const std::string& path, int sample_rate, int channels, const std::vector<int16_t>& samples,
               std::string* error) {
  const uint64_t data_bytes = uint64_t(samples.size()) * 2;
  if (sample_rate <= 0 || channels <= 0 || channels > 8 || data_bytes > 0xFFFFFFFFull - 36) {
    if (error) *error = "audio does not fit a WAV file";
    return false;
  }
  std::vector<uint8_t> header;
  header.insert(header.end(), {'R', 'I', 'F', 'F'});
  put_le(header, uint32_t(36 + data_bytes), 4);
  header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(header, 16, 4);  // size of the format chunk
  put_le(header, 1, 2);   // PCM
  put_le(header, uint32_t(channels), 2);
  put_le(header, uint32_t(sample_rate), 4);
  put_le(header, uint32_t(sample_rate * channels * 2), 4);  // bytes a second
  put_le(header, uint32_t(channels * 2), 2);                // bytes a frame
  put_le(header, 16, 2);                                    // bits a sample
  header.insert(header.end(), {'d', 'a', 't', 'a'});
  put_le(header, uint32_t(data_bytes), 4);

  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> body;
  body.reserve(size_t(data_bytes));
  for (int16_t s : samples) put_le(body, uint16_t(s), 2);
  const bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size() &&
                  std::fwrite(body.data(), 1, body.size(), f.get()) == body.size();
  const bool closed = std::fclose(f.release()) == 0;
  if (!ok || !closed) {
    if (error) *error = path + ": write failed";
    return false;
  }
  return true;
}

}  // namespace tkrtc_demo
