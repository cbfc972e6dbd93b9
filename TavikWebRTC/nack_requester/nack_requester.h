// Receive-side NACK requester: the last media handler of a received video track's chain.
//
// It puts the track's RTP packets back into sequence-number order before the depacketizer sees
// them, asks the sender to resend missing packets with RTCP generic NACKs (RFC 4585, 205/1),
// waits for a missing packet up to a hold limit (less when the buffer grows too large), and
// remembers the RTP timestamps of the frames whose delivery waited or lost a packet, so the
// video frame callback can tell the application that a frame was held.
//
// There is no timer and no thread: everything happens inside incoming(), and the clock is read
// at most once per call (not at all for an in-order packet that nothing waits for). The stack calls incoming() for one
// track one batch at a time, so the reorder state has no lock; only the held-frame log is shared with other threads.
//
// The class is hidden inside libTavikWebRTC; it is declared here so that tests and benchmarks
// can drive it directly with a clock of their own.
#ifndef TKRTC_NACK_REQUESTER_H
#define TKRTC_NACK_REQUESTER_H

#include <rtc/mediahandler.hpp>
#include <rtc/message.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <vector>

namespace tkrtc_nack {

class NackRequester final : public rtc::MediaHandler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Returns the current monotonic time. Tests and benchmarks pass their own; the default reads
  // std::chrono::steady_clock.
  using ClockFunction = std::function<TimePoint()>;

  // Missing numbers tracked at once; further gaps are neither registered nor requested.
  static constexpr size_t kMaxMissing = 1024;
  // A packet further ahead than this many skipped numbers re-anchors the stream.
  static constexpr uint16_t kMaxGap = 1024;
  // Consecutive far-behind packets, each one more than the last, that mean the sender restarted.
  static constexpr uint32_t kRestartRun = 257;
  // Beyond these the oldest hole is skipped at once, whatever the hold limit says.
  static constexpr size_t kMaxHeldPackets = 4096;
  static constexpr size_t kMaxHeldBytes = 4 * 1024 * 1024;
  static constexpr size_t kHeldFrameLogSize = 64;
  static constexpr size_t kMaxEntriesPerNack = 100;
  static constexpr size_t kMaxNackPacketsPerCall = 4;

  NackRequester(uint32_t holdMs, uint32_t nackIntervalMs, uint32_t maxNacks, ClockFunction clock = nullptr);
  ~NackRequester() override;

  void incoming(rtc::message_vector &messages, const rtc::message_callback &send) override;

  // Whether a frame with this RTP timestamp is in the held-frame log. Any thread.
  bool isHeld(uint32_t rtpTimestamp) const;

  // Read-only views of the reorder state, for tests.
  size_t heldCount() const { return mHeld.size(); }
  size_t heldBytes() const { return mHeldBytes; }
  size_t missingCount() const { return mMissing.size(); }
  bool started() const { return mStarted; }
  uint16_t nextSeq() const { return mNextSeq; }
  uint16_t highestSeq() const { return mHighestSeq; }
  std::vector<uint32_t> heldFrames() const;

 private:
  struct Held {
    rtc::message_ptr message;
    TimePoint arrival;
    bool wasMissing;
  };
  struct Missing {
    TimePoint firstDetected;
    TimePoint lastNack;
    uint32_t nackCount;
  };

  bool passStraightOn(rtc::message_vector &messages);
  void markHeld(uint32_t rtpTimestamp);
  void flush(rtc::message_vector &out);
  void sendNack(std::vector<uint16_t> seqs, const rtc::message_callback &send);
  void buffer(uint16_t seq, rtc::message_ptr &message, TimePoint now, bool wasMissing);
  void deliver(rtc::message_vector &out, TimePoint now);

  const int64_t mHoldLimit;     // nanoseconds
  const int64_t mNackInterval;  // nanoseconds
  const uint32_t mMaxNacks;
  bool mStarted = false;
  uint16_t mNextSeq = 0;
  uint16_t mHighestSeq = 0;
  uint32_t mFarBehindCount = 0;
  uint16_t mLastFarBehindSeq = 0;
  std::optional<uint32_t> mLastDeliveredTs;
  uint32_t mSsrc = 0;
  // Map nodes come from a pool owned by the requester: an in-order packet is inserted and
  // removed within one call, and the pool turns that into a free-list push and pop.
  std::pmr::unsynchronized_pool_resource mPool;
  std::pmr::map<uint16_t, Held> mHeld{&mPool};
  size_t mHeldBytes = 0;
  mutable std::mutex mMutex;
  std::deque<uint32_t> mHeldFrames;  // mMutex
  std::pmr::map<uint16_t, Missing> mMissing{&mPool};
  // No repeat request can fall due before this time: the walk over mMissing is skipped until
  // then. Entries only ever become due later than when they were counted here, so an early
  // value merely costs a walk that finds nothing.
  TimePoint mNextRepeatDue = TimePoint::max();

  const ClockFunction mClock;
  // Scratch space reused from call to call so that an in-order stream allocates nothing for it.
  rtc::message_vector mOut;
  std::vector<uint16_t> mNackList;
};

}  // namespace tkrtc_nack

#endif  // TKRTC_NACK_REQUESTER_H
