// Sessions under loss, in a network namespace this test makes for itself, with nftables
// dropping what each end receives (needs root; CI runs as root), after a clean second:
// - consent survives a 15 s blackout (no answer at all) and media resumes after it;
// - under 10% random loss video, audio and data keep flowing in every five-second window, and
//   only whole video frames reach the application;
// - consent expires 30 s into a blackout that does not end, not before, and the state
//   callbacks say so.
#include "../media_paths/scheduling.h"
#include "lossy_pair.hpp"

#include <gtest/gtest.h>
#include "test_run.h"

#include <cstdio>
#include <thread>

namespace {

bool gNetns = false;

TEST(Loss, ConsentOutlastsSilenceShorterThan30sAndMediaFlowsUnder10PercentLoss) {
  if (!gNetns) TKRTC_SKIP_CANNOT_RUN("needs root to make a network namespace");
  lossy::Pair pair;
  ASSERT_TRUE(pair.open());
  // A clean second first, so the receiver knows where the stream starts: whatever it receives
  // after the blackout follows a jump in sequence numbers, which is what this test is about.
  pair.stream(std::chrono::seconds(1));
  ASSERT_GT(pair.videoFrames.count(), 0u) << "no video before any loss";
  if (!pair.setLoss(100)) TKRTC_SKIP_CANNOT_RUN("nftables unavailable");

  // 15 s without a single answer: well within the 30 s consent lasts.
  const size_t receivedBefore = pair.countMessages();
  pair.stream(std::chrono::seconds(15));
  size_t sent = pair.messagesSent;
  EXPECT_LT(pair.failedAfter, 0) << "an end gave up after " << pair.failedAfter << " s of silence";
  EXPECT_EQ(pair.videoFrames.count(), 0u);

  // Then 10% random loss: everything keeps flowing, in every five seconds of it.
  ASSERT_TRUE(pair.setLoss(10));
  pair.stream(std::chrono::seconds(15));
  EXPECT_LT(pair.failedAfter, 0) << "an end gave up after " << pair.failedAfter << " s at 10% loss";
  const auto video = pair.videoFrames.perWindow(5, 15);
  const auto audio = pair.audioFrames.perWindow(5, 15);
  for (size_t i = 0; i < video.size(); ++i) {
    // Three-packet frames without retransmission: about 0.9^4 of them arrive whole.
    EXPECT_GE(video[i], size_t(lossy::Pair::kFps * 5 / 4)) << "video in window " << i;
    EXPECT_GE(audio[i], size_t(lossy::Pair::kAudioPerSecond * 5 * 7 / 10)) << "audio in window " << i;
  }
  // Only whole frames reach the application, however much is lost.
  EXPECT_EQ(pair.videoFrames.damaged, 0u);
  // Reliable and ordered: everything sent arrives, what waited out the blackout included. The
  // blackout has backed SCTP's retransmission timer off to its 10 s ceiling, and at 10% loss a
  // retransmission or its acknowledgement may be lost again, so the backlog gets further
  // five-second windows of the same loss to clear (as long as a 30 s blackout, at most).
  sent += pair.messagesSent;
  for (int extra = 0; extra < 6 && pair.countMessages() - receivedBefore < sent; ++extra) {
    pair.stream(std::chrono::seconds(5));
    EXPECT_LT(pair.failedAfter, 0) << "an end gave up after " << pair.failedAfter << " s at 10% loss";
  }
  EXPECT_GE(pair.countMessages() - receivedBefore, sent);

  // A blackout that does not end: consent expires after 30 s of it, not before. The path is
  // cut while media flows, so the last datagram heard comes just before the drop rule (nft can
  // take seconds on a loaded machine, and a pause in sending would start the silence early).
  bool cut = false;
  std::thread cutter([&] { cut = pair.setLoss(100); });
  pair.stream(std::chrono::seconds(60), true);
  cutter.join();
  ASSERT_TRUE(cut);
  ASSERT_GE(pair.failedAfter, 0) << "nobody noticed the peer was gone";
  EXPECT_GE(pair.failedAfterBlackout(), 29.0);
  EXPECT_LE(pair.failedAfterBlackout(), 40.0);
  for (harness::Peer *p : {&pair.a, &pair.b})
    EXPECT_TRUE(p->waitState(RTC_FAILED)) << "the state callback did not report the failure";
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything starts a thread: the stack's network thread must live in the namespace,
  // and every thread takes the priority of the thread that starts it, so that the machine's
  // other work cannot hold the consent checks and the media past their windows.
  const char *priority = media_e2e::raise_scheduling_priority();
  std::printf("scheduling: %s\n", priority != nullptr ? priority : "unchanged (no privilege to raise it)");
  gNetns = media_e2e::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
