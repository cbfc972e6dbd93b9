/*
 * Moves datagrams both ways over one socket. send() writes from the calling thread, while start()
 * runs a reader thread that polls, receives and calls the receiver on that same thread. The stop
 * flag and the counters are atomic because the reader shares them with its callers.
 */
#include "relay_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tkrtc_demo {

namespace {
// Larger than any datagram the library hands out or accepts for relaying.
constexpr size_t kMaxDatagram = 16384;
}  // namespace

RelayLink::RelayLink(int fd) : fd_(fd) {}

RelayLink::~RelayLink() {
  // The reader uses fd_, so it is joined before the close; otherwise it could poll a descriptor
  // number already reused.
  stop();
  if (fd_ >= 0) ::close(fd_);
}

bool RelayLink::send(const uint8_t* datagram, size_t size) {
  if (fd_ < 0 || datagram == nullptr || size == 0) return false;
  ssize_t n;
  do {
    n = ::send(fd_, datagram, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != ssize_t(size)) return false;
  sent_.fetch_add(1);
  return true;
}

void RelayLink::start(Receiver receiver) {
  if (fd_ < 0 || reader_.joinable()) return;
  reader_ = std::thread([this, receiver = std::move(receiver)] {
    std::vector<uint8_t> buf(kMaxDatagram);
    while (!stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // A short wait so that stop() is noticed without a wake-up descriptor.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        received_.fetch_add(1);
        receiver(buf.data(), size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // An empty datagram also gives n == 0, so only a hang-up or error flag from poll ends the
        // thread.
        if (p.revents & (POLLHUP | POLLERR)) return;
      }
    }
  });
}

void RelayLink::stop() {
  stopping_.store(true);
  if (reader_.joinable()) reader_.join();
}

}  // namespace tkrtc_demo
