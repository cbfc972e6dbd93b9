#include "resampler.h"

#include <algorithm>
#include <cmath>

void Resampler::process(const int16_t *in, int32_t frames, std::vector<int16_t> &out) {
  const double step = double(in_rate) / double(kOutRate);
  if (frames < 1 || !(step > 0.0))
    return;

  if (channels < 1) {
    // Nothing to write, but the position keeps time with the input.
    while (pos < double(frames))
      pos += step;
    pos -= double(frames);
    return;
  }

  const size_t ch = size_t(channels);
  const size_t last = size_t(frames) - 1;
  // Output frames this block will produce, so the vector grows once.
  if (pos < double(frames))
    out.reserve(out.size() + (size_t(std::ceil((double(frames) - pos) / step)) + 1) * ch);

  while (pos < double(frames)) {
    const double base = std::floor(pos);
    const double frac = pos - base;
    const size_t i0 = std::min(size_t(base), last);
    const size_t i1 = std::min(size_t(base) + 1, last);
    const int16_t *cur = in + i0 * ch;
    const int16_t *next = in + i1 * ch;
    for (size_t c = 0; c < ch; ++c) {
      // Rounded half away from zero, then saturated to the 16-bit range.
      const double value = std::round(double(cur[c]) * (1.0 - frac) + double(next[c]) * frac);
      out.push_back(int16_t(std::clamp(value, -32768.0, 32767.0)));
    }
    pos += step;
  }
  pos -= double(frames);
}
