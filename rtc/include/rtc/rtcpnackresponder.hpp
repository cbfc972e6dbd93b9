// Sender side: keeps the last N packets sent and, for every generic NACK (205/1) addressed to
// one of their SSRCs, sends the requested ones again unchanged (same SSRC and sequence number).
// An access unit of more than N packets pushes its own first packets out of the history before
// the receiver can ask for them; the stack's log then gets a warning (the first such unit at
// once, then at most one line per UnitWarningInterval, with a count).
#pragma once

#include "mediahandler.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <unordered_map>

namespace rtc {

class LogThrottle;

class RtcpNackResponder final : public MediaHandler {
public:
  static constexpr size_t DefaultMaxSize = 512;
  static constexpr std::chrono::seconds UnitWarningInterval{5};

  // maxSize 0 throws std::invalid_argument.
  explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);
  ~RtcpNackResponder() override;

  void incoming(message_vector &messages, const message_callback &send) override;
  void outgoing(message_vector &messages, const message_callback &send) override;

  size_t storedCount() const;

private:
  static uint64_t key(SSRC ssrc, uint16_t seq) { return (uint64_t(ssrc) << 16) | seq; }

  const size_t mMaxSize;
  mutable std::mutex mMutex;
  std::deque<uint64_t> mOrder;
  std::unordered_map<uint64_t, message_ptr> mStored;
  const std::unique_ptr<LogThrottle> mUnitWarnings; // guarded by mMutex
};

} // namespace rtc
