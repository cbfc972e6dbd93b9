// What the send path's checks of a caller's bytes cost before anything reaches the stack: the
// NAL-unit check of tkrtc_send_video_frame on a typical access unit, on the largest one the
// helper passes (8 MiB) in its worst accepted and refused forms, and a whole
// tkrtc_send_video_frame call with the stack's calls stubbed out.
#include "media_send.h"
#include "session.h"

#include <benchmark/benchmark.h>
#include <rtc/rtc.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace {

constexpr size_t kLargest = 8u << 20;  // the helper's largest video request

// A 100 KB access unit as an encoder writes it: SPS, PPS, then one slice.
std::vector<uint8_t> access_unit(size_t size) {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
  while (au.size() < size) au.push_back(uint8_t(0x10 + au.size() % 0xE0));
  return au;
}

void BM_NalCheckTypical(benchmark::State &state) {
  const auto au = access_unit(100000);
  for (auto _ : state) benchmark::DoNotOptimize(tkrtc_internal::holds_nal_unit(au.data(), au.size()));
}

// Accepted only at the very end: 8 MiB without a zero byte, then a start code and a unit.
void BM_NalCheckLateStartCode(benchmark::State &state) {
  std::vector<uint8_t> au(kLargest, 0x5A);
  const uint8_t tail[] = {0, 0, 1, 0x41};
  std::copy(std::begin(tail), std::end(tail), au.end() - 4);
  for (auto _ : state) benchmark::DoNotOptimize(tkrtc_internal::holds_nal_unit(au.data(), au.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
}

// Refused after reading everything: a start code, then 8 MiB of zero bytes.
void BM_NalCheckRefusedZeros(benchmark::State &state) {
  std::vector<uint8_t> au(kLargest, 0);
  au[2] = 1;
  for (auto _ : state) benchmark::DoNotOptimize(tkrtc_internal::holds_nal_unit(au.data(), au.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
}

// The whole call on a connected session, the stack's calls doing nothing.
void BM_SendVideoFrameCall(benchmark::State &state) {
  auto s = std::make_unique<tkrtc_session>();
  s->state = TKRTC_STATE_CONNECTED;
  s->ids.video_track = 1;
  s->send_video = true;
  const auto au = access_unit(100000);
  uint64_t pts = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tkrtc_send_video_frame(s.get(), au.data(), au.size(), pts, false));
    pts += 16667;
  }
}

}  // namespace

BENCHMARK(BM_NalCheckTypical);
BENCHMARK(BM_NalCheckLateStartCode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NalCheckRefusedZeros)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendVideoFrameCall);
BENCHMARK_MAIN();
