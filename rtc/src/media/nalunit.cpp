#include "nalunit.hpp"

#include <cstring>

namespace rtc {

namespace {

uint8_t at(const binary &d, size_t i) { return std::to_integer<uint8_t>(d[i]); }

// Finds the next start code at or after `from`: its offset and length (3 or 4), or (size, 0)
// when none is left.
std::pair<size_t, size_t> findStartCode(const binary &d, size_t from, NalUnit::Separator sep) {
  const size_t n = d.size();
  for (size_t i = from; i + 3 <= n; ++i) {
    if (at(d, i) != 0 || at(d, i + 1) != 0)
      continue;
    if (sep == NalUnit::Separator::LongStartSequence) {
      if (i + 4 <= n && at(d, i + 2) == 0 && at(d, i + 3) == 1)
        return {i, 4};
      continue;
    }
    if (at(d, i + 2) == 1) {
      if (sep == NalUnit::Separator::StartSequence && i > from && at(d, i - 1) == 0)
        return {i - 1, 4};
      return {i, 3};
    }
  }
  return {n, 0};
}

} // namespace

std::vector<std::pair<size_t, size_t>> NalUnit::Split(const binary &data, Separator separator) {
  std::vector<std::pair<size_t, size_t>> out;
  const size_t n = data.size();
  if (separator == Separator::Length) {
    size_t p = 0;
    while (p + 4 <= n) {
      const size_t len = (size_t(at(data, p)) << 24) | (size_t(at(data, p + 1)) << 16) |
                         (size_t(at(data, p + 2)) << 8) | size_t(at(data, p + 3));
      p += 4;
      if (len > n - p)
        break; // truncated unit: never read past the buffer
      if (len > 0)
        out.emplace_back(p, len);
      p += len;
    }
    return out;
  }

  std::pair<size_t, size_t> code = findStartCode(data, 0, separator); // position, length
  while (code.first < n) {
    const size_t begin = code.first + code.second;
    const std::pair<size_t, size_t> following = findStartCode(data, begin, separator);
    size_t end = following.first;
    if (separator == Separator::StartSequence) {
      // A NAL unit never ends in a zero byte, so trailing zeros belong to the next code or are
      // stream padding (trailing_zero_8bits in Annex B).
      while (end > begin && at(data, end - 1) == 0)
        --end;
    }
    if (end > begin)
      out.emplace_back(begin, end - begin);
    code = following;
  }
  return out;
}

} // namespace rtc
