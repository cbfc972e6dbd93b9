/*
 * Watches incoming RTCP for keyframe requests and calls the application's callback when one names
 * an SSRC this side sends on. media() and outgoing() fill the SSRC set under mMutex, and
 * incoming() checks each request against it. Messages are only read and stay in the vector
 * unchanged.
 */
#include "plihandler.hpp"
#include "rtcphandlers_common.hpp"

#include <stdexcept>

namespace rtc {

PliHandler::PliHandler(std::function<void()> onPli) : mOnPli(std::move(onPli)) {
  if (!mOnPli)
    throw std::invalid_argument("PLI handler needs a callback");
}

void PliHandler::media(const Description::Media &desc) {
  std::lock_guard lock(mMutex);
  for (auto ssrc : desc.getSSRCs())
    mSsrcs.insert(ssrc);
}

// The SSRCs we send on are also learned from outgoing packets, so a handler chained before the
// description carries them still checks requests.
void PliHandler::outgoing(message_vector &messages, [[maybe_unused]] const message_callback &send) {
  std::lock_guard lock(mMutex);
  for (const auto &message : messages)
    if (const auto *h = media_detail::asRtp(message))
      mSsrcs.insert(h->ssrc());
}

// The caller holds mMutex. While no SSRC is known, any is accepted, so an early request is not
// lost.
bool PliHandler::isOurs(SSRC ssrc) const { return mSsrcs.empty() || mSsrcs.count(ssrc) > 0; }

void PliHandler::incoming(message_vector &messages, [[maybe_unused]] const message_callback &send) {
  for (const auto &message : messages) {
    auto split = media_detail::rtcpPackets(message);
    if (!split)
      continue;
    bool request = false;
    {
      std::lock_guard lock(mMutex);
      for (auto [off, len] : *split) {
        const auto *h = reinterpret_cast<const RtcpHeader *>(message->data() + off);
        if (h->payloadType() == 206 && h->reportCount() == 1 && len >= RtcpPli::Size()) {
          const auto *fb = reinterpret_cast<const RtcpFbHeader *>(h);
          request = request || isOurs(fb->mediaSourceSSRC());
        } else if (h->payloadType() == 206 && h->reportCount() == 4 && len >= RtcpFir::Size(1)) {
          const auto *fir = reinterpret_cast<const RtcpFir *>(h);
          // FIR entries are 8 bytes each from byte 12 on: a 28-byte packet has them at 12 and 20.
          // The loop goes on after a match so that each entry's sequence number is recorded.
          for (size_t p = 12; p + 8 <= len; p += 8) {
            const auto *part = reinterpret_cast<const RtcpFirPart *>(message->data() + off + p);
            if (!isOurs(part->ssrc()))
              continue;
            // A repeated command sequence number is a retransmission of a request already
            // served (RFC 5104 4.3.1.2); the first one counts whatever its value.
            auto it = mLastFirSeq.find(part->ssrc());
            if (it == mLastFirSeq.end() || it->second != part->seqNo()) {
              mLastFirSeq[part->ssrc()] = part->seqNo();
              request = true;
            }
          }
          (void)fir;
        } else if (h->payloadType() == 196 && len >= 8) {
          uint32_t v;
          std::memcpy(&v, message->data() + off + 4, 4);
          request = request || isOurs(ntohl(v));
        }
      }
    }
    // However many requests one compound holds, the callback runs once for it, and outside the
    // lock, so it may call back into this handler. An exception from it is dropped and the next
    // message is still handled.
    if (request) {
      try {
        mOnPli();
      } catch (...) {
      }
    }
  }
}

} // namespace rtc
