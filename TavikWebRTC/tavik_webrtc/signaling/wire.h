// The datagram transport under the built-in signaling. The handshake code, the record
// channel and the host's defences talk only to a Wire, so they work the same whether the
// datagrams travel over the LAN socket or through the application.
#ifndef TKRTC_SIGNALING_WIRE_H
#define TKRTC_SIGNALING_WIRE_H

#include <netinet/in.h>

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

namespace tkrtc_signaling {

class DatagramBatch;

class Wire {
 public:
  virtual ~Wire() = default;

  // Sends one datagram. Nothing is reported: every caller has its own resend timer where a
  // lost datagram matters.
  virtual void send(const sockaddr_in& to, const uint8_t* data, size_t len) = 0;

  // Receives one datagram into buf, waiting at most timeout_ms.
  //   > 0  a datagram of that many bytes; from holds its source (all zero when relayed)
  //   0    nothing this time: timeout, interrupted wait, empty or dropped datagram
  //   -1   the wire is closed or its socket unusable; the caller stops reading
  virtual ssize_t recv(uint8_t* buf, size_t cap, int timeout_ms, sockaddr_in& from) = 0;

  // Receives every datagram already waiting (at least one, waiting at most timeout_ms for
  // it) into the batch; the same results as recv, counting datagrams. By default one at a time.
  virtual int recv_batch(DatagramBatch& batch, int timeout_ms);

  // Ends the wire for good; wakes readers where the wire has its own queue.
  virtual void close() {}

 protected:
  Wire() = default;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_WIRE_H
