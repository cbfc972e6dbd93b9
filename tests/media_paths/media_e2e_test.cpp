// End to end through the exported interface and the real stack: the host sends H.264 access
// units, Opus from PCM and data messages; the viewer gets the same access units with their
// times and keyframe flags, decoded PCM and the messages; the viewer's microphone reaches the
// host. Runs inside a private network namespace (scripts/netns-run.sh).
#include "session_pair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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

// The access units tkrtc_send_video_frame takes, and what of them reaches the viewer: the NAL
// units behind the start codes, each behind a four-byte start code, whatever came before the
// first one left out. Bytes that hold no NAL unit are refused (-1) and send nothing, so the
// viewer gets exactly the accepted frames, in order.
TEST(MediaEndToEnd, WhatAnAccessUnitMustHoldAndWhatArrives) {
  Pair p;
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.connect()) << tkrtc_get_state(p.viewer) << " " << tkrtc_get_state(p.host);
  const std::vector<uint8_t> key = h264_keyframe(0, 3000);
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_video_frame(p.host, key.data(), key.size(), 0, true); }), TKRTC_OK);

  const std::vector<uint8_t> slice = {0x41, 0x9A, 0x20, 0x31, 0x42, 0x53};  // a P slice, no zero bytes
  auto with = [&](std::vector<uint8_t> head) {
    head.insert(head.end(), slice.begin(), slice.end());
    return head;
  };
  const std::vector<uint8_t> arrives = with({0, 0, 0, 1});
  struct Case {
    const char *name;
    std::vector<uint8_t> au;
    int status;
  };
  const Case cases[] = {
      {"no start code", slice, TKRTC_ERR_INVALID},
      {"only a start code", {0, 0, 0, 1}, TKRTC_ERR_INVALID},
      {"zeros", std::vector<uint8_t>(32, 0), TKRTC_ERR_INVALID},
      {"a three-byte start code", with({0, 0, 1}), TKRTC_OK},
      {"a four-byte start code", with({0, 0, 0, 1}), TKRTC_OK},
      {"leading bytes before the start code", with({0xAA, 0xBB, 0xCC, 0, 0, 1}), TKRTC_OK},
  };
  size_t expected = 1;  // the keyframe
  uint64_t pts = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pts += 33333;
    EXPECT_EQ(tkrtc_send_video_frame(p.host, c.au.data(), c.au.size(), pts, false), c.status);
    if (c.status != TKRTC_OK) continue;
    ++expected;
    ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.video.size() >= expected; }));
    std::lock_guard<std::mutex> lock(p.viewer_end.m);
    EXPECT_EQ(p.viewer_end.video.back().bytes, arrives);
  }
  // A last frame after everything: had a refused one sent anything, it would show up here.
  pts += 33333;
  ASSERT_EQ(tkrtc_send_video_frame(p.host, key.data(), key.size(), pts, true), TKRTC_OK);
  ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.video.size() >= expected + 1; }));
  std::lock_guard<std::mutex> lock(p.viewer_end.m);
  EXPECT_EQ(p.viewer_end.video.size(), expected + 1);
  EXPECT_EQ(p.viewer_end.video.back().bytes, key);
}

// A data message may be as large as the channel's limit: the smaller of the sender's own
// (262144, which this library's ends also announce) and the a=max-message-size the other end
// announced. Here the viewer hears a host that announces 65536, as other WebRTC stacks do;
// the host hears the viewer's 262144. Larger messages are refused with -1 before the stack.
TEST(MediaEndToEnd, DataMessagesUpToTheLimitTheOtherEndAnnounced) {
  Pair p;
  ASSERT_TRUE(p.ok);
  bool edited = false;
  p.edit_for_viewer = [&](Mail &m) {
    const std::string ours = "a=max-message-size:262144";
    const auto at = m.text.find(ours);
    if (!m.description || at == std::string::npos) return;
    m.text.replace(at, ours.size(), "a=max-message-size:65536");
    edited = true;
  };
  ASSERT_TRUE(p.connect()) << tkrtc_get_state(p.viewer) << " " << tkrtc_get_state(p.host);
  ASSERT_TRUE(edited) << "the host's answer announced no a=max-message-size:262144";

  const size_t kInt32Max = size_t(std::numeric_limits<int32_t>::max());
  std::vector<uint8_t> bytes(262145);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + 7);
  struct Case {
    const char *name;
    bool from_host;
    size_t size;
    int status;
  };
  const Case cases[] = {
      {"host, its own limit", true, 262144, TKRTC_OK},
      {"host, one byte more", true, 262145, TKRTC_ERR_INVALID},
      {"host, 2^31-1", true, kInt32Max, TKRTC_ERR_INVALID},
      {"viewer, the host's announced limit", false, 65536, TKRTC_OK},
      {"viewer, one byte more", false, 65537, TKRTC_ERR_INVALID},
      {"viewer, its own limit", false, 262144, TKRTC_ERR_INVALID},
      {"viewer, 2^31-1", false, kInt32Max, TKRTC_ERR_INVALID},
  };
  // The channel opens a moment after the state says connected.
  const uint8_t hello = 1;
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_data(p.host, &hello, 1); }), TKRTC_OK);
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_data(p.viewer, &hello, 1); }), TKRTC_OK);
  ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.data.size() == 1; }));
  ASSERT_TRUE(p.host_end.wait([&] { return p.host_end.data.size() == 1; }));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tkrtc_session *from = c.from_host ? p.host : p.viewer;
    End &to = c.from_host ? p.viewer_end : p.host_end;
    size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(to.m);
      before = to.data.size();
    }
    EXPECT_EQ(tkrtc_send_data(from, bytes.data(), c.size), c.status);
    if (c.status != TKRTC_OK) continue;
    ASSERT_TRUE(to.wait([&] { return to.data.size() > before; }));
    std::lock_guard<std::mutex> lock(to.m);
    EXPECT_EQ(to.data.back(), std::string(reinterpret_cast<const char *>(bytes.data()), c.size));
  }
  // Nothing refused arrived: one more small message is the next to come.
  ASSERT_EQ(tkrtc_send_data(p.host, &hello, 1), TKRTC_OK);
  ASSERT_EQ(tkrtc_send_data(p.viewer, &hello, 1), TKRTC_OK);
  ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.data.size() == 3; }));
  ASSERT_TRUE(p.host_end.wait([&] { return p.host_end.data.size() == 3; }));
  std::lock_guard<std::mutex> lock(p.viewer_end.m);
  EXPECT_EQ(p.viewer_end.data.back(), std::string(1, char(hello)));
}

}  // namespace
