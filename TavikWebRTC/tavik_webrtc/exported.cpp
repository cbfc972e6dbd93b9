// Library-wide exported functions: the version, the WebRTC stack's log level and the
// size-tagged default configuration.
#include <cstring>

#include <rtc/rtc.h>

#include "base/c_boundary.h"
#include "base/log.h"
#include "base/openssl_init.h"
#include "base/refusal.h"
#include "config.h"
#include "tavik_webrtc.h"

namespace tkrtc_internal {

tkrtc_config default_config() noexcept {
  tkrtc_config c;
  // Zero every byte, padding included, so a prefix copy hands out no stale memory.
  std::memset(&c, 0, sizeof c);
  c.video_codec = TKRTC_CODEC_H264;
  c.video_fps = 30;
  c.video_bitrate_kbps = 4000;
  c.audio_enabled = 1;
  c.audio_sample_rate = 48000;
  c.audio_channels = 2;
  c.audio_bitrate_kbps = 64;
  c.lan_only = 1;
  c.mic_channels = 1;
  c.mic_bitrate_kbps = 32;
  return c;
}

bool record_size_ok(size_t size) noexcept { return size >= 1 && size <= kRecordSize; }

rtcLogLevel stack_log_level(unsigned int level) noexcept {
  switch (level) {
    case 0:
      return RTC_LOG_NONE;
    case 1:
      return RTC_LOG_ERROR;
    case 2:
      return RTC_LOG_WARNING;
    case 3:
      return RTC_LOG_INFO;
    case 4:
      return RTC_LOG_DEBUG;
    default:
      return RTC_LOG_WARNING;
  }
}

}  // namespace tkrtc_internal

extern "C" {

TKRTC_API const char *tkrtc_version_string(void) {
  // The header's version as the library was built: a program built against another header
  // sees the difference.
  return tkrtc::guarded([&]() -> const char * { return TKRTC_VERSION_STRING; }, TKRTC_VERSION_STRING);
}

TKRTC_API void tkrtc_set_log_level(unsigned int level) {
  tkrtc::guarded([&] {
    tkrtc::init_openssl_once();
    rtcInitLogger(tkrtc_internal::stack_log_level(level), nullptr);
    tkrtc::set_log_level(level);
  });
}

TKRTC_API int tkrtc_config_default_sized(tkrtc_config *config, size_t size) {
  return tkrtc::guarded([&]() -> int {
    if (config == nullptr) return tkrtc::refuse("tkrtc_config_default_sized", TKRTC_ERR_INVALID, "the record is null");
    if (!tkrtc_internal::record_size_ok(size))
      return tkrtc::refuse("tkrtc_config_default_sized", TKRTC_ERR_INVALID, "the size is outside 1..104");
    const tkrtc_config defaults = tkrtc_internal::default_config();
    std::memcpy(config, &defaults, size);
    return TKRTC_OK;
  });
}

}  // extern "C"
