#include "nack_chain.h"

#include "nack_requester.h"

#include <rtc/track.hpp>

// The stack's own logger (internal to rtc/, reached through its source folder).
#include "log.hpp"

#include <exception>
#include <memory>
#include <stdexcept>

namespace {

std::shared_ptr<rtc::Track> getTrack(int tr) {
  auto track = rtc::trackFromId(tr);
  if (!track)
    throw std::invalid_argument("Track ID does not exist");
  return track;
}

// The stack's flat functions turn an invalid argument (an unknown id) into -1 and any other
// exception into -2, writing the message to the stack's log at error severity.
template <typename F> int wrap(F &&f) noexcept {
  try {
    return f();
  } catch (const std::invalid_argument &e) {
    LOG_ERROR << e.what();
    return -1;
  } catch (const std::exception &e) {
    LOG_ERROR << e.what();
    return -2;
  } catch (...) {
    LOG_ERROR << "Unknown exception";
    return -2;
  }
}

} // namespace

extern "C" int rtcChainRtcpNackRequester(int tr, unsigned int holdMs, unsigned int nackIntervalMs, int maxNacks) {
  return wrap([&] {
    auto track = getTrack(tr);
    auto requester = std::make_shared<tkrtc_nack::NackRequester>(holdMs, nackIntervalMs, uint32_t(maxNacks));
    track->chainMediaHandler(std::move(requester));
    return 0;
  });
}

extern "C" int rtcIsFrameHeldForResend(int tr, uint32_t rtpTimestamp) {
  return wrap([&] {
    auto track = getTrack(tr);
    // The first requester in chain order answers; each handler is kept alive only while visited.
    for (auto handler = track->getMediaHandler(); handler; handler = handler->next()) {
      if (auto requester = std::dynamic_pointer_cast<tkrtc_nack::NackRequester>(handler))
        return requester->isHeld(rtpTimestamp) ? 1 : 0;
    }
    return 0;
  });
}
