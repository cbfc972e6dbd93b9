// Per-track RTP sender state shared by a packetizer and the SR reporter.
#pragma once

#include "common.hpp"

#include <chrono>
#include <mutex>
#include <string>

namespace rtc {

class RtpPacketizationConfig {
public:
  // Randomises the first sequence number and timestamp (RFC 3550 5.1).
  RtpPacketizationConfig(SSRC ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate,
                         uint8_t videoOrientationId = 0);

  const SSRC ssrc;
  const std::string cname;
  const uint8_t payloadType;
  const uint32_t clockRate;
  const uint8_t videoOrientationId;
  uint8_t videoOrientation = 0;

  // The sender's running state. The packetizer reads and advances it while sending; the flat
  // rtcSetTrackRtpTimestamp writes `timestamp`. Both hold `mutex`, so a timestamp set from one
  // thread is never torn against a send on another.
  std::mutex mutex;
  uint16_t sequenceNumber;
  uint32_t timestamp;
  uint32_t startTimestamp;

  // RTP header extensions written on every packet when their id is non-zero.
  uint8_t playoutDelayId = 0;
  uint16_t playoutDelayMin = 0; // in 10 ms units, 12 bits
  uint16_t playoutDelayMax = 0;
  uint8_t colorSpaceId = 0;
  uint8_t colorChromaSitingHorz = 0;
  uint8_t colorChromaSitingVert = 0;
  uint8_t colorRange = 0;
  uint8_t colorPrimaries = 0;
  uint8_t colorTransfer = 0;
  uint8_t colorMatrix = 0;

  double timestampToSeconds(uint32_t ts) const { return double(ts) / double(clockRate); }
  uint32_t secondsToTimestamp(double seconds) const { return uint32_t(int64_t(seconds * double(clockRate))); }

  void setTimestamp(uint32_t ts) {
    std::lock_guard lock(mutex);
    timestamp = ts;
  }
};

} // namespace rtc
