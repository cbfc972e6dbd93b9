// One end of the demo's relay path: a Unix datagram socket that the demo runner hands to the
// host application and to the viewer. It stands in for the applications' own channel (in a
// real deployment a service both reach), which carries the library's signaling datagrams when
// the session uses relayed signaling.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace tkrtc_demo {

class RelayLink {
 public:
  using Receiver = std::function<void(const uint8_t* datagram, size_t size)>;

  // Adopts fd (a connected datagram socket).
  explicit RelayLink(int fd);
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // Sends one datagram without blocking; a datagram the other end has no room for is dropped,
  // as any datagram path may drop it (the signaling resends what matters). Safe from any thread.
  bool send(const uint8_t* datagram, size_t size);
  // Starts a thread that hands every datagram received to `receiver` until stop().
  void start(Receiver receiver);
  void stop();

  uint64_t sent() const { return sent_.load(); }
  uint64_t received() const { return received_.load(); }

 private:
  int fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0}, received_{0};
  std::thread reader_;
};

}  // namespace tkrtc_demo
