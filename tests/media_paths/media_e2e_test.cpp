// End to end through the exported interface and the real stack: the host sends H.264 access
// units, Opus from PCM and data messages; the viewer gets the same access units with their
// times and keyframe flags, decoded PCM and the messages; the viewer's microphone reaches the
// host. Runs inside a private network namespace (scripts/netns-run.sh).
#include "session_pair.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace media_e2e;

// The viewer's time for a frame sent at pts: the RTP timestamp (pts on the 90 kHz clock) back in
// microseconds, to within the microsecond that the seconds field may round away.
uint64_t videoTime(uint64_t pts) { return uint64_t((pts * 90000 / 1000000) * 1000000 / 90000); }

TEST(MediaEndToEnd, VideoAudioDataAndMicrophone) {
  Pair p;
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.connect()) << tkrtc_get_state(p.viewer) << " " << tkrtc_get_state(p.host);
  EXPECT_EQ(p.failed_exchanges, 0);

  // Video: a keyframe (large enough to be fragmented), then P frames, a second keyframe.
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint64_t> pts;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(i % 6 == 0 ? h264_keyframe(i, 6000 + size_t(i)) : h264_delta(i, 900 + size_t(i) * 300));
    pts.push_back(5000000 + uint64_t(i) * 16667);
  }
  // The first frame goes once the track is open.
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_video_frame(p.host, sent[0].data(), sent[0].size(), pts[0], true); }),
            TKRTC_OK);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(tkrtc_send_video_frame(p.host, sent[i].data(), sent[i].size(), pts[i], i % 6 == 0), TKRTC_OK);
    std::this_thread::sleep_for(5ms);
  }
  // The depacketizer hands a frame over when the next one starts or its marker arrives.
  ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.video.size() >= sent.size(); })) << p.viewer_end.video.size();
  {
    std::lock_guard<std::mutex> lock(p.viewer_end.m);
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      const auto &got = p.viewer_end.video[i];
      EXPECT_EQ(got.bytes, sent[i]);
      EXPECT_NEAR(double(got.ts_us), double(videoTime(pts[i])), 1.0);
      EXPECT_EQ(got.keyframe, i % 6 == 0);
      EXPECT_EQ(got.held, 0);  // nothing was lost on loopback
    }
  }

  // Host audio from PCM: 10 ms stereo blocks at 48 kHz become 20 ms Opus frames.
  std::vector<int16_t> block(480 * 2);
  for (size_t i = 0; i < block.size(); ++i) {
    const size_t frame = i / 2;  // both channels of a frame carry one sample
    block[i] = int16_t(6000 * std::sin(double(frame) * 0.06));
  }
  const uint64_t audioStart = 8000000;
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_audio_pcm(p.host, block.data(), 480, 48000, 2, audioStart); }),
            TKRTC_OK);
  for (int i = 1; i < 40; ++i) {
    EXPECT_EQ(tkrtc_send_audio_pcm(p.host, block.data(), 480, 48000, 2, audioStart + uint64_t(i) * 10000), TKRTC_OK);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.audio.size() >= 15; })) << p.viewer_end.audio.size();
  {
    std::lock_guard<std::mutex> lock(p.viewer_end.m);
    for (const auto &a : p.viewer_end.audio) {
      EXPECT_EQ(a.frames, 960);
      EXPECT_EQ(a.channels, 2);
      EXPECT_EQ(a.rate, 48000);
      // 20 ms steps on the 48 kHz clock (the seconds field may round a microsecond away).
      // The pipeline's clock starts at the first block's time.
      ASSERT_GE(a.ts_us + 1, audioStart);
      EXPECT_LE((a.ts_us + 1 - audioStart) % 20000, 2u) << a.ts_us;
    }
  }

  // Data both ways on "meta".
  const uint8_t hello[] = {'m', 'e', 't', 'a', 0, 1};
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_data(p.host, hello, sizeof hello); }), TKRTC_OK);
  ASSERT_EQ(tkrtc_send_data(p.viewer, hello, 4), TKRTC_OK);
  ASSERT_TRUE(p.viewer_end.wait([&] { return !p.viewer_end.data.empty(); }));
  ASSERT_TRUE(p.host_end.wait([&] { return !p.host_end.data.empty(); }));
  EXPECT_EQ(p.viewer_end.data[0], std::string(reinterpret_cast<const char *>(hello), sizeof hello));
  EXPECT_EQ(p.host_end.data[0], "meta");

  // The viewer's microphone: mono 16 kHz PCM reaches the host as 20 ms frames at 48 kHz.
  std::vector<int16_t> mic(320, 700);
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_mic_pcm(p.viewer, mic.data(), 320, 16000, 1); }), TKRTC_OK);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(tkrtc_send_mic_pcm(p.viewer, mic.data(), 320, 16000, 1), TKRTC_OK);
  ASSERT_TRUE(p.host_end.wait([&] { return p.host_end.mic.size() >= 8; })) << p.host_end.mic.size();
  {
    std::lock_guard<std::mutex> lock(p.host_end.m);
    for (const auto &a : p.host_end.mic) {
      EXPECT_EQ(a.frames, 960);
      EXPECT_EQ(a.channels, 1);
      EXPECT_EQ(a.rate, 48000);
    }
    // Stamped from the free-running counter: 0, 960, ... on the 48 kHz clock.
    EXPECT_EQ(p.host_end.mic[0].ts_us, 0u);
    EXPECT_NEAR(double(p.host_end.mic[1].ts_us), 20000.0, 1.0);
  }
}

}  // namespace
