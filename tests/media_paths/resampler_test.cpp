#include "resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

TEST(Resampler, PassesThrough48kHzUnchanged) {
  Resampler r;
  r.reset(48000, 2);
  std::vector<int16_t> in;
  for (int i = 0; i < 2 * 333; ++i) in.push_back(int16_t(i * 97 - 30000));
  std::vector<int16_t> out;
  r.process(in.data(), 333, out);
  r.process(in.data(), 333, out);
  ASSERT_EQ(out.size(), 2 * in.size());
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + std::ptrdiff_t(in.size())));
  EXPECT_EQ(r.pos, 0.0);
}

TEST(Resampler, BlocksOf441At44100) {
  Resampler r;
  r.reset(44100, 1);
  std::vector<int16_t> in(441, 1000);
  std::vector<int16_t> out;
  r.process(in.data(), 441, out);
  EXPECT_EQ(out.size(), 481u);  // the first block, starting at position 0
  EXPECT_GE(r.pos, 0.0);
  EXPECT_LT(r.pos, 0.91875);
  // Over a second the count settles at the output rate.
  for (int i = 1; i < 100; ++i) r.process(in.data(), 441, out);
  EXPECT_NEAR(double(out.size()), 48000.0, 1.0);
  for (int16_t v : out) ASSERT_EQ(v, 1000);
}

struct RoundCase {
  int16_t a, b;
  std::vector<int16_t> expected;  // at 24000 Hz: a, (a+b)/2 rounded, b, b (clamped neighbour)
};

TEST(Resampler, RoundsHalvesAwayFromZero) {
  const std::vector<RoundCase> cases = {
      {0, 1, {0, 1, 1, 1}},
      {0, -1, {0, -1, -1, -1}},
      {0, 3, {0, 2, 3, 3}},
      {0, -3, {0, -2, -3, -3}},
      {32767, 32766, {32767, 32767, 32766, 32766}},
      {-32768, -32767, {-32768, -32768, -32767, -32767}},
  };
  for (const auto &c : cases) {
    Resampler r;
    r.reset(24000, 1);
    const int16_t in[2] = {c.a, c.b};
    std::vector<int16_t> out;
    r.process(in, 2, out);
    EXPECT_EQ(out, c.expected) << c.a << " " << c.b;
  }
}

TEST(Resampler, ChannelsKeptApartAndPositionCarried) {
  Resampler r;
  r.reset(32000, 2);  // step 2/3
  const int16_t in[6] = {0, 100, 30, 130, 60, 160};
  std::vector<int16_t> out;
  r.process(in, 3, out);
  // Positions 0, 2/3, 4/3, 2 and 8/3; the last one's right-hand neighbour is clamped to the
  // block's last frame.
  const std::vector<int16_t> expected = {0, 100, 20, 120, 40, 140, 60, 160, 60, 160};
  EXPECT_EQ(out, expected);
  EXPECT_NEAR(r.pos, 1.0 / 3.0, 1e-9);  // 10/3 - 3 carried into the next block
  out.clear();
  r.process(in, 3, out);
  // Positions 1/3, 1, 5/3, 7/3 (and 3, if the sum of steps lands a hair below it).
  const std::vector<int16_t> next = {10, 110, 30, 130, 50, 150, 60, 160};
  ASSERT_GE(out.size(), next.size());
  EXPECT_TRUE(std::equal(next.begin(), next.end(), out.begin()));
}

TEST(Resampler, NoChannelsOnlyAdvances) {
  Resampler r;
  r.reset(44100, 0);
  const int16_t in[4] = {1, 2, 3, 4};
  std::vector<int16_t> out;
  r.process(in, 4, out);
  EXPECT_TRUE(out.empty());
  EXPECT_GE(r.pos, 0.0);
  EXPECT_LT(r.pos, 0.91875);
}

TEST(Resampler, UpsamplesLowRates) {
  Resampler r;
  r.reset(8000, 1);
  std::vector<int16_t> in(80, -5);
  std::vector<int16_t> out;
  r.process(in.data(), 80, out);
  EXPECT_EQ(out.size(), 480u);
}

}  // namespace
