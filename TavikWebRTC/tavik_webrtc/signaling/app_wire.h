// Relayed signaling: outgoing datagrams go to the application through a send callback, and
// the datagrams the application feeds back wait in a bounded queue for the transport's
// readers.
#ifndef TKRTC_SIGNALING_APP_WIRE_H
#define TKRTC_SIGNALING_APP_WIRE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "signaling/wire.h"

namespace tkrtc_signaling {

class AppWire final : public Wire {
 public:
  // Carries one outgoing datagram to the application. It runs on the sending thread (often
  // under the record channel's lock) and must copy the bytes before it returns.
  using SendFn = std::function<void(const uint8_t* data, size_t len)>;

  // An empty send function drops every outgoing datagram.
  explicit AppWire(SendFn send_fn) : send_fn_(std::move(send_fn)) {}
  ~AppWire() override = default;

  // `to` is ignored: the application knows where relayed datagrams go.
  void send(const sockaddr_in& to, const uint8_t* data, size_t len) override;
  ssize_t recv(uint8_t* buf, size_t cap, int timeout_ms, sockaddr_in& from) override;
  void close() override;

  // The inbound path. Datagrams outside 1..kMaxRelayInbound bytes, and everything after
  // close, are dropped; beyond kMaxRelayQueue waiting datagrams the oldest is dropped.
  // Returns whether the datagram was queued (the exported entry reports 0 either way).
  bool feed(const uint8_t* data, size_t len);

  size_t queued() const;
  bool closed() const;

 private:
  const SendFn send_fn_;
  mutable std::mutex mutex_;  // guards queue_ and closed_
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_APP_WIRE_H
