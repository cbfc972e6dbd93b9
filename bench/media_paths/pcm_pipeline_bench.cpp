// Cost of the PCM send pipeline (resample to 48 kHz, 20 ms Opus frames, stamping) as a
// real-time factor: seconds of audio processed per second of CPU. The stack's send calls are
// stand-ins that do nothing, so the figure is the library's own work plus Opus.
#include "media_send.h"
#include "resampler.h"
#include "session.h"

#include <benchmark/benchmark.h>
#include <opus.h>
#include <rtc/rtc.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

std::vector<int16_t> tone(int frames, int channels, uint32_t rate) {
  std::vector<int16_t> v(size_t(frames) * size_t(channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      v[size_t(i) * size_t(channels) + size_t(c)] = int16_t(8000 * std::sin(2 * M_PI * 440.0 * (i + c * 7) / rate));
  return v;
}

// 10 ms blocks of stereo PCM at `rate`, as an application's audio callback delivers them.
void BM_PcmPipeline(benchmark::State &state) {
  const uint32_t rate = uint32_t(state.range(0));
  const int frames = int(rate / 100);
  auto s = std::make_unique<tkrtc_session>();
  s->state = TKRTC_STATE_CONNECTED;
  s->ids.audio_track = 1;
  s->send_audio = true;
  s->audio.channels = 2;
  int err = 0;
  s->audio.encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(s->audio.encoder, OPUS_SET_BITRATE(64000));
  const auto block = tone(frames, 2, rate);
  uint64_t pts = 1000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tkrtc_send_audio_pcm(s.get(), block.data(), frames, rate, 2, pts));
    pts += 10000;
  }
  opus_encoder_destroy(s->audio.encoder);
  s->audio.encoder = nullptr;
  state.counters["realtime_factor"] =
      benchmark::Counter(double(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}

void BM_ResamplerOnly(benchmark::State &state) {
  const uint32_t rate = uint32_t(state.range(0));
  const int frames = int(rate / 100);
  const auto block = tone(frames, 2, rate);
  Resampler r;
  r.reset(rate, 2);
  std::vector<int16_t> out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    r.process(block.data(), frames, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(double(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}

// Opus alone on the same audio (20 ms stereo frames at 64 kbit/s), for the breakdown.
void BM_OpusEncodeOnly(benchmark::State &state) {
  int err = 0;
  OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  const auto frame = tone(960, 2, 48000);
  unsigned char packet[4000];
  for (auto _ : state) benchmark::DoNotOptimize(opus_encode(enc, frame.data(), 960, packet, sizeof packet));
  opus_encoder_destroy(enc);
  state.counters["realtime_factor"] =
      benchmark::Counter(double(state.iterations()) * 0.02, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_OpusEncodeOnly);
BENCHMARK(BM_PcmPipeline)->Arg(48000)->Arg(44100);
BENCHMARK(BM_ResamplerOnly)->Arg(48000)->Arg(44100);
BENCHMARK_MAIN();
