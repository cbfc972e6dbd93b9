// A media track: one m= section of a peer connection, with its media-handler chain.
#pragma once

#include "description.hpp"
#include "mediahandler.hpp"
#include "message.hpp"

#include <functional>
#include <memory>

namespace rtc {

namespace impl {
class Track;
}

class Track {
public:
  explicit Track(std::shared_ptr<impl::Track> impl);
  ~Track();

  std::string mid() const;
  Description::Direction direction() const;
  Description::Media description() const;
  void setDescription(Description::Media description);

  void close();
  bool isOpen() const;
  bool isClosed() const;

  bool send(message_variant data); // always binary
  bool sendFrame(binary data, FrameInfo info);
  void onFrame(std::function<void(binary data, FrameInfo info)> callback);

  bool requestKeyframe(SSRC ssrc = 0, bool retransmit = false);
  bool requestBitrate(unsigned int bitrate);

  void setMediaHandler(std::shared_ptr<MediaHandler> handler);   // replaces the chain
  void chainMediaHandler(std::shared_ptr<MediaHandler> handler); // appends to the chain
  std::shared_ptr<MediaHandler> getMediaHandler();               // first handler, or null

  size_t maxMessageSize() const;

  std::shared_ptr<impl::Track> impl() const { return mImpl; }

private:
  std::shared_ptr<impl::Track> mImpl;
};

// Addition of this stack (libdatachannel has no public way to do this): the C++ track behind
// a flat track id, or null when the id is unknown or not a track. The returned object keeps
// the track alive but does not keep the id valid.
std::shared_ptr<Track> trackFromId(int tr);

} // namespace rtc
