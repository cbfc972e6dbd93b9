#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Rounded to the nearest integer with halves away from zero, then saturated to 16 bits. The
// value lies within the 16-bit range (up to rounding), so the truncating conversion is exact
// and the fraction left over decides the rounding.
int16_t to_sample(double value) {
  int64_t whole = int64_t(value);
  const double rest = value - double(whole);
  if (rest >= 0.5)
    ++whole;
  else if (rest <= -0.5)
    --whole;
  return int16_t(std::clamp<int64_t>(whole, -32768, 32767));
}

}  // namespace

void Resampler::process(const int16_t *in, int32_t frames, std::vector<int16_t> &out) {
  const double step = double(in_rate) / double(kOutRate);
  if (frames < 1 || !(step > 0.0)) return;

  if (channels < 1) {
    // Nothing to write, but the position keeps time with the input.
    while (pos < double(frames)) pos += step;
    pos -= double(frames);
    return;
  }

  const size_t ch = size_t(channels);
  const size_t last = size_t(frames) - 1;
  // Room for every output frame of this block, so the loop writes through a pointer; the
  // estimate allows one frame for rounding in the summed steps, and the surplus is trimmed.
  const size_t start = out.size();
  const size_t estimate = pos < double(frames) ? size_t(std::ceil((double(frames) - pos) / step)) + 1 : 0;
  out.resize(start + estimate * ch);
  int16_t *dst = out.data() + start;
  int16_t *end = out.data() + out.size();

  while (pos < double(frames)) {
    if (dst == end) {
      const size_t used = size_t(dst - out.data());
      out.resize(out.size() + 16 * ch);
      dst = out.data() + used;
      end = out.data() + out.size();
    }
    // pos is never negative, so truncation is the floor.
    const size_t base = size_t(pos);
    const double frac = pos - double(base);
    const size_t i0 = std::min(base, last);
    const size_t i1 = std::min(base + 1, last);
    const int16_t *cur = in + i0 * ch;
    const int16_t *next = in + i1 * ch;
    for (size_t c = 0; c < ch; ++c) {
      *dst++ = to_sample(double(cur[c]) * (1.0 - frac) + double(next[c]) * frac);
    }
    pos += step;
  }
  out.resize(size_t(dst - out.data()));
  pos -= double(frames);
}
