// How a flat function turns exceptions into result codes. The stack's own flat functions use
// it, and so do flat functions built on the stack elsewhere, so every one reports alike and
// nothing throws across the C boundary.
#pragma once

#include "rtc.h"

#include <exception>
#include <stdexcept>

namespace rtc {

// Writes a flat function's failure to the stack's log; never throws.
void logFlatFailure(rtcLogLevel level, const char *function, const char *what) noexcept;

// Runs fn, which returns a flat result. A std::invalid_argument (a bad argument or an unknown
// id) becomes RTC_ERR_INVALID and is logged as a warning; any other exception becomes
// RTC_ERR_FAILURE and is logged as an error.
template <typename F> int wrap(const char *function, F &&fn) noexcept {
  try {
    return fn();
  } catch (const std::invalid_argument &e) {
    logFlatFailure(RTC_LOG_WARNING, function, e.what());
    return RTC_ERR_INVALID;
  } catch (const std::exception &e) {
    logFlatFailure(RTC_LOG_ERROR, function, e.what());
    return RTC_ERR_FAILURE;
  } catch (...) {
    return RTC_ERR_FAILURE;
  }
}

} // namespace rtc
