// Framing of the helper's IPC stream. A frame is a 4-byte big-endian payload length followed
// by the payload: one kind byte, an 8-byte serial for requests and replies, then one encoded
// dictionary. Each value is a type byte followed by its body (integers big-endian, strings
// and data with a 32-bit length, arrays and dictionaries with a 32-bit count). Anything that
// does not parse exactly is malformed, and a malformed frame ends its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/value.h"

namespace tkrtc_platform {

// Room for the largest request (an 8 MiB video access unit) and its other keys.
inline constexpr uint32_t kDefaultMaxFrame = 16u * 1024u * 1024u;
// Deeper nesting than the helper ever uses is refused before it can exhaust the stack.
inline constexpr int kMaxNesting = 32;

enum class FrameKind : uint8_t {
  message = 0,  // no reply expected
  request = 1,  // the sender waits for a reply carrying the same serial
  reply = 2,    // answers the request with this serial
};

struct Frame {
  FrameKind kind = FrameKind::message;
  uint64_t serial = 0;
  Value body;
};

// The whole frame, length prefix included. Empty when the encoded payload would exceed
// max_payload or the body is not a dictionary.
std::vector<uint8_t> encode_frame(const Frame& frame, uint32_t max_payload = kDefaultMaxFrame);
std::vector<uint8_t> encode_frame(FrameKind kind, uint64_t serial, const Value& body,
                                  uint32_t max_payload = kDefaultMaxFrame);

// Parses one payload (without its length prefix).
std::optional<Frame> decode_payload(const uint8_t* data, size_t size);

}  // namespace tkrtc_platform
