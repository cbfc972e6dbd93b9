// Sender side: keeps the last N packets sent and, for every generic NACK (205/1) addressed to
// one of their SSRCs, sends the requested ones again unchanged (same SSRC and sequence number).
#pragma once

#include "mediahandler.hpp"

#include <deque>
#include <unordered_map>

namespace rtc {

class RtcpNackResponder final : public MediaHandler {
public:
  static constexpr size_t DefaultMaxSize = 512;

  // maxSize 0 throws std::invalid_argument.
  explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);

  void incoming(message_vector &messages, const message_callback &send) override;
  void outgoing(message_vector &messages, const message_callback &send) override;

  size_t storedCount() const;

private:
  static uint64_t key(SSRC ssrc, uint16_t seq) { return (uint64_t(ssrc) << 16) | seq; }

  const size_t mMaxSize;
  mutable std::mutex mMutex;
  std::deque<uint64_t> mOrder;
  std::unordered_map<uint64_t, message_ptr> mStored;
};

} // namespace rtc
