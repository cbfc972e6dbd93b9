/*
 * Passes one Vetted at a time between threads: offer fills the slot and sets ready_, take waits
 * for that flag and empties the slot. The same condition variable wakes take and pause when stop
 * clears the running flag.
 */
#include "signaling/handover.h"

#include <utility>

namespace tkrtc_signaling {

std::shared_ptr<Channel> Handover::offer(Vetted vetted) {
  std::shared_ptr<Channel> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_.load() && slot_.conn) replaced = slot_.conn->channel;
    slot_.clear();
    slot_ = std::move(vetted);
    ready_.store(true);
  }
  cv_.notify_all();
  return replaced;
}

bool Handover::take(Vetted& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return ready_.load() || !running(); });
  // A stop wins over a filled slot: the connection is not taken and stays there until clear.
  if (!running() || !ready_.load()) return false;
  out = std::move(slot_);
  slot_.clear();
  ready_.store(false);
  return true;
}

void Handover::stop(std::atomic<bool>& running) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running.store(false, std::memory_order_release);
  }
  cv_.notify_all();
}

bool Handover::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, d, [this] { return !running(); });
  return running();
}

void Handover::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  slot_.clear();
  ready_.store(false);
}

}  // namespace tkrtc_signaling
