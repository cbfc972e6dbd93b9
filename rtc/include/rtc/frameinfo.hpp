// Per-frame metadata carried between packetizers/depacketizers and the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace rtc {

struct FrameInfo {
  explicit FrameInfo(uint32_t timestamp) : timestamp(timestamp) {}
  template <typename Period = std::ratio<1>> explicit FrameInfo(std::chrono::duration<double, Period> ts)
      : timestampSeconds(std::chrono::duration<double>(ts)) {}

  uint32_t timestamp = 0;  // RTP timestamp
  uint8_t payloadType = 0; // 0 means "use the configured one"
  std::optional<std::chrono::duration<double>> timestampSeconds;
  bool isKeyFrame = false;
  std::optional<uint64_t> absCaptureTimeNtp;
};

} // namespace rtc
