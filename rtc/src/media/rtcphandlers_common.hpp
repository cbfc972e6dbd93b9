// Small helpers shared by the RTCP handlers.
#pragma once

#include "message.hpp"
#include "rtp.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace rtc::media_detail {

// Current wall-clock time as a 64-bit NTP timestamp (RFC 5905: seconds since 1900, 32.32).
inline uint64_t ntpNow() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  const auto frac = duration_cast<nanoseconds>(since - secs);
  const uint64_t ntpSecs = uint64_t(secs.count()) + 2208988800ull;
  const uint64_t ntpFrac = (uint64_t(frac.count()) << 32) / 1000000000ull;
  return (ntpSecs << 32) | ntpFrac;
}

// An RTP packet (not RTCP) that passes the checked parser.
inline const RtpHeader *asRtp(const message_ptr &m) {
  if (!m || m->type == Message::Control || IsRtcp(*m) || !ParseRtp(*m))
    return nullptr;
  return reinterpret_cast<const RtpHeader *>(m->data());
}

// The packets (offset, length) of an incoming RTCP compound; nothing for any other message.
inline std::optional<std::vector<std::pair<size_t, size_t>>> rtcpPackets(const message_ptr &m) {
  if (!m || m->type != Message::Control)
    return std::nullopt;
  return SplitRtcp(*m);
}

} // namespace rtc::media_detail
