// The send path against a stand-in stack: argument and state checks in their order, the PCM
// pipeline's framing and clock, and what reaches the tracks.
#include "media_send.h"
#include "alloc_hooks.h"
#include "base/log.h"
#include "fake_rtc.h"
#include "session.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

// The session record owns its signaling transport through this deleter; these suites never
// create one, so the signaling is not linked in.
void SignalingTransportDeleter::operator()(SignalingTransport *) const noexcept {}

namespace {

constexpr int kPeer = 9, kVideo = 10, kAudio = 11, kMic = 12, kChannel = 13;

class MediaSend : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_rtc::reset();
    fake_rtc::adopt(kPeer, fake_rtc::Kind::PeerConnection);
    for (int tr : {kVideo, kAudio, kMic}) fake_rtc::adopt(tr, fake_rtc::Kind::Track, kPeer);
    fake_rtc::adopt(kChannel, fake_rtc::Kind::DataChannel, kPeer);
    s.reset(new tkrtc_session());
    s->state = TKRTC_STATE_CONNECTED;
    s->ids.video_track = kVideo;
    s->ids.audio_track = kAudio;
    s->ids.mic_track = kMic;
    s->ids.data_channel = kChannel;
    s->ids.pc = kPeer;
    s->send_video = s->send_audio = s->send_mic = true;
    s->audio.channels = 2;
    s->mic.channels = 1;
    int err = 0;
    s->audio.encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    s->mic.encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    s->audio.resampler.reset(0, 2);
    s->mic.resampler.reset(0, 1);
  }

  // A block of `frames` stereo (or mono) frames of a quiet tone.
  static std::vector<int16_t> pcm(int frames, int channels = 2) {
    std::vector<int16_t> v(size_t(frames) * size_t(channels));
    for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t((i * 37) % 2000 - 1000);
    return v;
  }

  int audio(int frames, uint64_t pts, uint32_t rate = 48000) {
    auto block = pcm(frames);
    return tkrtc_send_audio_pcm(s.get(), block.data(), frames, rate, 2, pts);
  }

  std::vector<uint32_t> sentStamps(int id) const {
    std::vector<uint32_t> r;
    for (auto &m : fake_rtc::sent())
      if (m.id == id) r.push_back(m.rtp);
    return r;
  }

  std::unique_ptr<tkrtc_session> s;  // its audio paths free their codecs
};

uint32_t at48k(uint64_t us) { return uint32_t(us * 48000 / 1000000); }

TEST_F(MediaSend, PassThrough48kOneFrameOnePacket) {
  EXPECT_EQ(audio(960, 1000000), 0);
  ASSERT_EQ(fake_rtc::sent().size(), 1u);
  EXPECT_EQ(fake_rtc::sent()[0].id, kAudio);
  EXPECT_EQ(fake_rtc::sent()[0].rtp, 48000u);
  EXPECT_TRUE(s->audio.pending.empty());
  // The packet is a real 20 ms stereo Opus frame.
  int err = 0;
  OpusDecoder *dec = opus_decoder_create(48000, 2, &err);
  std::vector<int16_t> out(5760 * 2);
  const auto b = fake_rtc::sent()[0].bytes;
  EXPECT_EQ(opus_decode(dec, b.data(), int(b.size()), out.data(), 5760, 0), 960);
  opus_decoder_destroy(dec);
}

TEST_F(MediaSend, HalfFramesWaitAndKeepFirstTime) {
  EXPECT_EQ(audio(480, 5000000), 0);
  EXPECT_TRUE(fake_rtc::sent().empty());
  EXPECT_TRUE(s->audio.clock_valid);
  EXPECT_EQ(s->audio.clock_us, 5000000u);
  EXPECT_EQ(s->audio.pending.size(), 960u);
  EXPECT_EQ(audio(480, 5010000), 0);
  EXPECT_EQ(sentStamps(kAudio), std::vector<uint32_t>{at48k(5000000)});
  EXPECT_EQ(s->audio.clock_us, 5020000u);
}

TEST_F(MediaSend, ClockFollowsCallerOnlyBeyond30ms) {
  const uint64_t p = 2000000;
  audio(960, p);                  // stamped p; clock now p + 20 ms
  audio(960, p + 20000 + 30000);  // 30 ms away: kept
  audio(960, p + 40000 + 30001);  // 30.001 ms away: followed
  audio(960, p + 90001 - 30001);  // behind by 30.001 ms: followed
  audio(960, 0);                  // 0 never moves a valid clock
  EXPECT_EQ(sentStamps(kAudio),
            (std::vector<uint32_t>{at48k(p), at48k(p + 20000), at48k(p + 70001), at48k(p + 60000), at48k(p + 80000)}));
}

TEST_F(MediaSend, FirstTimeFloorsAtZero) {
  audio(480, 100000);  // clock 100000, 10 ms pending
  audio(480, 5000);    // 5 ms minus the 10 ms pending: 0, not a wrapped value; resynchronises
  EXPECT_EQ(sentStamps(kAudio), std::vector<uint32_t>{0u});
  EXPECT_EQ(s->audio.clock_us, 20000u);
}

TEST_F(MediaSend, RateChangeKeepsPendingAndClock) {
  audio(480, 3000000);
  EXPECT_EQ(s->audio.resampler.in_rate, 48000u);
  audio(441, 3000000 + 10000, 44100);  // 481 frames join the 480 waiting: one frame, one left
  EXPECT_EQ(s->audio.resampler.in_rate, 44100u);
  EXPECT_EQ(sentStamps(kAudio), std::vector<uint32_t>{at48k(3000000)});
  EXPECT_EQ(s->audio.pending.size(), 2u);
}

TEST_F(MediaSend, FrameTimesAdvanceEvenWhenSendingFails) {
  fake_rtc::knobs().send_result = -2;
  EXPECT_EQ(audio(960 * 2, 1000000), TKRTC_ERR_TRANSPORT);
  EXPECT_EQ(s->audio.clock_us, 1040000u);
  fake_rtc::knobs().send_result = 0;
  EXPECT_EQ(audio(960, 1040000), 0);
  EXPECT_EQ(sentStamps(kAudio), std::vector<uint32_t>{at48k(1040000)});
}

TEST_F(MediaSend, ConnectionLostMidCallConsumesButDoesNotSend) {
  fake_rtc::knobs().after_send = [this] { s->state = TKRTC_STATE_DISCONNECTED; };
  EXPECT_EQ(audio(960 * 3, 1000000), TKRTC_ERR_NOT_CONNECTED);
  EXPECT_EQ(fake_rtc::sent().size(), 1u);
  EXPECT_TRUE(s->audio.pending.empty());
  EXPECT_EQ(s->audio.clock_us, 1060000u);
  // The track going away instead reports -2.
  fake_rtc::knobs().after_send = [this] { s->ids.audio_track = -1; };
  s->state = TKRTC_STATE_CONNECTED;
  EXPECT_EQ(audio(960 * 2, 1060000), TKRTC_ERR_STATE);
  EXPECT_EQ(fake_rtc::sent().size(), 2u);
}

// Resampling allocates the stream's new samples. When that allocation fails, the call answers
// -3 instead of letting the exception out of the C boundary, and the stream is left exactly as
// it was: the same call afterwards sends what it would have sent without the failure.
TEST_F(MediaSend, AllocationFailureWhileResamplingChangesNothing) {
  struct Stream {
    const char *name;
    std::function<int(const std::vector<int16_t> &, int frames, uint32_t rate, uint64_t pts)> send;
    std::function<std::tuple<std::vector<int16_t>, uint32_t, double, uint64_t, bool, uint64_t>()> state;
    int id;
    int channels;
  };
  const Stream streams[] = {
      {"host audio",
       [&](const std::vector<int16_t> &b, int frames, uint32_t rate, uint64_t pts) {
         return tkrtc_send_audio_pcm(s.get(), b.data(), frames, rate, 2, pts);
       },
       [&] {
         return std::make_tuple(s->audio.pending, s->audio.resampler.in_rate, s->audio.resampler.pos, s->audio.clock_us,
                                s->audio.clock_valid, uint64_t(0));
       },
       kAudio, 2},
      {"microphone",
       [&](const std::vector<int16_t> &b, int frames, uint32_t rate, uint64_t) {
         return tkrtc_send_mic_pcm(s.get(), b.data(), frames, rate, 1);
       },
       [&] {
         return std::make_tuple(s->mic.pending, s->mic.resampler.in_rate, s->mic.resampler.pos, uint64_t(0), false,
                                s->mic.rtp_ts);
       },
       kMic, 1},
  };
  for (const Stream &st : streams) {
    SCOPED_TRACE(st.name);
    // Something to keep: half a frame waiting at 48 kHz, and then a block at 44.1 kHz that
    // needs room for more samples than the pending buffer holds.
    ASSERT_EQ(st.send(pcm(480, st.channels), 480, 48000, 1000000), 0);
    const auto before = st.state();
    const auto block = pcm(4410, st.channels);

    alloc_failure::fail_nth(1);
    const int failed = st.send(block, 4410, 44100, 1010000);
    const bool fired = alloc_failure::triggered();
    alloc_failure::disarm();
    ASSERT_TRUE(fired) << "the call allocated nothing";
    EXPECT_EQ(failed, TKRTC_ERR_NOMEM);
    EXPECT_TRUE(st.state() == before) << "the stream changed";
    EXPECT_TRUE(sentStamps(st.id).empty());

    // 480 waiting + 4800 resampled = 5 frames and 480 samples per channel left over.
    EXPECT_EQ(st.send(block, 4410, 44100, 1010000), 0);
    EXPECT_EQ(sentStamps(st.id).size(), 5u);
  }
  EXPECT_EQ(sentStamps(kAudio),
            (std::vector<uint32_t>{at48k(1000000), at48k(1020000), at48k(1040000), at48k(1060000), at48k(1080000)}));
  EXPECT_EQ(sentStamps(kMic), (std::vector<uint32_t>{0, 960, 1920, 2880, 3840}));
}

TEST_F(MediaSend, AudioPcmChecksInOrder) {
  auto block = pcm(960);
  const int16_t *p = block.data();
  struct Case {
    const char *name;
    std::function<void(tkrtc_session *)> setup;
    std::function<int(tkrtc_session *)> call;
    int expected;
  };
  auto call = [p](int frames, uint32_t rate, int channels) {
    return [=](tkrtc_session *x) { return tkrtc_send_audio_pcm(x, p, frames, rate, channels, 1000); };
  };
  const std::vector<Case> cases = {
      {"null session", [](tkrtc_session *) {},
       [p](tkrtc_session *) { return tkrtc_send_audio_pcm(nullptr, p, 960, 48000, 2, 0); }, -1},
      {"null pcm", [](tkrtc_session *) {},
       [](tkrtc_session *x) { return tkrtc_send_audio_pcm(x, nullptr, 960, 48000, 2, 0); }, -1},
      {"zero frames", [](tkrtc_session *) {}, call(0, 48000, 2), -1},
      {"negative frames", [](tkrtc_session *) {}, call(-5, 48000, 2), -1},
      {"zero rate", [](tkrtc_session *) {}, call(960, 0, 2), -1},
      {"more than 10 s of audio", [](tkrtc_session *) {}, call(960, 95, 2), -1},
      {"bad args before state", [](tkrtc_session *x) { x->ids.audio_track = -1; }, call(0, 48000, 2), -1},
      {"no track", [](tkrtc_session *x) { x->ids.audio_track = -1; }, call(960, 48000, 2), -2},
      {"not sending audio", [](tkrtc_session *x) { x->send_audio = false; }, call(960, 48000, 2), -2},
      {"no encoder before channels",
       [](tkrtc_session *x) {
         opus_encoder_destroy(x->audio.encoder);
         x->audio.encoder = nullptr;
       },
       call(960, 48000, 1), -2},
      {"channel mismatch while not connected", [](tkrtc_session *x) { x->state = TKRTC_STATE_CONNECTING; },
       call(960, 48000, 1), -1},
      {"not connected", [](tkrtc_session *x) { x->state = TKRTC_STATE_CONNECTING; }, call(960, 48000, 2), -6},
  };
  for (const auto &c : cases) {
    SetUp();
    c.setup(s.get());
    EXPECT_EQ(c.call(s.get()), c.expected) << c.name;
    // A refusal leaves the session as it was: nothing buffered, no clock, nothing sent.
    EXPECT_TRUE(s->audio.pending.empty()) << c.name;
    EXPECT_FALSE(s->audio.clock_valid) << c.name;
    EXPECT_TRUE(fake_rtc::sent().empty()) << c.name;
  }
}

TEST_F(MediaSend, MicStampsFromFreeRunningCounter) {
  auto block = pcm(960 * 2 + 100, 1);
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 960 * 2 + 100, 48000, 1), 0);
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 860, 48000, 1), 0);
  EXPECT_EQ(sentStamps(kMic), (std::vector<uint32_t>{0, 960, 1920}));
  // Frames that cannot be sent still count.
  s->state = TKRTC_STATE_DISCONNECTED;
  fake_rtc::knobs().after_send = nullptr;
  s->state = TKRTC_STATE_CONNECTED;
  fake_rtc::knobs().after_send = [this] { s->state = TKRTC_STATE_CONNECTING; };
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 960 * 2, 48000, 1), TKRTC_ERR_NOT_CONNECTED);
  EXPECT_EQ(s->mic.rtp_ts, 960u * 5);
  // A teardown restarts the counter at 0.
  tkrtc_internal::reset_send_state(s.get());
  s->state = TKRTC_STATE_CONNECTED;
  fake_rtc::knobs().after_send = nullptr;
  fake_rtc::clear_sent();
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 960, 16000, 1), 0);  // 2880 frames at 48 kHz
  EXPECT_EQ(sentStamps(kMic), (std::vector<uint32_t>{0, 960, 1920}));
}

TEST_F(MediaSend, MicChecksInOrder) {
  auto block = pcm(960, 1);
  EXPECT_EQ(tkrtc_send_mic_pcm(nullptr, block.data(), 960, 48000, 1), -1);
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), nullptr, 960, 48000, 1), -1);
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 0, 48000, 1), -1);
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 960, 0, 1), -1);
  s->send_mic = false;
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 960, 48000, 2), -2);
  s->send_mic = true;
  s->ids.mic_track = -1;
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 960, 48000, 2), -2);
  s->ids.mic_track = kMic;
  s->state = TKRTC_STATE_NEW;
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 960, 48000, 2), -1);
  EXPECT_EQ(tkrtc_send_mic_pcm(s.get(), block.data(), 960, 48000, 1), -6);
  EXPECT_TRUE(s->mic.pending.empty());
  EXPECT_EQ(s->mic.rtp_ts, 0u);
}

TEST_F(MediaSend, ResetForgetsPendingClockAndRates) {
  audio(480, 7000000);
  auto mic = pcm(500, 1);
  tkrtc_send_mic_pcm(s.get(), mic.data(), 500, 44100, 1);
  tkrtc_internal::reset_send_state(s.get());
  EXPECT_TRUE(s->audio.pending.empty());
  EXPECT_FALSE(s->audio.clock_valid);
  EXPECT_EQ(s->audio.resampler.in_rate, 0u);
  EXPECT_EQ(s->audio.resampler.pos, 0.0);
  EXPECT_EQ(s->audio.resampler.channels, 2);
  EXPECT_TRUE(s->mic.pending.empty());
  EXPECT_EQ(s->mic.resampler.in_rate, 0u);
  // The next call's time starts the clock again.
  audio(960, 9000000);
  EXPECT_EQ(sentStamps(kAudio), std::vector<uint32_t>{at48k(9000000)});
}

TEST_F(MediaSend, EncodedVideoAndAudio) {
  const uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), au, sizeof au, 1000000, true), 0);
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), au, sizeof au, 1000000, false), 0);
  EXPECT_EQ(tkrtc_send_audio_frame(s.get(), au, sizeof au, 1000000), 0);
  // The 64-bit product wraps, then the result is cut to 32 bits.
  const uint64_t big = 0xFFFFFFFFFFFFFFFFull / 90000 + 12345;
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), au, sizeof au, big, false), 0);
  ASSERT_EQ(fake_rtc::sent().size(), 4u);
  EXPECT_EQ(fake_rtc::sent()[0].rtp, 90000u);
  EXPECT_EQ(fake_rtc::sent()[1].rtp, 90000u);
  EXPECT_EQ(fake_rtc::sent()[2].rtp, 48000u);
  EXPECT_EQ(fake_rtc::sent()[3].rtp, uint32_t((big * 90000) / 1000000));
  EXPECT_EQ(fake_rtc::sent()[0].bytes, std::vector<uint8_t>(au, au + sizeof au));
}

TEST_F(MediaSend, EncodedChecksInOrder) {
  const uint8_t au[8] = {0, 0, 0, 1, 0x41, 1, 2, 3};
  const uint8_t zeros[8] = {};
  const size_t tooLong = size_t(std::numeric_limits<int32_t>::max()) + 1;
  EXPECT_EQ(tkrtc_send_video_frame(nullptr, au, 8, 0, false), -1);
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), nullptr, 8, 0, false), -1);
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), au, 0, 0, false), -1);
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), au, tooLong, 0, false), -1);  // never read
  EXPECT_EQ(tkrtc_send_audio_frame(s.get(), au, tooLong, 0), -1);
  s->send_video = false;
  // Bytes without a NAL unit are a bad argument, refused before the state is looked at.
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), zeros, 8, 0, false), -1);
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), au, 8, 0, false), -2);
  s->send_video = true;
  s->ids.audio_track = -1;
  EXPECT_EQ(tkrtc_send_audio_frame(s.get(), au, 8, 0), -2);
  s->state = TKRTC_STATE_FAILED;
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), au, 8, 0, false), -6);
  s->state = TKRTC_STATE_CONNECTED;
  fake_rtc::knobs().timestamp_result = -1;
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), au, 8, 0, false), -5);
  fake_rtc::knobs().timestamp_result = 0;
  fake_rtc::knobs().send_result = -2;
  EXPECT_EQ(tkrtc_send_video_frame(s.get(), au, 8, 0, false), -5);
  EXPECT_EQ(tkrtc_send_video_raw(s.get(), au, 8, 0), -7);
  EXPECT_EQ(tkrtc_send_video_raw(nullptr, nullptr, 0, 0), -7);
}

TEST_F(MediaSend, DataChannel) {
  const uint8_t msg[] = {1, 2, 3};
  EXPECT_EQ(tkrtc_send_data(s.get(), msg, 3), 0);
  ASSERT_EQ(fake_rtc::sent().size(), 1u);
  EXPECT_EQ(fake_rtc::sent()[0].id, kChannel);
  EXPECT_EQ(tkrtc_send_data(nullptr, msg, 3), -1);
  EXPECT_EQ(tkrtc_send_data(s.get(), nullptr, 3), -1);
  EXPECT_EQ(tkrtc_send_data(s.get(), msg, 0), -1);
  EXPECT_EQ(tkrtc_send_data(s.get(), msg, size_t(std::numeric_limits<int32_t>::max()) + 1), -1);
  s->state = TKRTC_STATE_CONNECTING;
  EXPECT_EQ(tkrtc_send_data(s.get(), msg, 3), -2);  // not -6, unlike the media functions
  s->state = TKRTC_STATE_CONNECTED;
  fake_rtc::knobs().channel_open = false;
  EXPECT_EQ(tkrtc_send_data(s.get(), msg, 3), -2);
  fake_rtc::knobs().channel_open = true;
  s->ids.data_channel = -1;
  EXPECT_EQ(tkrtc_send_data(s.get(), msg, 3), -2);
  s->ids.data_channel = kChannel;
  fake_rtc::knobs().send_result = -1;
  EXPECT_EQ(tkrtc_send_data(s.get(), msg, 3), -5);
}

// What counts as an access unit: the packetizer sends the NAL units behind three- or
// four-byte start codes, skipping what comes before the first one and units that are empty or
// zeros. Bytes from which it would send nothing are refused before the stack, with a line
// that says why; the rest is handed over as it is (the packetizer drops the leading bytes).
TEST_F(MediaSend, VideoWithoutANalUnitIsRefusedBeforeTheStack) {
  struct Case {
    const char *name;
    std::vector<uint8_t> au;
    int status;
  };
  const Case cases[] = {
      {"no start code", {0x65, 0x88, 0x84, 0x21}, -1},
      {"only a three-byte start code", {0, 0, 1}, -1},
      {"only a four-byte start code", {0, 0, 0, 1}, -1},
      {"zeros", std::vector<uint8_t>(64, 0), -1},
      {"a start code and zeros (padding)", {0, 0, 0, 1, 0, 0, 0}, -1},
      {"two start codes with nothing between or after", {0, 0, 1, 0, 0, 0, 1}, -1},
      {"00 00 02 is no start code", {0, 0, 2, 0x65, 0x88}, -1},
      {"three-byte start code and a unit", {0, 0, 1, 0x65, 0x88}, 0},
      {"four-byte start code and a unit", {0, 0, 0, 1, 0x65, 0x88}, 0},
      {"a one-byte unit", {0, 0, 1, 0x09}, 0},
      {"a unit that is just 01", {0, 0, 1, 1}, 0},
      {"an empty unit, then a real one", {0, 0, 0, 1, 0, 0, 1, 0x41, 0x9A}, 0},
      {"leading bytes, then a start code and a unit", {0xAA, 0xBB, 0xCC, 0, 0, 0, 1, 0x41, 0x9A}, 0},
  };
  tkrtc::set_log_level(TKRTC_LOG_WARNING);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_rtc::clear_sent();
    ::testing::internal::CaptureStdout();
    const int status = tkrtc_send_video_frame(s.get(), c.au.data(), c.au.size(), 1000, false);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(tkrtc_internal::holds_nal_unit(c.au.data(), c.au.size()), c.status == 0);
    if (c.status == 0) {
      ASSERT_EQ(fake_rtc::sent().size(), 1u);
      EXPECT_EQ(fake_rtc::sent()[0].bytes, c.au);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(fake_rtc::sent().empty());
      EXPECT_EQ(out,
                "tkrtc WARN    tkrtc_send_video_frame: refused with -1: the access unit holds no NAL unit behind an "
                "Annex B start code (00 00 01 or 00 00 00 01)\n");
    }
  }
  tkrtc::set_log_level(TKRTC_LOG_NONE);
}

// A data message may be as large as the channel's limit: the smaller of this end's own and
// what the peer announced (the stack answers it). A larger one is refused before the stack
// with -1 and a line naming the limit, rather than failing inside it (-5).
TEST_F(MediaSend, DataMessagesUpToTheChannelsLimit) {
  const size_t kInt32Max = size_t(std::numeric_limits<int32_t>::max());
  const std::vector<uint8_t> big(262145, 0x5A);  // read only up to a size that is accepted
  struct Case {
    int limit;
    size_t size;
    int status;
  };
  const Case cases[] = {
      {262144, 262144, 0},    {262144, 262145, -1},        {65536, 65536, 0}, {65536, 65537, -1},
      {65536, kInt32Max, -1}, {262144, kInt32Max + 1, -1}, {1, 1, 0},         {1, 2, -1},
  };
  tkrtc::set_log_level(TKRTC_LOG_WARNING);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.size));
    fake_rtc::clear_sent();
    fake_rtc::knobs().max_message_size = c.limit;
    ::testing::internal::CaptureStdout();
    const int status = tkrtc_send_data(s.get(), big.data(), c.size);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(fake_rtc::sent().size(), c.status == 0 ? 1u : 0u);
    if (c.status == 0) {
      EXPECT_EQ(fake_rtc::sent()[0].bytes.size(), c.size);
    } else if (c.size <= kInt32Max) {
      EXPECT_EQ(out,
                "tkrtc WARN    tkrtc_send_data: refused with -1: the message is larger than the data channel's "
                "limit of " +
                    std::to_string(c.limit) +
                    " bytes (the smaller of this end's 262144 and the peer's a=max-message-size)\n");
    }
  }
  tkrtc::set_log_level(TKRTC_LOG_NONE);
}

TEST_F(MediaSend, KeyframeAndBitrateRequests) {
  EXPECT_EQ(tkrtc_request_keyframe(s.get()), 0);
  EXPECT_EQ(tkrtc_set_video_bitrate(s.get(), 2500), 0);
  EXPECT_EQ(tkrtc_set_video_bitrate(s.get(), 4294968), 0);  // the 32-bit product wraps to 704
  EXPECT_EQ(fake_rtc::keyframe_requests(), std::vector<int>{kVideo});
  EXPECT_EQ(fake_rtc::bitrate_requests(), (std::vector<std::pair<int, unsigned>>{{kVideo, 2500000u}, {kVideo, 704u}}));
  fake_rtc::knobs().request_result = -2;
  EXPECT_EQ(tkrtc_request_keyframe(s.get()), -5);
  EXPECT_EQ(tkrtc_set_video_bitrate(s.get(), 1), -5);
  s->ids.video_track = -1;
  EXPECT_EQ(tkrtc_request_keyframe(s.get()), -1);  // -1, not -2
  EXPECT_EQ(tkrtc_set_video_bitrate(s.get(), 1), -1);
  EXPECT_EQ(tkrtc_request_keyframe(nullptr), -1);
  EXPECT_EQ(tkrtc_set_video_bitrate(nullptr, 1), -1);
}

}  // namespace
