#include "rtcpnackresponder.hpp"
#include "log.hpp"
#include "logthrottle.hpp"
#include "rtcphandlers_common.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace rtc {

RtcpNackResponder::RtcpNackResponder(size_t maxSize)
    : mMaxSize(maxSize), mUnitWarnings(std::make_unique<LogThrottle>(UnitWarningInterval)) {
  if (maxSize == 0)
    throw std::invalid_argument("NACK responder needs room for at least one packet");
}

RtcpNackResponder::~RtcpNackResponder() = default;

size_t RtcpNackResponder::storedCount() const {
  std::lock_guard lock(mMutex);
  return mStored.size();
}

void RtcpNackResponder::outgoing(message_vector &messages, [[maybe_unused]] const message_callback &send) {
  // Runs of packets with one SSRC and timestamp are access units; the largest one that does not
  // fit in the history is what the warning names.
  std::optional<std::pair<SSRC, uint32_t>> unit;
  size_t unitPackets = 0, unitBytes = 0;
  size_t worstPackets = 0, worstBytes = 0;
  auto closeUnit = [&] {
    if (unitPackets > mMaxSize && unitPackets > worstPackets) {
      worstPackets = unitPackets;
      worstBytes = unitBytes;
    }
  };
  uint64_t warnings = 0;
  {
    std::lock_guard lock(mMutex);
    for (const auto &message : messages) {
      const auto *h = media_detail::asRtp(message);
      if (!h)
        continue;
      if (const std::pair thisUnit{h->ssrc(), h->timestamp()}; unit != thisUnit) {
        closeUnit();
        unit = thisUnit;
        unitPackets = unitBytes = 0;
      }
      ++unitPackets;
      unitBytes += message->size();
      const uint64_t k = key(h->ssrc(), h->seqNumber());
      // Our own copy: later handlers and the transport must not be able to change what we resend.
      auto copy = make_message(message->begin(), message->end(), Message::Binary, message->stream);
      copy->dscp = message->dscp;
      if (auto [it, inserted] = mStored.insert_or_assign(k, std::move(copy)); inserted)
        mOrder.push_back(k);
      while (mOrder.size() > mMaxSize) {
        mStored.erase(mOrder.front());
        mOrder.pop_front();
      }
    }
    closeUnit();
    if (worstPackets > 0)
      warnings = mUnitWarnings->occurred(LogThrottle::Clock::now());
  }
  // Written outside the lock: the log may call the application.
  if (warnings == 0)
    return;
  std::string held;
  if (warnings > 1)
    held = " (" + std::to_string(warnings) + " such units since the last warning)";
  LOG_WARNING << "an access unit in " << worstPackets << " RTP packets (" << worstBytes << " bytes) is larger than the "
              << mMaxSize << " packets kept for resends: what of it is lost on the way cannot be sent again" << held;
}

void RtcpNackResponder::incoming(message_vector &messages, const message_callback &send) {
  for (const auto &message : messages) {
    auto split = media_detail::rtcpPackets(message);
    if (!split)
      continue;
    message_vector resend;
    {
      std::lock_guard lock(mMutex);
      for (auto [off, len] : *split) {
        const auto *h = reinterpret_cast<const RtcpHeader *>(message->data() + off);
        if (h->payloadType() != 205 || h->reportCount() != 1 || len < RtcpNack::Size(1))
          continue;
        const auto *nack = reinterpret_cast<const RtcpNack *>(h);
        const SSRC media = nack->header.mediaSourceSSRC();
        const size_t parts = (len - 12) / 4;
        for (size_t i = 0; i < parts; ++i) {
          for (uint16_t seq : nack->parts[i].getSequenceNumbers()) {
            // Only packets of the SSRC the NACK names: a compound reaches every track it
            // mentions, and another track's sequence numbers mean nothing here.
            if (auto it = mStored.find(key(media, seq)); it != mStored.end())
              resend.push_back(it->second);
          }
        }
      }
    }
    if (send)
      for (auto &packet : resend)
        send(packet);
  }
}

} // namespace rtc
