// The start both video benchmarks share: a connected host and viewer whose video already runs
// (one small keyframe has arrived), then, when asked, random loss of the viewer's datagrams
// from that moment on.
#ifndef TKRTC_BENCH_LOSSY_VIDEO_H
#define TKRTC_BENCH_LOSSY_VIDEO_H

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "netns_util.h"
#include "session_pair.h"

namespace media_e2e {

// Null when the pair is connected, its first keyframe (returned in *warmup when given) arrived
// and the loss rule is in place; otherwise what failed.
inline const char *start_lossy_video(Pair &p, int loss_percent, std::vector<uint8_t> *warmup = nullptr) {
  if (!p.ok || !p.connect()) return "sessions did not connect";
  const auto first = h264_keyframe(0, 1000);
  if (Pair::retry([&] { return tkrtc_send_video_frame(p.host, first.data(), first.size(), 0, true); }) != TKRTC_OK ||
      !p.viewer_end.wait([&] { return !p.viewer_end.video.empty(); }))
    return "no video";
  if (warmup != nullptr) *warmup = first;
  if (loss_percent > 0) {
    std::set<int> ports;
    {
      std::lock_guard<std::mutex> lock(p.viewer_end.m);
      ports = candidate_ports(p.viewer_end.candidates);
    }
    if (!drop_received(ports, loss_percent)) return "nftables unavailable";
  }
  return nullptr;
}

}  // namespace media_e2e

#endif  // TKRTC_BENCH_LOSSY_VIDEO_H
