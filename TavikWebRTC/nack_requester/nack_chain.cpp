/*
 * Flat entry points that look up a track by id, put a NackRequester in its handler chain, and
 * later walk that chain to query it.
 */
#include "nack_chain.h"

#include "nack_requester.h"

#include <rtc/flatcall.hpp>
#include <rtc/track.hpp>

#include <memory>
#include <stdexcept>

namespace {

// Throws std::invalid_argument for an unknown id, which rtc::wrap in the callers turns into -1
// rather than -2.
std::shared_ptr<rtc::Track> getTrack(int tr) {
  auto track = rtc::trackFromId(tr);
  if (!track) throw std::invalid_argument("Track ID does not exist");
  return track;
}

}  // namespace

extern "C" int rtcChainRtcpNackRequester(int tr, unsigned int holdMs, unsigned int nackIntervalMs, int maxNacks) {
  return rtc::wrap(__func__, [&] {
    auto track = getTrack(tr);
    // maxNacks limits repeats only: 3 allows up to four requests per lost number, and 0 still
    // sends the first.
    auto requester = std::make_shared<tkrtc_nack::NackRequester>(holdMs, nackIntervalMs, uint32_t(maxNacks));
    track->chainMediaHandler(std::move(requester));
    return RTC_ERR_SUCCESS;
  });
}

extern "C" int rtcIsFrameHeldForResend(int tr, uint32_t rtpTimestamp) {
  return rtc::wrap(__func__, [&] {
    auto track = getTrack(tr);
    // The first requester in chain order answers; each handler is kept alive only while visited.
    for (auto handler = track->getMediaHandler(); handler; handler = handler->next()) {
      // isHeld searches a bounded log under the requester's mutex, so a held frame also gives 0
      // once newer ones have pushed it out.
      if (auto requester = std::dynamic_pointer_cast<tkrtc_nack::NackRequester>(handler))
        return requester->isHeld(rtpTimestamp) ? 1 : 0;
    }
    return 0;
  });
}
