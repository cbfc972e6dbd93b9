// Received media on its way from the network thread to the tracks' handler chains and the
// application's frame and message callbacks, which never run on the network thread.
//
// One inbox per connection. The network thread appends what it authenticated and routed; a
// worker of the pool takes everything that arrived by then and hands each track its run of
// consecutive packets as one batch, in arrival order. One drain at a time per inbox keeps the
// connection's callbacks in order; a slow callback holds up its own connection's media only,
// never the network thread (other connections' packets and timers) nor other connections.
#pragma once

#include "message.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace rtc::impl {

class Track;

class MediaInbox : public std::enable_shared_from_this<MediaInbox> {
public:
  // Packets waiting at most, for all tracks of the connection together: about 20 MB, a few
  // seconds of a high-rate video stream. Beyond it newer packets are dropped (the receiver's
  // NACKs and keyframe requests recover) rather than letting a stuck callback grow memory.
  static constexpr size_t kMaxPending = 16384;

  // Network thread (or any thread).
  void push(std::shared_ptr<Track> track, message_ptr message);
  // Runs `marker` on a worker once everything pushed before it has been handed to its track.
  // Markers are never dropped, whatever the backlog.
  void pushMarker(std::function<void()> marker);
  size_t dropped() const { return mDropped; }

private:
  void drain();

  void schedule();

  std::mutex mMutex; // guards the three below
  // A null track stands for the next of mMarkers.
  std::vector<std::pair<std::shared_ptr<Track>, message_ptr>> mPending;
  std::deque<std::function<void()>> mMarkers;
  bool mScheduled = false;
  std::atomic<size_t> mDropped = 0;
};

} // namespace rtc::impl
