/*
 * Keeps reception statistics for one incoming RTP stream and answers each sender report with a
 * receiver report, plus a REMB once a bitrate has been requested. RTP packets feed
 * updateStatistics(), and makeReceiverReport() turns the counters into a report. Keyframe and
 * bitrate requests are built from the same state. mMutex guards that state, and messages are built
 * under it but sent after it is released, so the send callback may call back in.
 */
#include "rtcpreceivingsession.hpp"
#include "rtcphandlers_common.hpp"

#include <algorithm>
#include <cmath>

namespace rtc {

namespace {
// RFC 3550 A.1: a source is valid once this many packets arrived in sequence; jumps larger
// than MaxDropout restart the statistics.
constexpr uint16_t MaxDropout = 3000;
} // namespace

RtcpReceivingSession::RtcpReceivingSession() = default;

SSRC RtcpReceivingSession::remoteSsrc() const {
  std::lock_guard lock(mMutex);
  return mSsrc;
}

void RtcpReceivingSession::media(const Description::Media &desc) {
  std::lock_guard lock(mMutex);
  // Cleared first, so a new description without "ccm fir" goes back to PLI.
  mUseFir = false;
  for (int pt : desc.payloadTypes()) {
    if (const auto *map = desc.rtpMap(pt)) {
      if (map->clockRate > 0)
        mClockRate = uint32_t(map->clockRate);
      for (const auto &fb : map->rtcpFbs)
        if (fb == "ccm fir")
          mUseFir = true;
    }
  }
}

// Counts one packet and updates the jitter; the caller holds mMutex. Clearing mStarted beforehand
// makes the next packet the new base.
void RtcpReceivingSession::updateStatistics(uint16_t seq, uint32_t rtpTimestamp) {
  if (!mStarted) {
    mStarted = true;
    mBaseSeq = seq;
    mMaxSeq = seq;
    mCycles = 0;
    mReceived = 1;
    mExpectedPrior = mReceivedPrior = 0;
  } else {
    // Unsigned 16-bit subtraction gives the distance ahead across a wrap: from 65534 to 2 it is 4,
    // and as 2 < 65534 a cycle of 65536 is added. Distances from 65436 up mean 1 to 100 packets
    // behind, which are counted without moving the maximum.
    const uint16_t delta = uint16_t(seq - mMaxSeq);
    if (delta < MaxDropout) {
      if (seq < mMaxSeq)
        mCycles += 65536; // wrapped
      mMaxSeq = seq;
      ++mReceived;
    } else if (delta <= 65535 - 100) {
      // A large jump: the sender restarted; start counting again from here.
      mBaseSeq = seq;
      mMaxSeq = seq;
      mCycles = 0;
      mReceived = 1;
      mExpectedPrior = mReceivedPrior = 0;
      mLastTransit.reset();
    } else {
      ++mReceived; // duplicate or reordered
    }
  }
  // Interarrival jitter (RFC 3550 6.4.1) in timestamp units.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const int64_t arrival = int64_t(std::chrono::duration<double>(now).count() * double(mClockRate));
  // Only the change in transit between packets is used, so the clock's arbitrary starting point
  // cancels out. With mJitter at 0, a change of 160 units raises it to 10.
  const int64_t transit = arrival - int64_t(rtpTimestamp);
  if (mLastTransit) {
    const double d = std::fabs(double(transit - *mLastTransit));
    mJitter += (d - mJitter) / 16.0;
  }
  mLastTransit = transit;
}

// The caller holds mMutex. Each call closes the interval that the loss fraction covers, so build a
// report only when it will be sent.
message_ptr RtcpReceivingSession::makeReceiverReport() {
  auto message = make_message(RtcpRr::SizeWithReportBlocks(1), Message::Control, mSsrc);
  auto *rr = reinterpret_cast<RtcpRr *>(message->data());
  rr->preparePacket(mSsrc, 1);
  const uint32_t extendedMax = mCycles + mMaxSeq;
  // With base 65530 and a maximum of 4 after one wrap, this gives 65540 - 65530 + 1 = 11 packets.
  const uint32_t expected = extendedMax - mBaseSeq + 1;
  // The report field is a signed 24-bit number. Counted duplicates can make the loss negative, and
  // the mask below then keeps its two's complement form.
  const int64_t lost = std::clamp<int64_t>(int64_t(expected) - int64_t(mReceived), -0x800000, 0x7FFFFF);
  const uint32_t expectedInterval = expected - mExpectedPrior;
  const uint32_t receivedInterval = mReceived - mReceivedPrior;
  mExpectedPrior = expected;
  mReceivedPrior = mReceived;
  // Loss since the previous report, in 1/256 units: 100 expected and 95 received gives 5 * 256 /
  // 100 = 12. More received than expected reports 0.
  const int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
  const uint8_t fraction = expectedInterval == 0 || lostInterval <= 0
                               ? 0
                               : uint8_t(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
  uint32_t delay = 0;
  if (mHaveSr) {
    const auto elapsed = std::chrono::steady_clock::now() - mLastSrArrival;
    // The delay since the last sender report is in 1/65536 second, so half a second is 32768.
    delay = uint32_t(std::chrono::duration<double>(elapsed).count() * 65536.0);
  }
  rr->getReportBlock(0)->preparePacket(mSsrc, fraction, uint32_t(lost) & 0xFFFFFF, extendedMax, uint32_t(mJitter),
                                       mHaveSr ? mLastSrNtp : 0, delay);
  return message;
}

message_ptr RtcpReceivingSession::makeRemb(unsigned int bitrate) {
  auto message = make_message(RtcpRemb::SizeWithSSRCs(1), Message::Control, mSsrc);
  auto *remb = reinterpret_cast<RtcpRemb *>(message->data());
  remb->preparePacket(mSsrc, 1, bitrate);
  remb->setSsrc(0, mSsrc);
  return message;
}

void RtcpReceivingSession::incoming(message_vector &messages, const message_callback &send) {
  message_vector replies;
  {
    std::lock_guard lock(mMutex);
    for (const auto &message : messages) {
      if (!message)
        continue;
      if (message->type != Message::Control) {
        if (const auto *h = media_detail::asRtp(message)) {
          // A new SSRC has its own sequence numbers and timestamps, so counting starts afresh and
          // no jitter is taken across the change.
          if (h->ssrc() != mSsrc) {
            mSsrc = h->ssrc();
            mStarted = false;
            mLastTransit.reset();
          }
          updateStatistics(h->seqNumber(), h->timestamp());
        }
        continue;
      }
      auto split = SplitRtcp(*message);
      if (!split)
        continue;
      for (auto [off, len] : *split) {
        const auto *h = reinterpret_cast<const RtcpHeader *>(message->data() + off);
        if (h->payloadType() != 200 || len < RtcpSr::Size(0))
          continue;
        const auto *sr = reinterpret_cast<const RtcpSr *>(h);
        // Before any RTP has arrived, the sender report itself supplies the SSRC to report on.
        if (mSsrc == 0)
          mSsrc = sr->senderSSRC();
        // The middle 32 bits of the NTP time, which the sender matches with its own report to work
        // out the round trip.
        mLastSrNtp = uint32_t(sr->ntpTimestamp() >> 16);
        mLastSrArrival = std::chrono::steady_clock::now();
        mHaveSr = true;
        replies.push_back(makeReceiverReport());
        if (mRequestedBitrate > 0)
          replies.push_back(makeRemb(mRequestedBitrate));
      }
    }
  }
  if (send)
    for (auto &reply : replies)
      send(reply);
}

bool RtcpReceivingSession::requestKeyframe([[maybe_unused]] const std::vector<SSRC> &ssrcs,
                                           [[maybe_unused]] bool retransmit, const message_callback &send) {
  message_ptr message;
  {
    std::lock_guard lock(mMutex);
    if (mUseFir) {
      message = make_message(RtcpFir::Size(1), Message::Control, mSsrc);
      // Each request takes a new sequence number, since a repeated one would be read as a
      // retransmission.
      reinterpret_cast<RtcpFir *>(message->data())->preparePacket(mSsrc, mSsrc, mFirSeq++);
    } else {
      message = make_message(RtcpPli::Size(), Message::Control, mSsrc);
      reinterpret_cast<RtcpPli *>(message->data())->preparePacket(mSsrc, mSsrc);
    }
  }
  if (send)
    send(message);
  return true;
}

bool RtcpReceivingSession::requestBitrate(unsigned int bitrate, const message_callback &send) {
  message_ptr message;
  {
    std::lock_guard lock(mMutex);
    // Remembered so that incoming() repeats it after each receiver report; 0 stops the repeats.
    mRequestedBitrate = bitrate;
    message = makeRemb(bitrate);
  }
  if (send)
    send(message);
  return true;
}

} // namespace rtc
