// Chaining the requester onto real tracks of the stack and asking it about frames through the
// track ids, with the results and log lines of the stack's flat functions.
#include "nack_chain.h"
#include "nack_requester.h"

#include <rtc/rtc.h>
#include <rtc/track.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;

void collectLog(rtcLogLevel level, const char *message) {
  std::lock_guard lock(g_logMutex);
  // An unknown id is a bad argument, which every flat function logs as a warning.
  if (level == RTC_LOG_ERROR || level == RTC_LOG_WARNING) g_log.emplace_back(message);
}

bool logged(const std::string &text) {
  std::lock_guard lock(g_logMutex);
  for (auto &line : g_log)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

rtc::message_ptr rtp(uint16_t seq, uint32_t ts) {
  auto m = std::make_shared<rtc::Message>(40, rtc::Message::Binary);
  auto *b = reinterpret_cast<uint8_t *>(m->data());
  b[0] = 0x80;
  b[2] = uint8_t(seq >> 8);
  b[3] = uint8_t(seq);
  b[4] = uint8_t(ts >> 24);
  b[5] = uint8_t(ts >> 16);
  b[6] = uint8_t(ts >> 8);
  b[7] = uint8_t(ts);
  return m;
}

// The requesters of a track's chain, in chain order.
std::vector<std::shared_ptr<tkrtc_nack::NackRequester>> requestersOf(int tr) {
  std::vector<std::shared_ptr<tkrtc_nack::NackRequester>> r;
  auto track = rtc::trackFromId(tr);
  for (auto h = track ? track->getMediaHandler() : nullptr; h; h = h->next())
    if (auto n = std::dynamic_pointer_cast<tkrtc_nack::NackRequester>(h)) r.push_back(n);
  return r;
}

// Makes the requester log the frame stamped `ts` as held: its packet answers a NACK.
void holdFrame(tkrtc_nack::NackRequester &r, uint16_t seq, uint32_t ts) {
  rtc::message_vector batch = {rtp(seq, ts - 1)};
  r.incoming(batch, [](rtc::message_ptr) {});
  batch = {rtp(uint16_t(seq + 2), ts + 1)};
  r.incoming(batch, [](rtc::message_ptr) {});
  batch = {rtp(uint16_t(seq + 1), ts)};
  r.incoming(batch, [](rtc::message_ptr) {});
}

class NackChain : public ::testing::Test {
 protected:
  void SetUp() override {
    rtcInitLogger(RTC_LOG_WARNING, collectLog);
    rtcConfiguration config{};
    config.disableAutoNegotiation = true;
    pc = rtcCreatePeerConnection(&config);
    ASSERT_GT(pc, 0);
    video = addTrack(RTC_CODEC_H264, 96, "video");
    audio = addTrack(RTC_CODEC_OPUS, 111, "audio");
  }
  void TearDown() override {
    rtcDeleteTrack(video);
    rtcDeleteTrack(audio);
    rtcDeletePeerConnection(pc);
  }
  int addTrack(rtcCodec codec, int pt, const char *mid) {
    rtcTrackInit init{};
    init.direction = RTC_DIRECTION_RECVONLY;
    init.codec = codec;
    init.payloadType = pt;
    init.ssrc = 0;
    init.mid = mid;
    const int tr = rtcAddTrackEx(pc, &init);
    EXPECT_GT(tr, 0);
    return tr;
  }

  int pc = -1, video = -1, audio = -1;
};

TEST_F(NackChain, UnknownIdsAnswerMinusOneAndLog) {
  EXPECT_EQ(rtcChainRtcpNackRequester(987654, 150, 30, 4), -1);
  EXPECT_EQ(rtcIsFrameHeldForResend(987654, 1), -1);
  EXPECT_EQ(rtcIsFrameHeldForResend(-3, 1), -1);
  // A peer connection's id is not a track's.
  EXPECT_EQ(rtcChainRtcpNackRequester(pc, 150, 30, 4), -1);
  EXPECT_TRUE(logged("Track ID does not exist"));
}

TEST_F(NackChain, QueryWithoutRequesterIsNotHeld) {
  EXPECT_EQ(rtcIsFrameHeldForResend(audio, 0), 0);
  EXPECT_EQ(rtcIsFrameHeldForResend(video, 12345), 0);
}

TEST_F(NackChain, ChainedBehindDepacketizerAndQueried) {
  ASSERT_EQ(rtcSetH264Depacketizer(video, RTC_NAL_SEPARATOR_START_SEQUENCE), 0);
  ASSERT_EQ(rtcChainRtcpReceivingSession(video), 0);
  ASSERT_EQ(rtcChainRtcpNackRequester(video, 150, 30, 4), 0);
  auto requesters = requestersOf(video);
  ASSERT_EQ(requesters.size(), 1u);
  // It is the last handler of the chain.
  auto track = rtc::trackFromId(video);
  EXPECT_EQ(track->getMediaHandler()->last(), requesters[0]);

  EXPECT_EQ(rtcIsFrameHeldForResend(video, 9000), 0);
  holdFrame(*requesters[0], 100, 9000);
  EXPECT_EQ(rtcIsFrameHeldForResend(video, 9000), 1);
  EXPECT_EQ(rtcIsFrameHeldForResend(video, 9001), 1);  // buffered behind the hole
  EXPECT_EQ(rtcIsFrameHeldForResend(video, 8999), 0);
  EXPECT_EQ(rtcIsFrameHeldForResend(audio, 9000), 0);  // nothing chained there
}

TEST_F(NackChain, FirstRequesterInChainOrderAnswers) {
  ASSERT_EQ(rtcChainRtcpNackRequester(video, 150, 30, 4), 0);
  ASSERT_EQ(rtcChainRtcpNackRequester(video, 150, 30, 4), 0);
  auto requesters = requestersOf(video);
  ASSERT_EQ(requesters.size(), 2u);
  holdFrame(*requesters[1], 10, 500);
  EXPECT_EQ(rtcIsFrameHeldForResend(video, 500), 0);
  holdFrame(*requesters[0], 10, 700);
  EXPECT_EQ(rtcIsFrameHeldForResend(video, 700), 1);
}

TEST_F(NackChain, DeletedTrackIsUnknown) {
  ASSERT_EQ(rtcChainRtcpNackRequester(video, 150, 30, 4), 0);
  ASSERT_EQ(rtcDeleteTrack(video), 0);
  EXPECT_EQ(rtcIsFrameHeldForResend(video, 1), -1);
  EXPECT_EQ(rtcChainRtcpNackRequester(video, 150, 30, 4), -1);
}

}  // namespace
