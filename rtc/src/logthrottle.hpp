// For a warning that can recur with every frame: the first occurrence is written at once, later
// ones at most once per interval, and each line counts the occurrences held back before it. A
// stream that keeps tripping the warning then writes one line every few seconds, not thirty a
// second.
#pragma once

#include <chrono>
#include <cstdint>

namespace rtc {

class LogThrottle {
public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval) : mInterval(interval) {}

  // Counts one occurrence at `now`. Returns 0 when no line is due; otherwise a line is due now
  // and the result is how many occurrences it reports (this one and those held back since the
  // last line).
  uint64_t occurred(Clock::time_point now) {
    ++mPending;
    if (mWritten && now - mLastLine < mInterval)
      return 0;
    mWritten = true;
    mLastLine = now;
    const uint64_t count = mPending;
    mPending = 0;
    return count;
  }

private:
  const Clock::duration mInterval;
  bool mWritten = false; // a line has been due before
  Clock::time_point mLastLine{};
  uint64_t mPending = 0;
};

} // namespace rtc
