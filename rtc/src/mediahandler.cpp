/*
 * Links handlers into a singly linked chain and passes media descriptions, messages and requests
 * along it. Each handler holds its successor through a mutex-guarded shared pointer, and the
 * walking methods work on a copy of that pointer, so the lock is not held while the next handler
 * runs. Descriptions and outgoing messages are handled here before they move on, while incoming
 * ones move on first. Requests are only forwarded, and end in false when the chain runs out.
 */
#include "mediahandler.hpp"

namespace rtc {

MediaHandler::MediaHandler() = default;
MediaHandler::~MediaHandler() = default;

bool MediaHandler::requestKeyframe(const std::vector<SSRC> &ssrcs, bool retransmit, const message_callback &send) {
  if (auto handler = next())
    return handler->requestKeyframe(ssrcs, retransmit, send);
  return false;
}

bool MediaHandler::requestBitrate(unsigned int bitrate, const message_callback &send) {
  if (auto handler = next())
    return handler->requestBitrate(bitrate, send);
  return false;
}

// A handler that already has successors brings them along, because only its head is linked to the
// current tail.
void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard lock(mNextMutex);
  mNext = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() {
  std::lock_guard lock(mNextMutex);
  return mNext;
}

std::shared_ptr<const MediaHandler> MediaHandler::next() const {
  std::lock_guard lock(mNextMutex);
  return mNext;
}

std::shared_ptr<MediaHandler> MediaHandler::last() {
  std::shared_ptr<MediaHandler> current = shared_from_this();
  // Stops at the first handler without a successor, so the links must not form a cycle.
  while (auto n = current->next())
    current = std::move(n);
  return current;
}

std::shared_ptr<const MediaHandler> MediaHandler::last() const {
  std::shared_ptr<const MediaHandler> current = shared_from_this();
  while (auto n = current->next())
    current = std::move(n);
  return current;
}

void MediaHandler::mediaChain(const Description::Media &desc) {
  media(desc);
  if (auto handler = next())
    handler->mediaChain(desc);
}

// Incoming data climbs the chain from the wire: the handler nearest the transport (the last
// one) sees it first, the first handler (the depacketizer, usually) sees it last.
void MediaHandler::incomingChain(message_vector &messages, const message_callback &send) {
  if (auto handler = next())
    handler->incomingChain(messages, send);
  incoming(messages, send);
}

void MediaHandler::outgoingChain(message_vector &messages, const message_callback &send) {
  outgoing(messages, send);
  if (auto handler = next())
    handler->outgoingChain(messages, send);
}

} // namespace rtc
