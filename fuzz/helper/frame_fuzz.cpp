// Arbitrary bytes into the IPC payload decoder. The encoding has one form per frame, so any
// payload that decodes must encode back to exactly the same bytes, and those bytes must
// decode again to an equal frame with the same reply bookkeeping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/frame.h"
#include "platform/value.h"

using namespace tkrtc_platform;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Walks a decoded value: the types are the ones that travel, nothing nests deeper than the
// limit, and every accessor answers without touching anything it should not.
void walk(const Value& v, int depth) {
  require(depth <= kMaxNesting);
  switch (v.type()) {
    case Type::dictionary: {
      require(v.keys().size() == v.count());
      for (const std::string& key : v.keys()) {
        const Value* item = v.get(key);
        require(item != nullptr);
        walk(*item, depth + 1);
      }
      return;
    }
    case Type::array:
      require(v.items().size() == v.count());
      for (const Value& item : v.items()) walk(item, depth + 1);
      return;
    case Type::int64:
    case Type::uint64:
    case Type::boolean:
    case Type::string:
    case Type::data:
      return;
    case Type::error:
      break;
  }
  std::abort();  // an error value or an unknown tag never comes off the wire
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Frame> frame = decode_payload(data, size);
  if (!frame) return 0;

  require(frame->body.type() == Type::dictionary);
  walk(frame->body, 0);
  switch (frame->kind) {
    case FrameKind::message:
      require(frame->serial == 0 && !frame->body.expects_reply() && !frame->body.is_reply());
      break;
    case FrameKind::request:
      require(frame->serial != 0 && frame->body.reply_serial() == frame->serial && !frame->body.is_reply());
      require(create_reply(frame->body).has_value());
      break;
    case FrameKind::reply:
      require(frame->serial != 0 && frame->body.in_reply_to() == frame->serial && !frame->body.expects_reply());
      break;
  }

  // Re-encode: the same payload behind a length prefix that counts it.
  const std::vector<uint8_t> encoded = encode_frame(*frame);
  if (size > kDefaultMaxFrame) {
    require(encoded.empty());
    return 0;
  }
  require(encoded.size() == size + 4);
  require(read_be32(encoded.data()) == size);
  require(std::memcmp(encoded.data() + 4, data, size) == 0);

  // A tighter payload limit than the frame needs refuses it instead of cutting it.
  if (size > 0) require(encode_frame(*frame, static_cast<uint32_t>(size - 1)).empty());

  // Decode again: the same frame.
  std::optional<Frame> again = decode_payload(encoded.data() + 4, encoded.size() - 4);
  require(again.has_value());
  require(again->kind == frame->kind && again->serial == frame->serial);
  require(again->body == frame->body);
  require(again->body.reply_serial() == frame->body.reply_serial());
  require(again->body.in_reply_to() == frame->body.in_reply_to());

  // A cut payload never decodes: every value consumes exactly its own bytes.
  if (size > 0) require(!decode_payload(data, size - 1).has_value());
  return 0;
}
