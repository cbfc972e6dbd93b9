// A set of receive buffers that one call fills with every datagram already waiting on the
// socket (recvmmsg), so the host's io thread pays one system call and one wake-up for many
// datagrams and can order the work within a batch: known connections first.
#ifndef TKRTC_SIGNALING_DATAGRAM_BATCH_H
#define TKRTC_SIGNALING_DATAGRAM_BATCH_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkrtc_signaling {

class Wire;

class DatagramBatch {
 public:
  // kSlots datagrams of up to kMaxDatagram bytes each, allocated once per io thread.
  static constexpr size_t kSlots = 32;

  explicit DatagramBatch(size_t slots = kSlots);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Waits up to timeout_ms for the socket to become readable, then takes every datagram
  // already queued, up to the number of slots, without waiting again.
  //   > 0  datagrams received;  0 none this time;  -1 the socket is unusable
  int fill_from_socket(int fd, int timeout_ms);
  // One datagram through the wire's own receive (wires without a socket of their own).
  int fill_from(Wire& wire, int timeout_ms);

  size_t count() const { return count_; }
  const uint8_t* data(size_t i) const { return buffers_[i].data(); }
  size_t length(size_t i) const { return lengths_[i]; }
  const sockaddr_in& from(size_t i) const { return from_[i]; }

 private:
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<size_t> lengths_;
  std::vector<sockaddr_in> from_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> headers_;
  size_t count_ = 0;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_DATAGRAM_BATCH_H
