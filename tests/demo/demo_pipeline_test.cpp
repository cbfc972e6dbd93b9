// The demo's media pipeline without the helper or the built-in signaling: the live-encoded test
// pattern goes from a host session to a viewer session (connected by the application carrying
// descriptions and candidates), and every frame decodes on arrival with its counter in order.
// Where the two ends are set to different codecs, no video is delivered as the wrong codec: each
// end says so once, naming both, and audio and data still flow.
// Runs in a network namespace of its own; needs root (CI runs as root).
#include <gtest/gtest.h>
#include "test_run.h"

#include "netns_util.h"
#include "session_pair.h"
#include "test_pattern.h"
#include "video_codec.h"

namespace {

using namespace media_e2e;
using namespace tkrtc_demo;

bool g_netns = false;

struct Codecs {
  Codec host, viewer;
};

int32_t setting(Codec c) { return c == Codec::h265 ? TKRTC_CODEC_H265 : TKRTC_CODEC_H264; }
std::string name(Codec c) { return c == Codec::h265 ? "H265" : "H264"; }

class DemoPipeline : public ::testing::TestWithParam<Codecs> {};

// Ends set to different codecs: the connection stays for audio and data, video is refused.
void expect_video_refused(Pair& p) {
  // Each end said why, once, naming both codecs.
  for (End* e : {&p.host_end, &p.viewer_end}) {
    std::lock_guard<std::mutex> lock(e->m);
    ASSERT_EQ(e->errors.size(), 1u) << (e == &p.host_end ? "host" : "viewer");
    EXPECT_EQ(e->errors[0].code, TKRTC_ERR_SIGNALING);
    for (const char* word : {"video codec mismatch", "H.264", "H.265"})
      EXPECT_NE(e->errors[0].text.find(word), std::string::npos) << e->errors[0].text;
  }
  const std::vector<uint8_t> h264 = h264_keyframe(0, 3000), h265 = h265_keyframe(0, 3000);
  for (const auto* au : {&h264, &h265})
    EXPECT_EQ(tkrtc_send_video_frame(p.host, au->data(), au->size(), 1000, true), TKRTC_ERR_UNSUPPORTED);

  // Data both ways, and the host's audio.
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_data(p.viewer, hello, sizeof hello); }), TKRTC_OK);
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_data(p.host, hello, sizeof hello); }), TKRTC_OK);
  std::vector<int16_t> block(960 * 2, 1000);
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_audio_pcm(p.host, block.data(), 960, 48000, 2, 0); }), TKRTC_OK);
  EXPECT_TRUE(p.host_end.wait([&] { return !p.host_end.data.empty(); }));
  EXPECT_TRUE(p.viewer_end.wait([&] { return !p.viewer_end.data.empty() && !p.viewer_end.audio.empty(); }));
  // Whatever the stacks still had queued has been delivered: no frame among it.
  ASSERT_TRUE(drain_callbacks());
  std::lock_guard<std::mutex> lock(p.viewer_end.m);
  EXPECT_TRUE(p.viewer_end.video.empty()) << p.viewer_end.video.size() << " frames delivered";
}

TEST_P(DemoPipeline, EncodedPatternDecodesWhereTheCodecsMatchAndIsRefusedWhereNot) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  const Codec codec = GetParam().host;
  Pair p(false, setting(codec), setting(GetParam().viewer));
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.connect(90s));  // generous: sanitizer builds on a busy machine connect slowly
  if (GetParam().host != GetParam().viewer) {
    expect_video_refused(p);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(p.viewer_end.m);
    EXPECT_TRUE(p.viewer_end.errors.empty()) << p.viewer_end.errors[0].text;
  }
  {
    std::lock_guard<std::mutex> lock(p.host_end.m);
    EXPECT_TRUE(p.host_end.errors.empty()) << p.host_end.errors[0].text;
  }

  EncoderSettings settings;
  settings.codec = codec;
  std::string error;
  auto encoder = VideoEncoder::open(settings, &error);
  ASSERT_TRUE(encoder) << error;
  Picture picture(kPatternWidth, kPatternHeight);

  constexpr int kFrames = 45;  // one and a half seconds at 30 fps
  std::vector<EncodedFrame> encoded;
  for (int i = 0; i < kFrames; ++i) {
    draw_test_pattern(picture, uint32_t(i));
    ASSERT_TRUE(encoder->encode(picture, i, false, encoded, &error)) << error;
  }
  ASSERT_TRUE(encoder->flush(encoded, &error)) << error;
  ASSERT_EQ(encoded.size(), size_t(kFrames));

  auto next = Clock::now();
  for (const EncodedFrame& f : encoded) {
    const uint64_t pts = uint64_t(f.index) * 1000000 / 30;
    // The first frame waits for the tracks to open.
    auto send = [&] { return tkrtc_send_video_frame(p.host, f.bytes.data(), f.bytes.size(), pts, f.keyframe); };
    ASSERT_EQ(f.index == 0 ? Pair::retry(send) : send(), TKRTC_OK) << "frame " << f.index;
    next += 33333us;
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(p.viewer_end.wait([&] { return p.viewer_end.video.size() >= size_t(kFrames); }))
      << p.viewer_end.video.size() << " of " << kFrames << " frames arrived";

  auto decoder = VideoDecoder::open(codec, &error);
  ASSERT_TRUE(decoder) << error;
  std::vector<int64_t> counters;
  std::lock_guard<std::mutex> lock(p.viewer_end.m);
  for (size_t i = 0; i < p.viewer_end.video.size(); ++i) {
    const auto& frame = p.viewer_end.video[i];
    EXPECT_EQ(frame.keyframe, i == 0) << i;
    decoder->decode(frame.bytes.data(), frame.bytes.size(), int64_t(i), [&](const DecodedPicture& d) {
      EXPECT_FALSE(d.damaged) << d.tag;
      EXPECT_EQ(d.view.width, 1280);
      EXPECT_EQ(d.view.height, 720);
      const auto counter = read_frame_counter(d.view);
      counters.push_back(counter ? int64_t(*counter) : -1);
    });
  }
  ASSERT_EQ(counters.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(counters[size_t(i)], i);
}

INSTANTIATE_TEST_SUITE_P(HostAndViewer, DemoPipeline,
                         ::testing::Values(Codecs{Codec::h264, Codec::h264}, Codecs{Codec::h265, Codec::h265},
                                           Codecs{Codec::h265, Codec::h264}, Codecs{Codec::h264, Codec::h265}),
                         [](const auto& info) {
                           return "Host" + name(info.param.host) + "Viewer" + name(info.param.viewer);
                         });

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts a thread: the stack's network thread must live in the namespace.
  g_netns = enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
