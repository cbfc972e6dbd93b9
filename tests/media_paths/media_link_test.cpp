// Video through a link slower than a keyframe burst: in a network namespace of its own, loopback
// drains at 50 Mbit/s (a tc token bucket), so the packets of a 1.5 MB keyframe wait in front of
// the interface for a quarter of a second, charged to the sending socket. The socket's send queue
// must hold them all: a refused send loses the rest of its batch on our side, which only a resend
// can make up for. Needs root (CI runs as root).
#include "netns_util.h"
#include "session_pair.h"

#include <gtest/gtest.h>
#include "test_run.h"

#include <cstdlib>
#include <thread>

namespace {

using namespace media_e2e;

bool g_netns = false;

TEST(MediaLink, KeyframeBurstsWaitInTheSendQueueInFrontOfASlowerLink) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  Pair p(false);
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.connect());
  const auto first = h264_keyframe(0, 20000);
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_video_frame(p.host, first.data(), first.size(), 0, true); }), TKRTC_OK);
  ASSERT_TRUE(p.viewer_end.wait([&] { return !p.viewer_end.video.empty(); }));

  if (std::system("tc qdisc add dev lo root tbf rate 50mbit burst 64kb limit 64mb") != 0)
    TKRTC_SKIP_CANNOT_RUN("cannot limit the loopback rate (tc)");
  const long refused_before = udp_send_buffer_drops();
  std::vector<std::vector<uint8_t>> sent = {first};
  for (int i = 1; i <= 3; ++i) {
    sent.push_back(h264_keyframe(i, 1500000));
    ASSERT_EQ(tkrtc_send_video_frame(p.host, sent.back().data(), sent.back().size(), uint64_t(i) * 400000, true),
              TKRTC_OK);
    // The next one goes once this one is through the link, as a stream at this rate would.
    ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.video.size() > size_t(i); }))
        << "keyframe " << i
        << " never arrived; sends refused by a full send queue: " << udp_send_buffer_drops() - refused_before;
  }
  const long refused = udp_send_buffer_drops() - refused_before;
  [[maybe_unused]] int rc = std::system("tc qdisc del dev lo root");

  EXPECT_EQ(refused, 0) << "sends refused by a full send queue";
  std::lock_guard<std::mutex> lock(p.viewer_end.m);
  ASSERT_EQ(p.viewer_end.video.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(p.viewer_end.video[i].bytes, sent[i]) << "keyframe " << i;
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything starts a thread: the stack's network thread must live in the namespace.
  g_netns = enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
