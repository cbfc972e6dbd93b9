/*
 * Gives the seconds since boot, time asleep included, or 0.0 on failure.
 */
#include "platform/uptime.h"

#include <time.h>

namespace tkrtc_platform {

double system_uptime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tkrtc_platform
