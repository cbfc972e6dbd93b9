#include "base/refusal.h"

#include <string>

// The stack's own logger (internal to rtc/, reached through its source folder).
#include "log.hpp"

namespace tkrtc {

int refuse(const char *function, int code, const char *reason) noexcept {
  if (!rtc::log::enabled(RTC_LOG_WARNING)) return code;
  try {
    rtc::log::write(RTC_LOG_WARNING, function, 0, "refused with " + std::to_string(code) + ": " + reason);
  } catch (...) {
    // A log line lost to an allocation failure changes nothing about the refusal.
  }
  return code;
}

}  // namespace tkrtc
