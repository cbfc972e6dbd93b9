// Packetizers turn one outgoing frame (a Binary message) into RTP packets with one timestamp,
// consecutive sequence numbers and the marker on the last packet. Control messages (RTCP)
// pass through untouched.
#pragma once

#include "mediahandler.hpp"
#include "nalunit.hpp"
#include "rtppacketizationconfig.hpp"

namespace rtc {

class RtpPacketizer : public MediaHandler {
public:
  static constexpr size_t DefaultMaxFragmentSize = 1220; // 1280 MTU - 12 RTP - 8 UDP - 40 IPv6

  explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> rtpConfig);
  ~RtpPacketizer() override;

  void outgoing(message_vector &messages, const message_callback &send) override;

  const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
  // Splits one frame into RTP payloads; the default sends the frame as one payload.
  virtual std::vector<binary> fragment(const binary &data);
  // True when every packet of a frame carries the marker (audio).
  virtual bool markEveryPacket() const { return false; }

private:
  message_ptr packetize(const binary &payload, uint32_t timestamp, bool marker);
};

// One RTP packet per Opus frame; the marker is set on every packet.
class OpusRtpPacketizer final : public RtpPacketizer {
public:
  static constexpr uint32_t DefaultClockRate = 48000;
  explicit OpusRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

protected:
  bool markEveryPacket() const override { return true; }
};

// H.264 (RFC 6184): single NAL unit packets and FU-A for units above the fragment size.
class H264RtpPacketizer final : public RtpPacketizer {
public:
  using Separator = NalUnit::Separator;
  H264RtpPacketizer(Separator separator, std::shared_ptr<RtpPacketizationConfig> rtpConfig,
                    size_t maxFragmentSize = DefaultMaxFragmentSize);

protected:
  std::vector<binary> fragment(const binary &data) override;

private:
  const Separator mSeparator;
  const size_t mMaxFragmentSize;
};

// H.265 (RFC 7798): single NAL unit packets and FU (type 49) for units above the fragment size.
class H265RtpPacketizer final : public RtpPacketizer {
public:
  using Separator = NalUnit::Separator;
  H265RtpPacketizer(Separator separator, std::shared_ptr<RtpPacketizationConfig> rtpConfig,
                    size_t maxFragmentSize = DefaultMaxFragmentSize);

protected:
  std::vector<binary> fragment(const binary &data) override;

private:
  const Separator mSeparator;
  const size_t mMaxFragmentSize;
};

} // namespace rtc
