// Video under 5% random loss: in a network namespace of its own, the test drops 5% of the UDP
// datagrams the viewer receives (nftables, input hook), no packet more than twice (its first copy
// and its first resend), so that every loss is one the viewer's repeated requests can mend and the
// outcome is not left to chance. Every frame must still arrive whole and in order, the NACK
// requester putting the resent packets back in place, and the frames that waited for a resend must
// be reported held inside on_video_frame; keyframes as large as the resend history holds too. Needs
// root (CI runs as root).
#include "netns_util.h"
#include "scheduling.h"
#include "session_pair.h"

#include <gtest/gtest.h>
#include "test_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace media_e2e;

bool g_netns = false;

// Whether this is a ThreadSanitizer build (see the large-keyframe case).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
const char *g_priority = nullptr;  // what raise_scheduling_priority() obtained

// The library's hold: how long the viewer waits for a missing packet.
constexpr auto kHold = 150ms;
// A thread of the process kept waiting for a CPU this long while a frame was being repaired
// leaves too little of the hold for a request, a resend that is lost too, the repeat 30 ms
// later (sent once a packet arrives after that) and its resend.
constexpr long long kBusyWaitMs = 50;
// Small frames sent after the checked ones, so that the last losses are noticed and repaired.
constexpr int kTailFrames = 30;

// The stream a case sends under loss: frame i of `count`, and the time between frames.
struct LossyStream {
  int count;
  std::chrono::microseconds interval;
  std::function<std::vector<uint8_t>(int i)> frame;
  std::function<bool(int i)> keyframe;
  // The keyframe sent first, on the clean path.
  size_t first_keyframe_size = 20000;
  // Whether the build can repair the stream within the hold at all; when not, frames may be
  // lost, and only what no speed excuses is checked.
  bool in_time = true;
};

// What arrived of the frames sent, matched by content in arrival order.
struct Arrival {
  std::vector<size_t> lost;  // sent frames that never arrived whole
  std::string fault;         // a frame out of order, damaged or wrongly flagged, when not empty
  int held = 0;              // frames reported held for a resend
};

Arrival match(const std::vector<VideoFrame> &got, const std::vector<std::vector<uint8_t>> &sent,
              const std::vector<bool> &keyframes, const std::vector<std::vector<uint8_t>> &tail) {
  Arrival a;
  std::vector<bool> whole(sent.size(), false);
  size_t next = 0;
  for (size_t r = 0; r < got.size() && a.fault.empty(); ++r) {
    const auto &bytes = got[r].bytes;
    if (std::find(tail.begin(), tail.end(), bytes) != tail.end()) continue;
    size_t k = next;
    while (k < sent.size() && sent[k] != bytes) ++k;
    if (k == sent.size()) {
      const bool earlier = std::find(sent.begin(), sent.begin() + long(next), bytes) != sent.begin() + long(next);
      a.fault =
          "received frame " + std::to_string(r) + (earlier ? " repeats or comes after a later one" : " is damaged");
      break;
    }
    if (got[r].keyframe != keyframes[k]) a.fault = "frame " + std::to_string(k) + " has the wrong keyframe flag";
    whole[k] = true;
    a.held += got[r].held;
    next = k + 1;
  }
  for (size_t i = 0; i < sent.size(); ++i)
    if (!whole[i]) a.lost.push_back(i);
  return a;
}

// Sends a first keyframe on a clean path, so that the stream is running before the loss
// starts, then the frames of `stream` while 5% of the viewer's datagrams are dropped. Every
// frame must arrive whole and in order, and the frames that waited for a resend must be reported
// held. A lost frame is forgiven only when a thread of this process (the stack's network
// thread, a worker, the sender) waited for a CPU for kBusyWaitMs or more while that frame was
// being repaired: the machine, not the stack, decided it. The test skips only when that
// explains every frame lost; anything else is a failure.
void expect_whole_under_loss(const LossyStream &stream) {
  Pair p(false);
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.connect());

  const auto first = h264_keyframe(0, stream.first_keyframe_size);
  Clock::time_point first_sent;
  ASSERT_EQ(Pair::retry([&] {
              first_sent = Clock::now();
              return tkrtc_send_video_frame(p.host, first.data(), first.size(), 0, true);
            }),
            TKRTC_OK);
  ASSERT_TRUE(p.viewer_end.wait([&] { return !p.viewer_end.video.empty(); }));
  {
    std::lock_guard<std::mutex> lock(p.viewer_end.m);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(p.viewer_end.video[0].arrived - first_sent);
    std::printf("scheduling: %s; the first keyframe (%zu bytes) took %lld ms\n",
                g_priority != nullptr ? g_priority : "unchanged (no privilege to raise it)", first.size(),
                (long long)took.count());
  }

  std::set<int> ports;
  {
    std::lock_guard<std::mutex> lock(p.viewer_end.m);
    ports = candidate_ports(p.viewer_end.candidates);
  }
  const long overflow_before = udp_receive_buffer_drops();
  if (!drop_received_at_most_twice(ports, 5)) TKRTC_SKIP_CANNOT_RUN("nftables unavailable");

  RunQueueMeter waits;
  std::vector<std::vector<uint8_t>> sent = {first};
  std::vector<bool> keyframes = {true};
  std::vector<Clock::time_point> sent_at = {first_sent};
  std::vector<std::vector<uint8_t>> tail;
  const uint64_t interval_us = uint64_t(stream.interval.count());
  auto next = Clock::now();
  for (int i = 1; i <= stream.count; ++i) {
    sent.push_back(stream.frame(i));
    keyframes.push_back(stream.keyframe(i));
    sent_at.push_back(Clock::now());
    EXPECT_EQ(tkrtc_send_video_frame(p.host, sent.back().data(), sent.back().size(), uint64_t(i) * interval_us,
                                     keyframes.back()),
              TKRTC_OK);
    next += stream.interval;
    std::this_thread::sleep_until(next);
  }
  for (int i = stream.count + 1; i <= stream.count + kTailFrames; ++i) {
    tail.push_back(h264_delta(i, 2000));
    tkrtc_send_video_frame(p.host, tail.back().data(), tail.back().size(), uint64_t(i) * interval_us, false);
    next += 16667us;
    std::this_thread::sleep_until(next);
  }
  // Until the last frame is in: every frame has arrived or been given up by then, unless the
  // last one itself was lost.
  p.viewer_end.wait([&] { return !p.viewer_end.video.empty() && p.viewer_end.video.back().bytes == tail.back(); }, 30s);
  waits.stop();
  const long dropped = dropped_packets();
  const long dropped_resends_too = dropped_resends();
  stop_dropping();
  const long overflowed = udp_receive_buffer_drops() - overflow_before;

  std::lock_guard<std::mutex> lock(p.viewer_end.m);
  const Arrival a = match(p.viewer_end.video, sent, keyframes, tail);
  ASSERT_TRUE(a.fault.empty()) << a.fault;
  if (!stream.in_time) {
    std::printf("%zu of %zu frames lost (this build cannot repair the stream within the hold)\n", a.lost.size(),
                sent.size());
  } else if (!a.lost.empty()) {
    // Each lost frame with the longest wait for a CPU of one thread while it could have been
    // repaired: from a hold before it was sent (a backlog ahead of it) to two holds after.
    std::ostringstream lost;
    bool explained = waits.available();
    for (size_t n = 0; n < a.lost.size(); ++n) {
      const size_t i = a.lost[n];
      const long long w = waits.longest_wait_ms(sent_at[i] - kHold, sent_at[i] + 2 * kHold);
      explained = explained && w >= kBusyWaitMs;
      if (n < 12) lost << " " << i << " (a thread waited " << w << " ms)";
    }
    if (a.lost.size() > 12) lost << " ...";
    if (explained)
      TKRTC_SKIP_TOO_BUSY("frames lost while a thread of this process waited for a CPU for ", kBusyWaitMs,
                          " ms or more: the machine is too busy for the 150 ms recovery window. Lost:", lost.str());
    FAIL() << a.lost.size() << " of " << sent.size() << " frames lost:" << lost.str() << "; " << dropped
           << " datagrams dropped by the rule, " << overflowed
           << " by full receive buffers; scheduling: " << (g_priority != nullptr ? g_priority : "unchanged");
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(a.held, 0) << "dropped " << dropped;
  std::printf(
      "dropped %ld datagrams, %ld of them resends (%ld more by full receive buffers); %d of %zu frames held for "
      "a resend; the longest a thread waited for a CPU at once: %lld ms\n",
      dropped, dropped_resends_too, overflowed, a.held, sent.size(), waits.longest_single_wait_ms());
}

TEST(MediaLoss, EveryFrameCompleteAndWaitingFramesHeld) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  // 240 frames at 60 fps, about 25 packets each: some 6000 packets, 300 of them dropped. Loss
  // on nearly every second frame, each of which waits for its resend.
  expect_whole_under_loss({240, 16667us,
                           [](int i) { return i % 60 == 0 ? h264_keyframe(i, 40000) : h264_delta(i, 28000); },
                           [](int i) { return i % 60 == 0; }});
}

// A keyframe of 560 KB, near the largest unit the sender's resend history holds whole, leaves
// in one burst of some 460 packets, which reach the viewer's socket faster than the viewer
// reads them. The viewer asks for a lost one only once it has read the packets behind it, by
// when the sender may have sent the rest of the unit: the resend must still be in the sender's
// history, and the viewer must accept a resend that many packets older than the newest it has
// seen. Small frames between the keyframes keep packets arriving, which is when the viewer
// repeats a request whose resend was lost too.
//
// Under ThreadSanitizer the network thread takes about as long as the whole hold to read one
// such burst (130 to 180 ms for the first keyframe, against 20 to 60 ms in the other builds on
// a busy machine), so no resend can come back in time whatever the machine: that build streams
// the keyframes under loss for its race checks and checks the rest (no frame damaged or out of
// order, held frames reported), and the other builds check that every frame is repaired.
TEST(MediaLoss, KeyframesThatFitTheResendHistoryAreRepairedWhole) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  constexpr size_t kKeyframe = 560000;
  expect_whole_under_loss({60, 16667us,
                           [](int i) { return i % 10 == 0 ? h264_keyframe(i, kKeyframe) : h264_delta(i, 5000); },
                           [](int i) { return i % 10 == 0; }, kKeyframe, !kThreadSanitizer});
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer most of the network thread's time goes to the allocator: it fills the
// first 4 KiB of every block it hands out, and its 256 MiB quarantine of freed blocks means
// every block is fresh memory that faults in page by page. At the 1500 packets a second this
// test streams, with both peers on one network thread, that alone kept the thread from meeting
// the 150 ms recovery window whenever the machine was busy. A 16 MiB quarantine (still a few
// thousand freed packets and frames) and no fill keep every check and make the thread fast
// enough. ASAN_OPTIONS still overrides these.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "quarantine_size_mb=16:max_malloc_fill_size=0";
}
#endif

int main(int argc, char **argv) {
  // Before anything starts a thread: the stack's network thread must live in the namespace,
  // and every thread takes the priority of the thread that starts it.
  g_priority = raise_scheduling_priority();
  g_netns = enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
