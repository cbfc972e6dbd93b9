// The default configuration and the size rule of the size-tagged records.
#ifndef TKRTC_CONFIG_H
#define TKRTC_CONFIG_H

#include <cstddef>

#include <rtc/rtc.h>

#include "tavik_webrtc.h"

namespace tkrtc_internal {

// Both records are 104 bytes; callers built against an older, shorter record pass a prefix.
inline constexpr size_t kRecordSize = 104;
static_assert(sizeof(tkrtc_config) == kRecordSize && sizeof(tkrtc_callbacks) == kRecordSize);

// The complete default record: zero bytes, then the documented defaults.
tkrtc_config default_config() noexcept;
// A record size the library accepts: 1 to 104 bytes.
bool record_size_ok(size_t size) noexcept;
// The library's log levels (0 none .. 4 debug, above means warning) in the stack's terms.
rtcLogLevel stack_log_level(unsigned int level) noexcept;

}  // namespace tkrtc_internal

#endif  // TKRTC_CONFIG_H
