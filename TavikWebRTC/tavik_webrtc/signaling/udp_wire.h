// LAN signaling: datagrams over the transport's non-blocking IPv4 UDP socket.
#ifndef TKRTC_SIGNALING_UDP_WIRE_H
#define TKRTC_SIGNALING_UDP_WIRE_H

#include "signaling/wire.h"

namespace tkrtc_signaling {

// Borrows the socket: whoever created it closes it, after closing the wire. sendto and
// recvfrom are safe on one socket from several threads, so the wire needs no lock.
class UdpWire final : public Wire {
 public:
  explicit UdpWire(int fd) : fd_(fd) {}
  ~UdpWire() override = default;

  void send(const sockaddr_in& to, const uint8_t* data, size_t len) override;
  ssize_t recv(uint8_t* buf, size_t cap, int timeout_ms, sockaddr_in& from) override;
  // recvmmsg: one system call for every datagram the socket holds.
  int recv_batch(DatagramBatch& batch, int timeout_ms) override;

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits up to timeout_ms for the socket to become readable: 1 readable, 0 not this time,
// -1 the socket is unusable.
int wait_readable(int fd, int timeout_ms);
// After a failed receive: whether errno says the socket is dead rather than "try again".
bool receive_failed_for_good();

// Asks for a receive queue of kReceiveQueueBytes (the system caps it at its own maximum), so a host whose
// io thread is briefly descheduled during a flood loses junk, not the next few milliseconds
// of everything.
void enlarge_receive_queue(int fd);

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_UDP_WIRE_H
