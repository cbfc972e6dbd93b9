// What a transport hands the layer below it: datagrams to put on the wire, several at once
// so the batch can leave in as few system calls as the path allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace rtc::impl {

// A view of one datagram; the bytes belong to the caller for the duration of the send call.
struct Datagram {
  const uint8_t *data;
  size_t size;
};

// Sends `count` datagrams in order; false when any of them could not be sent. Any thread.
using DatagramSender = std::function<bool(const Datagram *datagrams, size_t count)>;

} // namespace rtc::impl
