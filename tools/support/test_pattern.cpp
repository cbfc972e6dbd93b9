#include "test_pattern.h"

#include <array>
#include <cstdlib>
#include <string>

namespace tkrtc_demo {

namespace {

struct Yuv {
  uint8_t y, u, v;
};

// 75% colour bars in BT.601 limited range: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<Yuv, 8> kBars = {{{180, 128, 128},
                                       {162, 44, 142},
                                       {131, 156, 44},
                                       {112, 72, 58},
                                       {84, 184, 198},
                                       {65, 100, 212},
                                       {35, 212, 114},
                                       {16, 128, 128}}};

// The band at the top holds the counter blocks.
constexpr int kBandHeight = 64;
constexpr uint8_t kBandLuma = 40;
constexpr int kDataBits = 24;
constexpr int kCheckBits = 8;
constexpr int kBits = kDataBits + kCheckBits;
constexpr int kCell = 32;  // one bit per 32x32 cell: two macroblocks wide, far above any blur
constexpr int kCellsX = 128;
constexpr int kCellsY = 16;
constexpr uint8_t kOne = 235, kZero = 16;
// A decoded block must sit clearly on one side: anything in between is damage, not a bit.
constexpr int kOneAbove = 176, kZeroBelow = 80;

// CRC-8 (polynomial x^8 + x^2 + x + 1) over the three counter bytes.
uint8_t crc8(uint32_t counter) {
  uint8_t crc = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    crc ^= uint8_t(counter >> shift);
    for (int i = 0; i < 8; ++i) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

uint32_t code_word(uint32_t counter) { return (counter << kCheckBits) | crc8(counter); }

// Seven-segment digits: bit 0 is segment a (top), then b, c, d, e, f, g (middle).
constexpr std::array<uint8_t, 10> kSegments = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

void draw_digit(Picture& p, int x, int y, int digit) {
  constexpr int w = 64, h = 120, t = 14;
  const uint8_t s = kSegments[size_t(digit)];
  const struct {
    int x, y, w, h;
  } seg[7] = {{0, 0, w, t},         {w - t, 0, t, h / 2}, {w - t, h / 2, t, h / 2}, {0, h - t, w, t},
              {0, h / 2, t, h / 2}, {0, 0, t, h / 2},     {0, h / 2 - t / 2, w, t}};
  for (int i = 0; i < 7; ++i)
    if (s & (1 << i)) p.fill(x + seg[i].x, y + seg[i].y, seg[i].w, seg[i].h, 235, 128, 128);
}

// A triangle wave: moves from 0 to span and back at `speed` pixels a frame.
int bounce(uint32_t counter, int speed, int span) {
  if (span <= 0) return 0;
  const int pos = int((uint64_t(counter) * uint64_t(speed)) % uint64_t(2 * span));
  return pos <= span ? pos : 2 * span - pos;
}

}  // namespace

bool draw_test_pattern(Picture& p, uint32_t counter) {
  if (p.width() != kPatternWidth || p.height() != kPatternHeight) return false;
  counter &= kMaxFrameCounter;
  const int W = p.width(), H = p.height();

  // Colour bars scrolling left, 8 pixels a frame.
  const int bars_top = kBandHeight, bars_bottom = 480;
  const int bar_width = W / 8;
  const int shift = int((uint64_t(counter) * 8) % uint64_t(W));
  for (int x = 0; x < W; x += 2) {
    const Yuv& c = kBars[size_t(((x + shift) / bar_width) % 8)];
    p.fill(x, bars_top, 2, bars_bottom - bars_top, c.y, c.u, c.v);
  }

  // A luma ramp sliding right, then a checkerboard sliding down.
  for (int x = 0; x < W; x += 2) {
    const int phase = (x - int((uint64_t(counter) * 6) % 256) + 256 * 8) % 256;
    p.fill(x, bars_bottom, 2, 120, uint8_t(16 + phase * 219 / 255), 128, 128);
  }
  const int check_top = bars_bottom + 120;
  const int down = int((uint64_t(counter) * 2) % 80);
  for (int y = check_top; y < H; y += 2)
    for (int x = 0; x < W; x += 40) {
      const bool light = (((y - check_top - down + 800) / 40) + x / 40) % 2 == 0;
      p.fill(x, y, 40, 2, light ? 200 : 50, light ? 150 : 110, 128);
    }

  // A box bouncing over the bars and the ramp.
  const int box = 128;
  const int bx = bounce(counter, 11, W - box) & ~1;
  const int by = (bars_top + bounce(counter, 7, H - box - bars_top)) & ~1;
  p.fill(bx, by, box, box, 235, 128, 128);
  p.fill(bx + 32, by + 32, box - 64, box - 64, 81, 90, 240);

  // The counter for people: six digits on a dark plate.
  const std::string digits = [&] {
    std::string s = std::to_string(counter);
    return s.size() < 6 ? std::string(6 - s.size(), '0') + s : s;
  }();
  const int plate_w = int(digits.size()) * 80 + 40;
  const int plate_x = ((W - plate_w) / 2) & ~1;
  p.fill(plate_x, 120, plate_w, 160, 16, 128, 128);
  for (size_t i = 0; i < digits.size(); ++i) draw_digit(p, plate_x + 28 + int(i) * 80, 140, digits[i] - '0');

  // The counter for programs: the band of blocks, most significant bit first.
  p.fill(0, 0, W, kBandHeight, kBandLuma, 128, 128);
  const uint32_t word = code_word(counter);
  for (int i = 0; i < kBits; ++i) {
    const bool one = (word >> (kBits - 1 - i)) & 1u;
    p.fill(kCellsX + i * kCell + 2, kCellsY + 2, kCell - 4, kCell - 4, one ? kOne : kZero, 128, 128);
  }
  return true;
}

std::optional<uint32_t> read_frame_counter(const PictureView& v) {
  if (v.width != kPatternWidth || v.height != kPatternHeight || v.plane[0] == nullptr) return std::nullopt;
  uint32_t word = 0;
  for (int i = 0; i < kBits; ++i) {
    const int x0 = kCellsX + i * kCell + 8, y0 = kCellsY + 8;
    int sum = 0;
    for (int y = y0; y < y0 + 16; ++y)
      for (int x = x0; x < x0 + 16; ++x) sum += v.plane[0][size_t(y) * size_t(v.stride[0]) + size_t(x)];
    const int mean = sum / 256;
    if (mean >= kOneAbove)
      word = (word << 1) | 1u;
    else if (mean <= kZeroBelow)
      word <<= 1;
    else
      return std::nullopt;
  }
  const uint32_t counter = word >> kCheckBits;
  if (uint8_t(word & 0xFF) != crc8(counter)) return std::nullopt;
  return counter;
}

}  // namespace tkrtc_demo
