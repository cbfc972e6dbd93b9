/*
 * Fills a fixed set of receive buffers, either with one recvmmsg on a socket or with a single
 * datagram through a Wire's own receive. Both paths zero the count first, so a timeout or an error
 * leaves an empty batch. The buffers are reused, so pointers into one batch must not be kept
 * across the next fill.
 */
#include "signaling/datagram_batch.h"

#include <cstring>

#include "signaling/limits.h"
#include "signaling/udp_wire.h"
#include "signaling/wire.h"

namespace tkrtc_signaling {

DatagramBatch::DatagramBatch(size_t slots)
    : buffers_(slots, std::vector<uint8_t>(kMaxDatagram)),
      lengths_(slots),
      from_(slots),
      iov_(slots),
      headers_(slots) {}

int DatagramBatch::fill_from_socket(int fd, int timeout_ms) {
  count_ = 0;
  const int ready = wait_readable(fd, timeout_ms);
  if (ready <= 0) return ready;

  for (size_t i = 0; i < buffers_.size(); ++i) {
    iov_[i].iov_base = buffers_[i].data();
    iov_[i].iov_len = buffers_[i].size();
    // recvmmsg writes the address length and flags back into each header, so the headers are set
    // up afresh before every call.
    std::memset(&headers_[i], 0, sizeof headers_[i]);
    std::memset(&from_[i], 0, sizeof from_[i]);
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
    headers_[i].msg_hdr.msg_name = &from_[i];
    headers_[i].msg_hdr.msg_namelen = sizeof from_[i];
  }
  const int n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned int>(headers_.size()), MSG_DONTWAIT, nullptr);
  if (n < 0) return receive_failed_for_good() ? -1 : 0;
  // An empty datagram still takes a slot, with length 0.
  for (int i = 0; i < n; ++i) lengths_[static_cast<size_t>(i)] = headers_[static_cast<size_t>(i)].msg_len;
  count_ = static_cast<size_t>(n);
  return n;
}

int DatagramBatch::fill_from(Wire& wire, int timeout_ms) {
  count_ = 0;
  std::memset(&from_[0], 0, sizeof from_[0]);
  const ssize_t n = wire.recv(buffers_[0].data(), buffers_[0].size(), timeout_ms, from_[0]);
  if (n < 0) return -1;
  if (n == 0) return 0;
  lengths_[0] = static_cast<size_t>(n);
  count_ = 1;
  return 1;
}

int Wire::recv_batch(DatagramBatch& batch, int timeout_ms) { return batch.fill_from(*this, timeout_ms); }

}  // namespace tkrtc_signaling
