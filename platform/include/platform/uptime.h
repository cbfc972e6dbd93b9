#pragma once

namespace tkrtc_platform {

// Seconds since boot, counting time spent suspended (CLOCK_BOOTTIME).
double system_uptime();

}  // namespace tkrtc_platform
