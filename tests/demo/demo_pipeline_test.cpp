// The demo's media pipeline without the helper or the built-in signaling: the live-encoded test
// pattern goes from a host session to a viewer session (connected by the application carrying
// descriptions and candidates), and every frame decodes on arrival with its counter in order.
// Runs in a network namespace of its own; needs root (CI runs as root).
#include <gtest/gtest.h>

#include "netns_util.h"
#include "session_pair.h"
#include "test_pattern.h"
#include "video_codec.h"

namespace {

using namespace media_e2e;
using namespace tkrtc_demo;

bool g_netns = false;

class DemoPipeline : public ::testing::TestWithParam<Codec> {};

TEST_P(DemoPipeline, EncodedPatternCrossesTwoSessionsAndDecodes) {
  if (!g_netns) GTEST_SKIP() << "needs root to create a network namespace";
  const Codec codec = GetParam();
  Pair p(false, codec == Codec::h265 ? TKRTC_CODEC_H265 : TKRTC_CODEC_H264);
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.connect(90s));  // generous: sanitizer builds on a busy machine connect slowly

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

INSTANTIATE_TEST_SUITE_P(Codecs, DemoPipeline, ::testing::Values(Codec::h264, Codec::h265),
                         [](const auto& info) { return std::string(info.param == Codec::h265 ? "H265" : "H264"); });

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts a thread: the stack's network thread must live in the namespace.
  g_netns = enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
