// The demo's media parts: the test pattern's frame counter survives drawing, encoding and
// decoding exactly and refuses damaged pictures; the encoder makes a live stream a viewer can
// join (keyframes on the interval, parameter sets in front of them, about the asked rate); the
// contact sheet, the WAV file and the pairing files come out as their readers expect.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio.h"
#include "contact_sheet.h"
#include "pairing.h"
#include "test_pattern.h"
#include "video_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace tkrtc_demo;

std::filesystem::path temp_dir() {
  char tmpl[] = "/tmp/tkrtc-demo-media-XXXXXX";
  return std::filesystem::path(::mkdtemp(tmpl));
}

std::vector<uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(TestPattern, CounterReadsBackFromTheDrawnPicture) {
  Picture p(kPatternWidth, kPatternHeight);
  for (uint32_t counter : {0u, 1u, 2u, 255u, 256u, 65535u, 65536u, 12345678u, kMaxFrameCounter}) {
    ASSERT_TRUE(draw_test_pattern(p, counter));
    EXPECT_EQ(read_frame_counter(p.view()), std::optional<uint32_t>(counter)) << counter;
  }
}

TEST(TestPattern, DamagedOrForeignPicturesReadAsNothing) {
  Picture p(kPatternWidth, kPatternHeight);
  ASSERT_TRUE(draw_test_pattern(p, 4242));
  // One block smeared to grey: neither a one nor a zero.
  Picture grey = p;
  grey.fill(128 + 5 * 32, 16, 32, 32, 128, 128, 128);
  EXPECT_EQ(read_frame_counter(grey.view()), std::nullopt);
  // One bit flipped cleanly: the check catches it.
  Picture flipped = p;
  const PictureView v = p.view();
  const bool was_one = v.plane[0][size_t(16 + 16) * size_t(v.stride[0]) + 128 + 23 * 32 + 16] > 128;
  flipped.fill(128 + 23 * 32 + 2, 18, 28, 28, was_one ? 16 : 235, 128, 128);
  EXPECT_EQ(read_frame_counter(flipped.view()), std::nullopt);
  // A picture of another size is not the pattern.
  Picture small(640, 360);
  EXPECT_FALSE(draw_test_pattern(small, 1));
  EXPECT_EQ(read_frame_counter(small.view()), std::nullopt);
}

// NAL unit types in an Annex-B access unit.
std::vector<int> nal_types(const std::vector<uint8_t>& au, bool h265) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(h265 ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

class CodecRoundTrip : public ::testing::TestWithParam<Codec> {};

TEST_P(CodecRoundTrip, LiveStreamDecodesWithEveryCounterInOrder) {
  const Codec codec = GetParam();
  const bool h265 = codec == Codec::h265;
  EncoderSettings settings;
  settings.codec = codec;
  std::string error;
  auto encoder = VideoEncoder::open(settings, &error);
  ASSERT_TRUE(encoder) << error;
  auto decoder = VideoDecoder::open(codec, &error);
  ASSERT_TRUE(decoder) << error;

  Picture p(kPatternWidth, kPatternHeight);
  constexpr int kFrames = 75;
  constexpr int kForced = 70;  // a keyframe asked for off the interval, as a keyframe request does
  std::vector<EncodedFrame> encoded;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(draw_test_pattern(p, uint32_t(i)));
    const size_t before = encoded.size();
    ASSERT_TRUE(encoder->encode(p, i, i == kForced, encoded, &error)) << error;
    // H.264 gives every picture back at once; H.265 at most a few pictures later.
    if (!h265) {
      EXPECT_EQ(encoded.size(), before + 1) << "frame " << i;
    }
    EXPECT_GE(encoded.size() + 3, size_t(i + 1)) << "frame " << i;
  }
  ASSERT_TRUE(encoder->flush(encoded, &error)) << error;
  ASSERT_EQ(encoded.size(), size_t(kFrames));

  std::vector<int64_t> decoded;
  int damaged = 0;
  size_t first_two_seconds = 0;
  for (int i = 0; i < kFrames; ++i) {
    const EncodedFrame& f = encoded[size_t(i)];
    EXPECT_EQ(f.index, i);
    EXPECT_EQ(f.keyframe, i == 0 || i == 60 || i == kForced) << "frame " << i;
    if (f.keyframe) {
      // A viewer can start at any keyframe: the parameter sets travel in front of it.
      const std::vector<int> types = nal_types(f.bytes, h265);
      const int first_set = h265 ? 32 : 7;  // VPS, SPS
      EXPECT_NE(std::find(types.begin(), types.end(), first_set), types.end()) << "frame " << i;
    }
    if (i < 60) first_two_seconds += f.bytes.size();
    ASSERT_TRUE(decoder->decode(f.bytes.data(), f.bytes.size(), i, [&](const DecodedPicture& d) {
      EXPECT_EQ(d.view.width, 1280);
      EXPECT_EQ(d.view.height, 720);
      damaged += d.damaged ? 1 : 0;
      const auto counter = read_frame_counter(d.view);
      ASSERT_TRUE(counter.has_value()) << "picture " << d.tag;
      EXPECT_EQ(int64_t(*counter), d.tag);
      decoded.push_back(*counter);
    }));
    // No look-ahead: each picture comes out of the decoder as soon as its access unit goes in.
    EXPECT_EQ(decoded.size(), size_t(i + 1));
  }
  EXPECT_EQ(damaged, 0);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(decoded[size_t(i)], i);
  // About 4 Mbit/s over the first two seconds.
  const double mbit_s = double(first_two_seconds) * 8 / 2 / 1e6;
  EXPECT_GT(mbit_s, 3.0);
  EXPECT_LT(mbit_s, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip, ::testing::Values(Codec::h264, Codec::h265),
                         [](const auto& info) { return std::string(info.param == Codec::h265 ? "H265" : "H264"); });

TEST(VideoDecoder, GarbageGivesNoPicture) {
  std::string error;
  auto decoder = VideoDecoder::open(Codec::h264, &error);
  ASSERT_TRUE(decoder) << error;
  std::vector<uint8_t> junk(5000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 131 + 7);
  int pictures = 0;
  decoder->decode(junk.data(), junk.size(), 0, [&](const DecodedPicture&) { ++pictures; });
  decoder->flush([&](const DecodedPicture&) { ++pictures; });
  EXPECT_EQ(pictures, 0);
  EXPECT_FALSE(decoder->decode(nullptr, 0, 1, [](const DecodedPicture&) {}));
}

// The PNG's width and height, read back with FFmpeg's PNG decoder.
std::pair<int, int> png_size(const std::vector<uint8_t>& png) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  std::pair<int, int> size{0, 0};
  if (avcodec_open2(c, codec, nullptr) == 0 && av_new_packet(pkt, int(png.size())) == 0) {
    std::copy(png.begin(), png.end(), pkt->data);
    if (avcodec_send_packet(c, pkt) == 0 && avcodec_receive_frame(c, f) == 0) size = {f->width, f->height};
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  return size;
}

TEST(ContactSheet, LaysOutTheChosenTilesAsAReadablePng) {
  const auto dir = temp_dir();
  ContactSheet sheet(320, 180);
  std::string error;
  EXPECT_FALSE(sheet.write_png(dir / "empty.png", 4, 20, &error));
  Picture p(kPatternWidth, kPatternHeight);
  for (uint32_t i = 0; i < 30; ++i) {
    draw_test_pattern(p, i);
    ASSERT_TRUE(sheet.add(p.view()));
  }
  // 20 of 30 tiles, four to a row with a 4-pixel border: 4 x 324 + 4 by 5 x 184 + 4.
  ASSERT_TRUE(sheet.write_png(dir / "sheet.png", 4, 20, &error)) << error;
  EXPECT_EQ(png_size(read_all(dir / "sheet.png")), std::make_pair(1300, 924));
  std::filesystem::remove_all(dir);
}

TEST(Wav, HeaderDescribesTheSamples) {
  const auto dir = temp_dir();
  std::vector<int16_t> samples(480 * 2);
  make_tone(samples.data(), 480, 0);
  std::string error;
  ASSERT_TRUE(write_wav(dir / "a.wav", 48000, 2, samples, &error)) << error;
  const std::vector<uint8_t> b = read_all(dir / "a.wav");
  ASSERT_EQ(b.size(), 44u + 1920u);
  auto le32 = [&](size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  };
  auto le16 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; };
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(le32(4), 36u + 1920u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le16(20), 1u);       // PCM
  EXPECT_EQ(le16(22), 2u);       // channels
  EXPECT_EQ(le32(24), 48000u);   // rate
  EXPECT_EQ(le32(28), 192000u);  // bytes a second
  EXPECT_EQ(le16(32), 4u);       // bytes a frame
  EXPECT_EQ(le16(34), 16u);      // bits
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(le32(40), 1920u);
  EXPECT_EQ(int16_t(le16(44)), samples[0]);
  std::filesystem::remove_all(dir);
}

// The received audio keeps the stream's timeline: a lost 20 ms frame leaves 20 ms of silence
// where it was, so a pip sent at second N is heard at second N of the file.
TEST(AudioTimeline, LostFramesBecomeSilenceOfTheirLength) {
  constexpr int kFrame = 960;  // 20 ms at 48 kHz
  // The library hands over the RTP time (48 kHz) as truncated microseconds.
  auto us = [](uint32_t rtp) { return uint64_t(double(rtp) / 48000.0 * 1e6); };
  struct Case {
    const char* name;
    uint32_t first_rtp;
    std::vector<int> sent;  // frame numbers that arrive, in arrival order
    size_t frames;          // frames per channel in the file
    uint64_t concealed;
  };
  const Case cases[] = {
      {"no loss", 1000, {0, 1, 2, 3}, 4 * kFrame, 0},
      {"one lost", 1000, {0, 1, 3}, 4 * kFrame, kFrame},
      {"a burst lost", 77, {0, 4, 5}, 6 * kFrame, 3 * kFrame},
      {"a duplicate is dropped", 5, {0, 1, 1, 2}, 3 * kFrame, 0},
      {"across the RTP clock's wrap", 0xFFFFFFFFu - 1500, {0, 2, 3}, 4 * kFrame, kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioTimeline timeline;
    for (int n : c.sent) {
      std::vector<int16_t> pcm(size_t(kFrame) * 2, int16_t(100 + n));
      timeline.add(pcm.data(), kFrame, 2, us(c.first_rtp + uint32_t(n * kFrame)));
    }
    EXPECT_EQ(timeline.frames(), c.frames);
    EXPECT_EQ(timeline.concealed_frames(), c.concealed);
    // Each frame sits at its own place: frame n starts at n x 960, silence where one was lost.
    const std::vector<int16_t>& s = timeline.samples();
    for (size_t n = 0; n * kFrame < timeline.frames(); ++n) {
      const bool arrived = std::find(c.sent.begin(), c.sent.end(), int(n)) != c.sent.end();
      EXPECT_EQ(s[n * kFrame * 2], arrived ? int16_t(100 + n) : 0) << "frame " << n;
    }
  }
}

TEST(AudioTimeline, ARestartOfTheSendersClockIsNotALoss) {
  AudioTimeline timeline;
  std::vector<int16_t> pcm(960 * 2, 1);
  timeline.add(pcm.data(), 960, 2, 0);
  timeline.add(pcm.data(), 960, 2, 60'000'000);  // a minute later: a new stream, not a gap
  timeline.add(pcm.data(), 480, 1, 60'020'000);  // another layout does not fit the file
  EXPECT_EQ(timeline.frames(), 1920u);
  EXPECT_EQ(timeline.concealed_frames(), 0u);
}

TEST(Pairing, RoundTripsAndStaysPrivate) {
  Pairing lan;
  lan.codec = Codec::h265;
  for (size_t i = 0; i < 32; ++i) lan.host_key[i] = uint8_t(i);
  lan.address = "127.0.0.1";
  lan.port = 47800;
  lan.secret = Key32{};
  (*lan.secret)[31] = 0xAB;
  std::string error;
  const auto back = parse_pairing(format_pairing(lan), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->mode, SignalingMode::lan);
  EXPECT_EQ(back->codec, Codec::h265);
  EXPECT_EQ(back->host_key, lan.host_key);
  EXPECT_EQ(back->address, "127.0.0.1");
  EXPECT_EQ(back->port, 47800);
  EXPECT_EQ(back->secret, lan.secret);

  Pairing relay;
  relay.mode = SignalingMode::relay;
  relay.host_key = lan.host_key;
  const auto relay_back = parse_pairing(format_pairing(relay), &error);
  ASSERT_TRUE(relay_back) << error;
  EXPECT_EQ(relay_back->mode, SignalingMode::relay);
  EXPECT_FALSE(relay_back->secret.has_value());
  EXPECT_EQ(parse_viewer_key(format_viewer_key(lan.host_key), &error), std::optional<Key32>(lan.host_key));

  // The file holding the secret is the owner's alone.
  const auto dir = temp_dir();
  ASSERT_TRUE(write_private_file(dir / "pairing.txt", format_pairing(lan), &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pairing.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_small_file(dir / "pairing.txt", &error), std::optional<std::string>(format_pairing(lan)));
  std::filesystem::remove_all(dir);
}

TEST(Pairing, RefusesMalformedFiles) {
  const std::string key(64, 'a');
  const std::string good_head = "tkrtc-pairing 1\nmode lan\ncodec h264\nhost_key " + key + "\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another kind of file", "tkrtc-viewer-key 1\nviewer_key " + key + "\n"},
      {"unknown mode", "tkrtc-pairing 1\nmode wifi\ncodec h264\nhost_key " + key + "\n"},
      {"unknown codec", "tkrtc-pairing 1\nmode relay\ncodec vp8\nhost_key " + key + "\n"},
      {"short key", "tkrtc-pairing 1\nmode relay\ncodec h264\nhost_key " + key.substr(2) + "\n"},
      {"key not hex", "tkrtc-pairing 1\nmode relay\ncodec h264\nhost_key " + std::string(64, 'g') + "\n"},
      {"no address", good_head + "port 1\n"},
      {"port 0", good_head + "address 127.0.0.1\nport 0\n"},
      {"port too large", good_head + "address 127.0.0.1\nport 65536\n"},
      {"port not a number", good_head + "address 127.0.0.1\nport 80x\n"},
      {"bad secret", good_head + "address 127.0.0.1\nport 1\nsecret 00\n"},
      {"field twice", good_head + "address 127.0.0.1\nport 1\nport 2\n"},
      {"line without value", good_head + "address\n"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_pairing(c.text, &error).has_value()) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

}  // namespace
