// NAL unit framing shared by the H.264 and H.265 packetizers and depacketizers.
#pragma once

#include "common.hpp"
#include "rtc.h"

#include <utility>
#include <vector>

namespace rtc {

struct NalUnit {
  enum class Separator {
    Length = RTC_NAL_SEPARATOR_LENGTH,                           // 4-byte big-endian length prefix
    LongStartSequence = RTC_NAL_SEPARATOR_LONG_START_SEQUENCE,   // 00 00 00 01
    ShortStartSequence = RTC_NAL_SEPARATOR_SHORT_START_SEQUENCE, // 00 00 01
    StartSequence = RTC_NAL_SEPARATOR_START_SEQUENCE,            // either
  };

  // (offset, size) of every non-empty NAL unit in `data`. Bytes before the first separator are
  // skipped; with a length prefix, a length that runs past the end ends the scan (the truncated
  // unit is not returned).
  static std::vector<std::pair<size_t, size_t>> Split(const binary &data, Separator separator);
};

} // namespace rtc
