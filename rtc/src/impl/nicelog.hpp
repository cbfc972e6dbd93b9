// libnice's own messages, routed into the stack's log.
#pragma once

#include "rtc.h"

namespace rtc::impl {

// Sends libnice's warnings and errors to the stack's log from now on, and its debug output
// too when `level` is VERBOSE (it is very chatty).
void routeLibniceLog(rtcLogLevel level);

} // namespace rtc::impl
