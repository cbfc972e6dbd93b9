// Sender side: counts what goes out on the configured SSRC and puts an SR + SDES CNAME
// compound in front of the outgoing batch at most once a second.
#pragma once

#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"

#include <chrono>
#include <optional>

namespace rtc {

class RtcpSrReporter final : public MediaHandler {
public:
  explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

  void outgoing(message_vector &messages, const message_callback &send) override;

  // Forces a report with the next batch.
  void setNeedsToReport();
  uint32_t lastReportedTimestamp() const;
  uint32_t packetCount() const;
  uint32_t octetCount() const;

  const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

  static constexpr std::chrono::milliseconds ReportInterval{1000};

private:
  message_ptr makeReport(uint32_t rtpTimestamp);

  mutable std::mutex mMutex;
  uint32_t mPacketCount = 0;
  uint32_t mOctetCount = 0; // payload octets, as RFC 3550 6.4.1 counts them
  uint32_t mLastReportedTimestamp = 0;
  std::optional<std::chrono::steady_clock::time_point> mLastReport;
};

} // namespace rtc
