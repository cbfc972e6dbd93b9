// Receiver side: learns the remote SSRC, keeps RFC 3550 reception statistics, answers each SR
// with an RR (plus a REMB when a bitrate was requested) and carries keyframe (FIR or PLI) and
// bitrate (REMB) requests.
#pragma once

#include "mediahandler.hpp"

#include <chrono>

namespace rtc {

class RtcpReceivingSession final : public MediaHandler {
public:
  RtcpReceivingSession();

  void media(const Description::Media &desc) override;
  void incoming(message_vector &messages, const message_callback &send) override;
  bool requestKeyframe(const std::vector<SSRC> &ssrcs, bool retransmit, const message_callback &send) override;
  bool requestBitrate(unsigned int bitrate, const message_callback &send) override;

  SSRC remoteSsrc() const;

private:
  void updateStatistics(uint16_t seq, uint32_t rtpTimestamp);
  message_ptr makeReceiverReport();
  message_ptr makeRemb(unsigned int bitrate);

  mutable std::mutex mMutex;
  bool mUseFir = false;
  uint32_t mClockRate = 90000;
  SSRC mSsrc = 0;
  bool mStarted = false;
  uint16_t mMaxSeq = 0;
  uint32_t mCycles = 0;
  uint32_t mBaseSeq = 0;
  uint32_t mReceived = 0;
  uint32_t mExpectedPrior = 0;
  uint32_t mReceivedPrior = 0;
  double mJitter = 0;
  std::optional<int64_t> mLastTransit;
  uint32_t mLastSrNtp = 0; // middle 32 bits of the last SR's NTP timestamp
  std::chrono::steady_clock::time_point mLastSrArrival;
  bool mHaveSr = false;
  unsigned int mRequestedBitrate = 0;
  // The command sequence number of the next FIR. RFC 5104 leaves the start open; some peers
  // take a first FIR numbered 0 for a repeat of one they never saw and ignore it, so count
  // from 1 as browsers do.
  uint8_t mFirSeq = 1;
};

} // namespace rtc
