/*
 * Counts outgoing RTP packets of the configured SSRC and puts an RTCP sender report with an SDES
 * CNAME in front of a batch when one is due. outgoing() does the counting and timing, and
 * makeReport() builds the compound from the counters, all under mMutex.
 */
#include "rtcpsrreporter.hpp"
#include "rtcphandlers_common.hpp"

#include <stdexcept>

namespace rtc {

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {
  if (!rtpConfig)
    throw std::invalid_argument("missing RTP packetization config");
}

void RtcpSrReporter::setNeedsToReport() {
  std::lock_guard lock(mMutex);
  // With no last report time, the next batch that holds RTP of our SSRC gets a report whatever the
  // interval.
  mLastReport.reset();
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const {
  std::lock_guard lock(mMutex);
  return mLastReportedTimestamp;
}

uint32_t RtcpSrReporter::packetCount() const {
  std::lock_guard lock(mMutex);
  return mPacketCount;
}

uint32_t RtcpSrReporter::octetCount() const {
  std::lock_guard lock(mMutex);
  return mOctetCount;
}

message_ptr RtcpSrReporter::makeReport(uint32_t rtpTimestamp) {
  const size_t srSize = RtcpSr::Size(0);
  // The CNAME length field in SDES is one byte, hence the limit of 255.
  const size_t sdesSize = RtcpSdes::Size(std::min<size_t>(rtpConfig->cname.size(), 255));
  auto message = make_message(srSize + sdesSize, Message::Control, rtpConfig->ssrc);
  auto *sr = reinterpret_cast<RtcpSr *>(message->data());
  sr->preparePacket(rtpConfig->ssrc, 0);
  // This clock time and the RTP timestamp form the pair by which a receiver maps media time to
  // wall-clock time.
  sr->setNtpTimestamp(media_detail::ntpNow());
  sr->setRtpTimestamp(rtpTimestamp);
  sr->setPacketCount(mPacketCount);
  sr->setOctetCount(mOctetCount);
  reinterpret_cast<RtcpSdes *>(message->data() + srSize)->prepareCname(rtpConfig->ssrc, rtpConfig->cname);
  return message;
}

void RtcpSrReporter::outgoing(message_vector &messages, [[maybe_unused]] const message_callback &send) {
  std::lock_guard lock(mMutex);
  std::optional<uint32_t> batchTimestamp;
  uint32_t packets = 0, octets = 0;
  for (const auto &message : messages) {
    const auto *h = media_detail::asRtp(message);
    if (!h || h->ssrc() != rtpConfig->ssrc)
      continue;
    if (!batchTimestamp)
      batchTimestamp = h->timestamp();
    ++packets;
    octets += uint32_t(ParseRtp(*message)->payloadSize);
  }
  if (!batchTimestamp)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (!mLastReport || now - *mLastReport >= ReportInterval) {
    mLastReport = now;
    mLastReportedTimestamp = *batchTimestamp;
    // Inserted only after the loop, as it would invalidate the loop's iterators.
    messages.insert(messages.begin(), makeReport(*batchTimestamp));
  }
  // Added after the report is built because the report goes out ahead of this batch: with 10
  // packets sent and 3 here, it says 10.
  mPacketCount += packets;
  mOctetCount += octets;
}

} // namespace rtc
