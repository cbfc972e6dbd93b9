#include "signaling/udp_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "signaling/datagram_batch.h"
#include "signaling/timings.h"

namespace tkrtc_signaling {

void UdpWire::send(const sockaddr_in& to, const uint8_t* data, size_t len) {
  // A failed send is made up for by the callers' resend timers.
  (void)::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

int wait_readable(int fd, int timeout_ms) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  const int ready = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  if (p.revents & POLLNVAL) return -1;  // the socket was closed under us
  return (p.revents & (POLLIN | POLLERR)) ? 1 : 0;
}

bool receive_failed_for_good() {
  // Only a dead descriptor ends reading; a pending ICMP error, EAGAIN or EINTR reads as
  // "nothing this time".
  return errno == EBADF || errno == EINVAL || errno == ENOTSOCK;
}

ssize_t UdpWire::recv(uint8_t* buf, size_t cap, int timeout_ms, sockaddr_in& from) {
  const int ready = wait_readable(fd_, timeout_ms);
  if (ready <= 0) return ready;
  socklen_t alen = sizeof(from);
  const ssize_t n = ::recvfrom(fd_, buf, cap, 0, reinterpret_cast<sockaddr*>(&from), &alen);
  if (n >= 0) return n;
  return receive_failed_for_good() ? -1 : 0;
}

void enlarge_receive_queue(int fd) {
  const int bytes = timings::kReceiveQueueBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);  // a smaller queue still works
}

int UdpWire::recv_batch(DatagramBatch& batch, int timeout_ms) { return batch.fill_from_socket(fd_, timeout_ms); }

}  // namespace tkrtc_signaling
