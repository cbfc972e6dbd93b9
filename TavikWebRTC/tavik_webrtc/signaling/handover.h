// The one-slot hand-over of a confirmed viewer from the io thread (or the decision thread) to
// the host main loop: a newer viewer replaces one still waiting, and its arrival ends the
// session being served.
//
// The slot's lock also orders the transport's stop: `running` is cleared under it, so a wait
// that checks `running` under it (the main loop's take, the viewer's pauses) cannot miss the
// stop.
#ifndef TKRTC_SIGNALING_HANDOVER_H
#define TKRTC_SIGNALING_HANDOVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "signaling/conn_table.h"

namespace tkrtc_signaling {

class Handover {
 public:
  explicit Handover(const std::atomic<bool>& running) : running_(running) {}

  // Puts `vetted` in the slot. Returns the channel of a connection it replaced there, for the
  // caller to drop.
  std::shared_ptr<Channel> offer(Vetted vetted);
  // Waits until a connection is in the slot and takes it; false once the transport stops.
  bool take(Vetted& out);
  // A connection waits: the session being served is to end.
  bool ready() const { return ready_.load(); }
  // Clears `running` under the slot's lock and wakes every wait.
  void stop(std::atomic<bool>& running);
  // Waits `d`, or less if the transport stops; whether it still runs.
  bool pause(std::chrono::milliseconds d);
  // Empties the slot.
  void clear();

 private:
  bool running() const { return running_.load(std::memory_order_acquire); }

  const std::atomic<bool>& running_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Vetted slot_;                     // mutex_
  std::atomic<bool> ready_{false};  // changed under mutex_
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_HANDOVER_H
