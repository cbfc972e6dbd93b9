// Framing of the helper's IPC stream. A frame is a 4-byte big-endian payload length followed
// by the payload: one kind byte, an 8-byte serial for requests and replies, then one encoded
// dictionary. Each value is a type byte followed by its body (integers big-endian, strings
// and data with a 32-bit length, arrays and dictionaries with a 32-bit count). Anything that
// does not parse exactly is malformed, and a malformed frame ends its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/value.h"

namespace tkrtc_platform {

// Room for the largest request (an 8 MiB video access unit) and its other keys.
inline constexpr uint32_t kDefaultMaxFrame = 16u * 1024u * 1024u;
// Deeper nesting than the helper ever uses is refused before it can exhaust the stack.
inline constexpr int kMaxNesting = 32;
// Values in one frame, containers included. The largest message of the helper holds a few
// dozen; the limit keeps what a frame decodes to within a small step of its own size, since
// a value takes far more memory decoded (a Value object) than its one or two bytes on the wire.
inline constexpr size_t kMaxValues = 4096;
// Longest dictionary key; the helper's keys are a few letters.
inline constexpr size_t kMaxKeyLength = 256;
// What a decoded value is counted as holding besides its string or data bytes: the Value
// itself, its key, and the allocator's bookkeeping.
inline constexpr size_t kDecodedValueCost = sizeof(Value) + 64;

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
// max_payload, the body is not a dictionary, or it breaks a limit the decoder enforces
// (nesting, value count, key length).
std::vector<uint8_t> encode_frame(const Frame& frame, uint32_t max_payload = kDefaultMaxFrame);
std::vector<uint8_t> encode_frame(FrameKind kind, uint64_t serial, const Value& body,
                                  uint32_t max_payload = kDefaultMaxFrame);

// Decoding asks its budget before it makes each value, with the memory the value will hold
// (kDecodedValueCost plus its string or data bytes); a refusal ends decoding with nothing.
class DecodeBudget {
 public:
  virtual bool take(size_t bytes) = 0;

 protected:
  ~DecodeBudget() = default;
};

// Parses one payload (without its length prefix), given whole or as consecutive pieces.
std::optional<Frame> decode_payload(const uint8_t* data, size_t size, DecodeBudget* budget = nullptr);
std::optional<Frame> decode_payload(std::span<const std::span<const uint8_t>> pieces, DecodeBudget* budget = nullptr);

}  // namespace tkrtc_platform
