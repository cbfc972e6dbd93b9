// End-to-end video between a host and a viewer session on loopback: latency from the send call
// to the viewer's on_video_frame for 100 KB access units at 60 fps (median, p99), and the share
// of frames that arrive complete when 5% of the viewer's datagrams are dropped.
//
// Makes its own network namespace (run as root, as CI does); run it inside
// scripts/netns-run.sh otherwise, so that ICE sees no interface but loopback.
#include "lossy_video.h"
#include "netns_util.h"
#include "session_pair.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace media_e2e;

namespace {

struct Result {
  size_t sent = 0, received = 0, complete = 0, held = 0;
  std::vector<double> latency_ms;
};

Result run(int frames, size_t frame_size, int loss_percent) {
  Result r;
  Pair p(false);
  std::vector<uint8_t> warmup;
  if (const char *failed = start_lossy_video(p, loss_percent, &warmup)) {
    std::fprintf(stderr, "%s\n", failed);
    return r;
  }

  std::vector<std::vector<uint8_t>> sent = {warmup};
  std::vector<Clock::time_point> sent_at = {Clock::now()};
  auto next = Clock::now();
  for (int i = 1; i <= frames + 20; ++i) {
    // The 20 trailing frames let the last losses be repaired; they are not counted.
    sent.push_back(i % 60 == 0 ? h264_keyframe(i, frame_size) : h264_delta(i, frame_size));
    sent_at.push_back(Clock::now());
    tkrtc_send_video_frame(p.host, sent.back().data(), sent.back().size(), uint64_t(i) * 16667, i % 60 == 0);
    next += 16667us;
    std::this_thread::sleep_until(next);
  }
  p.viewer_end.wait([&] { return p.viewer_end.video.size() >= sent.size(); }, 10s);
  if (loss_percent > 0) stop_dropping();

  std::lock_guard<std::mutex> lock(p.viewer_end.m);
  const auto &got = p.viewer_end.video;
  // Frames are matched by their time: a missing frame shifts nothing.
  std::map<uint64_t, const VideoFrame *> by_time;
  for (const auto &f : got) by_time.emplace(f.ts_us, &f);
  for (int i = 1; i <= frames; ++i) {
    ++r.sent;
    const uint64_t expected = (uint64_t(i) * 16667 * 90000 / 1000000) * 1000000 / 90000;
    auto it = by_time.lower_bound(expected > 2 ? expected - 2 : 0);
    if (it == by_time.end() || it->first > expected + 2) {
      if (std::getenv("VIDEO_BENCH_DEBUG")) std::fprintf(stderr, "frame %d missing\n", i);
      continue;
    }
    const VideoFrame &f = *it->second;
    ++r.received;
    r.held += size_t(f.held);
    if (f.bytes == sent[size_t(i)]) {
      ++r.complete;
      r.latency_ms.push_back(std::chrono::duration<double, std::milli>(f.arrived - sent_at[size_t(i)]).count());
    } else if (std::getenv("VIDEO_BENCH_DEBUG")) {
      std::fprintf(stderr, "frame %d: got %zu bytes, sent %zu\n", i, f.bytes.size(), sent[size_t(i)].size());
    }
  }
  return r;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace

int main(int argc, char **argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  if (!enter_private_netns())
    std::fprintf(stderr, "note: no namespace of our own (not root?); run inside scripts/netns-run.sh\n");

  const Result clean = run(frames, 100 * 1024, 0);
  std::printf(
      "loopback, 100 KB at 60 fps: %zu/%zu frames complete (%zu received, %zu held), latency median %.3f ms, "
      "p99 %.3f ms\n",
      clean.complete, clean.sent, clean.received, clean.held, percentile(clean.latency_ms, 0.5),
      percentile(clean.latency_ms, 0.99));

  const Result lossy = run(frames, 100 * 1024, 5);
  std::printf(
      "5%% loss, 100 KB at 60 fps: %zu/%zu frames complete (%.2f%%), %zu held, latency median %.3f ms, "
      "p99 %.3f ms\n",
      lossy.complete, lossy.sent, lossy.sent ? 100.0 * double(lossy.complete) / double(lossy.sent) : 0.0, lossy.held,
      percentile(lossy.latency_ms, 0.5), percentile(lossy.latency_ms, 0.99));
  return 0;
}
