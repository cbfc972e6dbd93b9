// Sender side: calls back when the receiver asks for a keyframe (PLI 206/1, FIR 206/4 with a new
// command sequence number, or the legacy FIR, PT 196). Only Control messages are read and only
// requests aimed at this track's SSRCs count; the callback runs at most once per message.
#pragma once

#include "mediahandler.hpp"

#include <map>
#include <set>

namespace rtc {

class PliHandler final : public MediaHandler {
public:
  // A null callback throws std::invalid_argument.
  explicit PliHandler(std::function<void()> onPli);

  void media(const Description::Media &desc) override;
  void incoming(message_vector &messages, const message_callback &send) override;
  void outgoing(message_vector &messages, const message_callback &send) override;

private:
  bool isOurs(SSRC ssrc) const;

  const std::function<void()> mOnPli;
  mutable std::mutex mMutex;
  std::set<SSRC> mSsrcs;
  std::map<SSRC, uint8_t> mLastFirSeq;
};

} // namespace rtc
