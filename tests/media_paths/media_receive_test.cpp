// The receive trampolines against a stand-in stack: keyframe detection, timestamps, the held
// flag seen from inside the callback, and Opus decoding into the application's PCM callbacks.
#include "media_receive.h"
#include "fake_rtc.h"
#include "session.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using tkrtc_internal::on_audio_frame_tramp;
using tkrtc_internal::on_mic_frame_tramp;
using tkrtc_internal::on_video_frame_tramp;

// One video callback as the tests look at it afterwards. The bytes are copied, so a check does not
// depend on how long the callback's pointer stays valid, and `held` is the answer obtained while
// the callback was still running.
struct VideoSeen {
  std::vector<uint8_t> bytes;
  uint64_t ts;
  bool keyframe;
  int held;
};

// One decoded audio callback. Of the samples just the first is kept: the tests check the layout,
// rate and time of the PCM, not its content.
struct AudioSeen {
  int frames, channels, rate;
  uint64_t ts;
  int16_t first;
};

// What the callbacks saw, in order of arrival. Audio and mic have separate lists, so a packet
// delivered to the wrong callback shows up as a wrong count.
struct Received {
  std::vector<VideoSeen> video;
  std::vector<AudioSeen> audio, mic;
};

// Asks for the held flag here because the answer belongs to the frame being delivered; outside the
// callback the tests expect 0.
void onVideo(tkrtc_session *s, const uint8_t *data, size_t size, uint64_t ts, bool key, void *user) {
  static_cast<Received *>(user)->video.push_back({{data, data + size}, ts, key, tkrtc_video_frame_was_held(s)});
}

void onAudio(tkrtc_session *, const int16_t *pcm, int frames, int channels, int rate, uint64_t ts, void *user) {
  static_cast<Received *>(user)->audio.push_back({frames, channels, rate, ts, pcm[0]});
}

void onMic(tkrtc_session *, const int16_t *pcm, int frames, int channels, int rate, uint64_t ts, void *user) {
  static_cast<Received *>(user)->mic.push_back({frames, channels, rate, ts, pcm[0]});
}

// Gives each test a session with real Opus decoders and recording callbacks, and calls the
// trampolines directly, as the stack would. No connection or network thread is involved, so every
// callback has run by the time the trampoline returns.
class MediaReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_rtc::reset();
    s.reset(new tkrtc_session());
    s->callbacks.user_data = &got;
    s->callbacks.on_video_frame = onVideo;
    s->callbacks.on_audio_frame = onAudio;
    s->callbacks.on_mic_frame = onMic;
    s->config.video_codec = TKRTC_CODEC_H264;
    // The channel counts must match the decoders created below: they size the decode buffer and
    // are what the callbacks report.
    s->audio.channels = 2;
    s->mic.channels = 1;
    int err = 0;
    s->audio.decoder = opus_decoder_create(48000, 2, &err);
    s->mic.decoder = opus_decoder_create(48000, 1, &err);
  }

  // Delivers one access unit on track `tr`. Without `info` the frame has neither a timestamp nor
  // anything to look up a held state by.
  void video(const std::vector<uint8_t> &au, const rtcFrameInfo *info = nullptr, int tr = 7) {
    on_video_frame_tramp(tr, reinterpret_cast<const char *>(au.data()), int(au.size()), info, s.get());
  }

  // Encodes a constant signal into one real packet. `frames` counts samples per channel at 48 kHz,
  // so 960 is 20 ms and 480 is 10 ms. A failed encode gives an empty vector, which the caller can
  // assert on.
  static std::vector<uint8_t> opusPacket(int channels, int frames = 960) {
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &err);
    std::vector<int16_t> pcm(size_t(frames) * size_t(channels), 1200);
    std::vector<uint8_t> out(4000);
    const int n = opus_encode(enc, pcm.data(), frames, out.data(), 4000);
    opus_encoder_destroy(enc);
    out.resize(size_t(n > 0 ? n : 0));
    return out;
  }

  // Declared before the session, so it is destroyed after it: the session's callbacks hold a
  // pointer to this object.
  Received got;
  std::unique_ptr<tkrtc_session> s;  // its audio paths free their codecs
};

struct KeyCase {
  const char *name;
  int codec;
  std::vector<uint8_t> au;
  bool keyframe;
};

// The type comes from the byte after a start code, read by codec. H.264 takes the low five bits:
// 0x65 & 0x1F = 5, an IDR slice. H.265 takes the six bits above the lowest: 0x26 >> 1 = 19. Types
// 16, 19, 20 and 21 must count as keyframes there, 1 and 22 must not. The same byte therefore
// means different things: 0x65 is type 50 under H.265, and 0x26 is type 6 under H.264.
TEST_F(MediaReceive, KeyframeDetection) {
  const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1F}, pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C};
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> r;
    for (auto &p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  const std::vector<KeyCase> cases = {
      {"4 bytes never", 1, {0, 0, 1, 0x65}, false},
      {"IDR after long start code", 1, {0, 0, 0, 1, 0x65}, true},
      {"slice type 1", 1, {0, 0, 0, 1, 0x61}, false},
      {"IDR after short start code", 1, {0, 0, 1, 0x65, 0x88}, true},
      {"SPS PPS IDR", 1, join({sps, pps, {0, 0, 1, 0x65, 0x88, 0x80}}), true},
      {"P slices only", 1, join({{0, 0, 0, 1, 0x41, 0x9A}, {0, 0, 1, 0x01, 0x9A, 0x02}}), false},
      {"start code with header past the end", 1, {0x41, 0x9A, 0x00, 0x00, 0x01}, false},
      {"no start code", 1, {0x65, 0x65, 0x65, 0x65, 0x65, 0x65}, false},
      {"H.265 IDR_N_LP", 2, {0, 0, 0, 1, 0x28, 0x01}, true},
      {"H.265 type 19", 2, {0, 0, 0, 1, 0x26, 0x01}, true},
      {"H.265 type 21", 2, {0, 0, 0, 1, 0x2A, 0x01}, true},
      {"H.265 type 16", 2, {0, 0, 1, 0x20, 0x01}, true},
      {"H.265 type 1", 2, {0, 0, 0, 1, 0x02, 0x01}, false},
      {"H.265 type 22", 2, {0, 0, 0, 1, 0x2C, 0x01}, false},
      {"H.265 VPS then IDR", 2, {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x26, 0x01}, true},
      {"H.264 IDR byte under H.265", 2, {0, 0, 0, 1, 0x65, 0x01}, false},
      {"H.265 IDR byte under H.264", 1, {0, 0, 0, 1, 0x26, 0x01}, false},
  };
  for (const auto &c : cases) {
    // Emptied for each case, so that the size check counts this delivery alone. A unit that is no
    // keyframe, or has no start code at all, must still be delivered unchanged.
    got = {};
    s->config.video_codec = c.codec;
    video(c.au);
    ASSERT_EQ(got.video.size(), 1u) << c.name;
    EXPECT_EQ(got.video[0].keyframe, c.keyframe) << c.name;
    EXPECT_EQ(got.video[0].bytes, c.au) << c.name;
  }
}

// Seconds win when they are zero or more: 2.5 gives 2500000 us, and 0.0 gives 0 although the RTP
// timestamp says 90000. Negative or NaN seconds fall back to the RTP timestamp on the 90 kHz video
// clock: 90000 * 1000000 / 90000 = 1000000 us. The largest 32-bit timestamp checks that this
// product is computed in 64 bits.
TEST_F(MediaReceive, VideoTimestamps) {
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x41, 0x00};
  struct Case {
    rtcFrameInfo info;
    uint64_t expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{0, 96, 2.5}, 2500000u},
      {{90000, 96, -1.0}, 1000000u},
      {{4294967295u, 96, -1.0}, 4294967295ull * 1000000 / 90000},
      {{90000, 96, nan}, 1000000u},
      {{90000, 96, 0.0}, 0u},
      {{0, 96, 1e300}, std::numeric_limits<uint64_t>::max()},  // saturated, not undefined
  };
  for (const auto &c : cases) {
    got = {};
    video(au, &c.info);
    ASSERT_EQ(got.video.size(), 1u);
    EXPECT_EQ(got.video[0].ts, c.expected) << c.info.timestamp << " " << c.info.timestampSeconds;
  }
  got = {};
  video(au, nullptr);
  ASSERT_EQ(got.video.size(), 1u);
  EXPECT_EQ(got.video[0].ts, 0u);
}

TEST_F(MediaReceive, HeldFlagOnlyInsideCallback) {
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x41, 0x00};
  fake_rtc::knobs().held_timestamp = 3000;
  fake_rtc::knobs().held_result = 1;
  rtcFrameInfo held{3000, 96, -1.0}, other{6000, 96, -1.0};
  video(au, &held, 9);
  video(au, &other, 9);
  video(au, nullptr, 9);
  ASSERT_EQ(got.video.size(), 3u);
  EXPECT_EQ(got.video[0].held, 1);
  EXPECT_EQ(got.video[1].held, 0);
  EXPECT_EQ(got.video[2].held, 0);  // no frame information: never held, nothing asked
  // Track and timestamp are both passed on as received. Checked before the loop below, whose
  // frames ask again.
  EXPECT_EQ(fake_rtc::held_queries(), (std::vector<std::pair<int, uint32_t>>{{9, 3000}, {9, 6000}}));
  EXPECT_EQ(tkrtc_video_frame_was_held(s.get()), 0);
  EXPECT_EQ(tkrtc_video_frame_was_held(nullptr), 0);
  // The query's failures count as not held.
  for (int failure : {-1, -2, 2}) {
    got = {};
    fake_rtc::knobs().held_result = failure;
    video(au, &held, 9);
    ASSERT_EQ(got.video.size(), 1u);
    EXPECT_EQ(got.video[0].held, 0) << failure;
  }
}

// The unit is a valid IDR, so each call is dropped for its one bad argument: size zero, negative
// size, no session, and last no callback. That last call does carry frame information, which shows
// that no held query is made when nobody would receive the frame.
TEST_F(MediaReceive, VideoDroppedSilently) {
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x65};
  on_video_frame_tramp(7, reinterpret_cast<const char *>(au.data()), 0, nullptr, s.get());
  on_video_frame_tramp(7, reinterpret_cast<const char *>(au.data()), -3, nullptr, s.get());
  on_video_frame_tramp(7, reinterpret_cast<const char *>(au.data()), 5, nullptr, nullptr);
  s->callbacks.on_video_frame = nullptr;
  rtcFrameInfo info{1, 96, -1.0};
  video(au, &info);
  EXPECT_TRUE(got.video.empty());
  EXPECT_TRUE(fake_rtc::held_queries().empty());
}

TEST_F(MediaReceive, OpusDecodedToPcm) {
  const auto stereo = opusPacket(2);
  ASSERT_FALSE(stereo.empty());
  // Audio runs on a 48 kHz RTP clock, so 48000 ticks are 1000000 us; the video clock would make
  // them 533333.
  rtcFrameInfo info{48000, 111, -1.0};
  on_audio_frame_tramp(3, reinterpret_cast<const char *>(stereo.data()), int(stereo.size()), &info, s.get());
  rtcFrameInfo secs{0, 111, 2.5};
  on_audio_frame_tramp(3, reinterpret_cast<const char *>(stereo.data()), int(stereo.size()), &secs, s.get());
  on_audio_frame_tramp(3, reinterpret_cast<const char *>(stereo.data()), int(stereo.size()), nullptr, s.get());
  ASSERT_EQ(got.audio.size(), 3u);
  EXPECT_EQ(got.audio[0].frames, 960);
  EXPECT_EQ(got.audio[0].channels, 2);
  EXPECT_EQ(got.audio[0].rate, 48000);
  EXPECT_EQ(got.audio[0].ts, 1000000u);
  EXPECT_EQ(got.audio[1].ts, 2500000u);
  EXPECT_EQ(got.audio[2].ts, 0u);
  // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can be. The buffer
  // has room for that whatever the packet's own length, here 960.
  EXPECT_EQ(s->audio.decode_buf.size(), 2u * 5760);

  // The mic path has its own decoder, buffer and channel count; a 10 ms packet shows that the
  // frame count comes from the decoder and is not fixed at 960.
  const auto mono = opusPacket(1, 480);
  on_mic_frame_tramp(4, reinterpret_cast<const char *>(mono.data()), int(mono.size()), &info, s.get());
  ASSERT_EQ(got.mic.size(), 1u);
  EXPECT_EQ(got.mic[0].frames, 480);
  EXPECT_EQ(got.mic[0].channels, 1);
  EXPECT_EQ(got.mic[0].ts, 1000000u);
  EXPECT_EQ(s->mic.decode_buf.size(), 5760u);
}

// Nothing may reach a callback when the packet does not decode, is empty, or comes without a
// session, a decoder or a callback.
TEST_F(MediaReceive, AudioDroppedSilently) {
  const auto stereo = opusPacket(2);
  const uint8_t invalid[] = {0x03, 0x00};  // code 3 with a frame count of 0
  on_audio_frame_tramp(3, reinterpret_cast<const char *>(invalid), 2, nullptr, s.get());
  on_audio_frame_tramp(3, reinterpret_cast<const char *>(stereo.data()), 0, nullptr, s.get());
  on_audio_frame_tramp(3, reinterpret_cast<const char *>(stereo.data()), int(stereo.size()), nullptr, nullptr);
  opus_decoder_destroy(s->audio.decoder);
  // Cleared as well as destroyed: the trampoline must see that there is no decoder, and the
  // session would otherwise free it a second time.
  s->audio.decoder = nullptr;
  on_audio_frame_tramp(3, reinterpret_cast<const char *>(stereo.data()), int(stereo.size()), nullptr, s.get());
  // The mic decoder is still in place and can decode a stereo packet to mono, so the missing
  // callback is the reason for this drop.
  s->callbacks.on_mic_frame = nullptr;
  on_mic_frame_tramp(4, reinterpret_cast<const char *>(stereo.data()), int(stereo.size()), nullptr, s.get());
  EXPECT_TRUE(got.audio.empty());
  EXPECT_TRUE(got.mic.empty());
}

}  // namespace
