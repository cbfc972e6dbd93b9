#include "signaling/app_wire.h"

#include <chrono>
#include <cstring>

#include "signaling/limits.h"

namespace tkrtc_signaling {

void AppWire::send(const sockaddr_in&, const uint8_t* data, size_t len) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
  }
  if (!send_fn_) return;
  // No lock of the wire is held here, so the application may feed a datagram back from
  // inside its callback.
  send_fn_(data, len);
}

bool AppWire::feed(const uint8_t* data, size_t len) {
  if (data == nullptr || len < 1 || len > kMaxRelayInbound) return false;
  std::vector<uint8_t> copy(data, data + len);  // copied before the lock is taken
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    if (queue_.size() >= kMaxRelayQueue) queue_.pop_front();
    queue_.push_back(std::move(copy));
  }
  cv_.notify_one();
  return true;
}

ssize_t AppWire::recv(uint8_t* buf, size_t cap, int timeout_ms, sockaddr_in& from) {
  std::vector<uint8_t> d;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return closed_ || !queue_.empty(); };
    if (timeout_ms > 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    }
    if (closed_) return -1;
    if (queue_.empty()) return 0;
    d = std::move(queue_.front());
    queue_.pop_front();
  }
  std::memset(&from, 0, sizeof(from));  // relayed datagrams have no address
  if (d.size() > cap) return 0;         // too large for the reader: lost
  std::memcpy(buf, d.data(), d.size());
  return static_cast<ssize_t>(d.size());
}

void AppWire::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

size_t AppWire::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

bool AppWire::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace tkrtc_signaling
