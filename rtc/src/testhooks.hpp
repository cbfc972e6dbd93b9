// Hooks for the stack's own tests, reached by integer id like the flat functions. Not part of
// the flat interface and not for applications.
#pragma once

#include "common.hpp"

#include <functional>

namespace rtc::testhooks {

// Every plain RTP packet connection `pc` is about to protect is shown to `filter` and dropped
// (as if lost on the wire) when it returns true. Set it before the connection is set up; it
// stays for the connection's life. False for an unknown id.
bool SetMediaSendFilter(int pc, std::function<bool(const binary &packet)> filter);

} // namespace rtc::testhooks
