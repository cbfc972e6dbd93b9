// A link of a track's media-handler chain. Incoming messages run through the chain from the
// last handler to the first; outgoing ones from the first to the last. `send` bypasses the
// rest of the chain and goes straight to SRTP.
#pragma once

#include "description.hpp"
#include "message.hpp"

#include <mutex>

namespace rtc {

class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
  MediaHandler();
  virtual ~MediaHandler();

  // Called when the handler is attached and whenever the track's description changes.
  virtual void media([[maybe_unused]] const Description::Media &desc) {}
  virtual void incoming([[maybe_unused]] message_vector &messages, [[maybe_unused]] const message_callback &send) {}
  virtual void outgoing([[maybe_unused]] message_vector &messages, [[maybe_unused]] const message_callback &send) {}

  // Forward to the next handler by default; false at the end of the chain.
  virtual bool requestKeyframe(const std::vector<SSRC> &ssrcs, bool retransmit, const message_callback &send);
  virtual bool requestBitrate(unsigned int bitrate, const message_callback &send);

  void addToChain(std::shared_ptr<MediaHandler> handler);
  void setNext(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> next();
  std::shared_ptr<const MediaHandler> next() const;
  std::shared_ptr<MediaHandler> last();
  std::shared_ptr<const MediaHandler> last() const;

  void mediaChain(const Description::Media &desc);
  void incomingChain(message_vector &messages, const message_callback &send);
  void outgoingChain(message_vector &messages, const message_callback &send);

private:
  mutable std::mutex mNextMutex;
  std::shared_ptr<MediaHandler> mNext;
};

} // namespace rtc
