// End-to-end frame latency between two of our peer connections on loopback: 100 KB H.264
// access units at 60 fps, from rtcSendMessage to the receiver's frame callback. Prints the
// median and 99th percentile. Run inside a private network namespace:
//   bash scripts/netns-run.sh build/release/bench/rtc_media/rtc_media_latency_bench [frames]
#include "rtc_media/media_harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace media;
using Clock = std::chrono::steady_clock;

namespace {
// Guards the send times, latencies and bad-frame count, which the sending loop in main shares with
// the receiver's frame callback. gExpected is filled before the first send and does not change
// afterwards.
std::mutex gMutex;
// Keyed by RTP timestamp. The callback erases an entry once it has matched it, so a frame is
// measured at most once.
std::map<uint32_t, Clock::time_point> gSent;
std::vector<double> gLatencies;
size_t gBadFrames = 0;
std::string gExpected;
}  // namespace

int main(int argc, char **argv) {
  // Text that is not a number makes atoi return 0, which the lower bound turns into 10 frames, so
  // sendTimes is never empty below.
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
  harness::Peer a, b;
  harness::connect(a, b);

  auto init = trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 0xF0000001, "video", "bench", nullptr);
  const int tr = rtcAddTrackEx(a.pc, &init);
  auto pinit = packetizerInit(0xF0000001, "bench", 96, 90000, 0);
  rtcSetH264Packetizer(tr, &pinit);
  rtcChainRtcpSrReporter(tr);
  rtcChainRtcpNackResponder(tr, RTC_DEFAULT_MAX_STORED_PACKET_COUNT);
  Sink sender, receiver;
  sender.attach(tr, false);

  // Registered before the offer is set, so the depacketizer and frame callback are in place by the
  // time media arrives.
  onRemoteTrack(b.pc, [&](int rtr) {
    rtcSetH264Depacketizer(rtr, RTC_NAL_SEPARATOR_LONG_START_SEQUENCE);
    rtcChainRtcpReceivingSession(rtr);
    receiver.attach(rtr, false);
    rtcSetFrameCallback(rtr, [](int, const char *data, int size, const rtcFrameInfo *info, void *) {
      // Read before taking the mutex, so waiting for the lock does not count as latency.
      const auto now = Clock::now();
      std::lock_guard lock(gMutex);
      auto it = gSent.find(info->timestamp);
      if (it == gSent.end()) return;
      gLatencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      if (std::string(data, size_t(size)) != gExpected) ++gBadFrames;
      gSent.erase(it);
    });
  });
  rtcSetLocalDescription(a.pc, "offer");
  if (!sender.waitFor([&] { return sender.open; }) || !receiver.waitFor([&] { return receiver.open; })) {
    std::fprintf(stderr, "tracks did not open\n");
    return 1;
  }

  // The callback compares frames byte for byte, so the start code here has to match the long one
  // the depacketizer writes.
  gExpected = annexB({nal(100 * 1024 - 4, {0x65}, 1)}, {4});
  const auto period = std::chrono::microseconds(1000000 / 60);
  auto next = Clock::now();
  std::vector<double> sendTimes;
  for (int i = 0; i < frames; ++i) {
    // 1500 ticks of the 90 kHz clock are one frame at 60 fps, so frame 2 carries 3000. The value
    // doubles as the key into gSent.
    const uint32_t ts = uint32_t(1500 * i);
    rtcSetTrackRtpTimestamp(tr, ts);
    {
      std::lock_guard lock(gMutex);
      // Stored before the send, because the callback may run before rtcSendMessage returns and
      // drops a timestamp it cannot find.
      gSent[ts] = Clock::now();
    }
    const auto before = Clock::now();
    rtcSendMessage(tr, gExpected.data(), int(gExpected.size()));
    sendTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    // Advancing from the previous deadline instead of from now keeps the average rate after a slow
    // send; a deadline already past makes sleep_until return at once.
    next += period;
    std::this_thread::sleep_until(next);
  }
  // Frames still in flight get half a second; later ones are missing from the delivered count.
  std::this_thread::sleep_for(500ms);

  std::lock_guard lock(gMutex);
  auto lat = gLatencies;
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) {
    std::fprintf(stderr, "no frames arrived\n");
    return 1;
  }
  // Nearest-rank lookup in the sorted copy: with 10 samples, 0.5 picks index 5 and 0.99 picks
  // index 9, the largest.
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, size_t(p * double(lat.size())))]; };
  std::printf("frames sent %d, delivered %zu, corrupted %zu\n", frames, lat.size(), gBadFrames);
  std::printf("100 KB frame latency (ms): median %.3f  p90 %.3f  p99 %.3f  max %.3f\n", pct(0.5), pct(0.9), pct(0.99),
              lat.back());
  std::sort(sendTimes.begin(), sendTimes.end());
  std::printf("rtcSendMessage of one frame (ms): median %.3f  p99 %.3f\n", sendTimes[sendTimes.size() / 2],
              sendTimes[std::min(sendTimes.size() - 1, size_t(0.99 * double(sendTimes.size())))]);
  rtcDeleteTrack(tr);
  rtcDeleteTrack(receiver.tr);
  return 0;
}
