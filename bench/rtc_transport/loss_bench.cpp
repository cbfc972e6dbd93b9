// A session under sustained random loss: two of our peer connections in a network namespace
// of this process's own, nftables dropping a share of the UDP datagrams each end receives,
// while 30 fps video, 50 Opus packets per second and data-channel messages both ways flow.
// Reports whether the session survived (no end left CONNECTED), what arrived, and the worst
// five-second window. Needs root (it makes a network namespace and nftables rules).
//   build/release/bench/rtc_transport/rtc_loss_bench [loss percent=20] [seconds=300]
#include "rtc_media/lossy_pair.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  const int percent = argc > 1 ? std::atoi(argv[1]) : 20;
  const int seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 300;
  // Before anything starts a thread: the stack's network thread must live in the namespace.
  if (!media_e2e::enter_private_netns()) {
    std::fprintf(stderr, "needs root to make a network namespace\n");
    return 1;
  }
  if (const char *level = std::getenv("RTC_LOG_LEVEL")) rtcInitLogger(rtcLogLevel(std::atoi(level)), nullptr);
  const auto setupStart = lossy::Clock::now();
  auto pair = std::make_unique<lossy::Pair>();
  if (!pair->open()) {
    std::fprintf(stderr, "the pair did not connect\n");
    return 1;
  }
  const double setupMs = std::chrono::duration<double, std::milli>(lossy::Clock::now() - setupStart).count();
  if (!pair->setLoss(percent)) {
    std::fprintf(stderr, "nftables unavailable\n");
    return 1;
  }
  std::printf("loss %d%% on every datagram each end receives, %d s (setup %.1f ms)\n", percent, seconds, setupMs);
  std::fflush(stdout);
  pair->stream(std::chrono::seconds(seconds));
  const long dropped = media_e2e::dropped_packets();

  auto worst = [&](lossy::Arrivals &a) {
    auto windows = a.perWindow(5.0, double(seconds));
    return windows.empty() ? size_t(0) : *std::min_element(windows.begin(), windows.end());
  };
  std::printf("survived: %s", pair->failedAfter < 0 ? "yes" : "no");
  if (pair->failedAfter >= 0) std::printf(" (an end left CONNECTED after %.1f s)", pair->failedAfter);
  std::printf("\ndatagrams dropped by the rule: %ld\n", dropped);
  std::printf(
      "video frames whole: %zu of %zu (%.1f%%), damaged ones delivered: %zu, fewest whole in a 5 s "
      "window: %zu of %d\n",
      pair->videoFrames.count(), pair->videoSent,
      100.0 * double(pair->videoFrames.count()) / double(std::max<size_t>(1, pair->videoSent)),
      pair->videoFrames.damaged, worst(pair->videoFrames), 5 * lossy::Pair::kFps);
  std::printf("audio packets: %zu of %zu, fewest in a 5 s window: %zu of %d\n", pair->audioFrames.count(),
              pair->audioSent, worst(pair->audioFrames), 5 * lossy::Pair::kAudioPerSecond);
  std::printf("data-channel messages: %zu of %zu\n", pair->messagesReceived, pair->messagesSent);
  pair.reset();
  return 0;
}
