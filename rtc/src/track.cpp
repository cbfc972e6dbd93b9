/*
 * Forwards the public media track calls to a shared implementation object, so several handles can
 * refer to one track and hold no state of their own beyond that pointer. Both send paths turn
 * their input into a message before handing it to the implementation's sendMessage. A lookup by
 * integer id builds a fresh handle around the registered object.
 */
#include "track.hpp"
#include "capi_registry.hpp"
#include "impl/track.hpp"

#include <stdexcept>

namespace rtc {

Track::Track(std::shared_ptr<impl::Track> impl) : mImpl(std::move(impl)) {
  // Rejecting null here lets the methods below dereference mImpl without checking it.
  if (!mImpl)
    throw std::invalid_argument("null track");
}

Track::~Track() = default;

std::string Track::mid() const { return mImpl->mid(); }
Description::Direction Track::direction() const { return mImpl->direction(); }
Description::Media Track::description() const { return mImpl->description(); }
void Track::setDescription(Description::Media description) { mImpl->setDescription(std::move(description)); }

void Track::close() { mImpl->close(); }
bool Track::isOpen() const { return mImpl->isOpen(); }
bool Track::isClosed() const { return mImpl->isClosed(); }

bool Track::send(message_variant data) {
  binary bytes = std::visit(
      [](auto &&v) {
        using T = std::decay_t<decltype(v)>;
        // A binary payload is moved, avoiding a copy; the other alternative is copied byte for
        // byte using size(), so "a\0b" held as three characters stays three bytes.
        if constexpr (std::is_same_v<T, binary>)
          return binary(std::forward<decltype(v)>(v));
        else
          return binary(reinterpret_cast<const byte *>(v.data()), reinterpret_cast<const byte *>(v.data()) + v.size());
      },
      std::move(data));
  return mImpl->sendMessage(make_message(std::move(bytes)));
}

bool Track::sendFrame(binary data, FrameInfo info) {
  // The frame info travels with the payload as a shared copy, which send() leaves out.
  return mImpl->sendMessage(make_message(std::move(data), std::make_shared<FrameInfo>(info)));
}

void Track::onFrame(std::function<void(binary data, FrameInfo info)> callback) { mImpl->onFrame(std::move(callback)); }

bool Track::requestKeyframe(SSRC ssrc, bool retransmit) { return mImpl->requestKeyframe(ssrc, retransmit); }
bool Track::requestBitrate(unsigned int bitrate) { return mImpl->requestBitrate(bitrate); }

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) { mImpl->setMediaHandler(std::move(handler)); }
void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler) { mImpl->chainMediaHandler(std::move(handler)); }
std::shared_ptr<MediaHandler> Track::getMediaHandler() { return mImpl->getMediaHandler(); }

size_t Track::maxMessageSize() const { return mImpl->maxMessageSize(); }

std::shared_ptr<Track> trackFromId(int tr) {
  auto slot = capi::Registry::instance().slot(tr);
  // The kind check must precede the static cast, which does no runtime type check itself.
  if (!slot || slot->kind != capi::Kind::Track)
    return nullptr;
  return std::make_shared<Track>(std::static_pointer_cast<impl::Track>(slot->object));
}

} // namespace rtc
