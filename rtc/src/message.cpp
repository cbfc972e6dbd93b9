/*
 * Builds shared messages from a size, from moved bytes, from another message or from a variant,
 * and sets the metadata that travels beside the payload. The variant form picks the message type
 * from the alternative it holds.
 */
#include "message.hpp"

#include <algorithm>
#include <cstring>

namespace rtc {

message_ptr make_message(size_t size, Message::Type type, unsigned int stream,
                         std::shared_ptr<Reliability> reliability) {
  auto message = std::make_shared<Message>(size, type);
  message->stream = stream;
  message->reliability = std::move(reliability);
  return message;
}

message_ptr make_message(binary &&data, Message::Type type, unsigned int stream,
                         std::shared_ptr<Reliability> reliability) {
  auto message = std::make_shared<Message>(std::move(data), type);
  message->stream = stream;
  message->reliability = std::move(reliability);
  return message;
}

message_ptr make_message(binary &&data, std::shared_ptr<FrameInfo> frameInfo) {
  auto message = std::make_shared<Message>(std::move(data));
  message->frameInfo = std::move(frameInfo);
  return message;
}

message_ptr make_message(size_t size, message_ptr orig) {
  if (!orig)
    return make_message(size);
  auto message = std::make_shared<Message>(size, orig->type);
  // Only the common prefix is copied: 10 bytes resized to 4 keep the first 4, and grown to 16 they
  // fill the first 10.
  const size_t n = std::min(size, orig->size());
  if (n > 0)
    std::memcpy(message->data(), orig->data(), n);
  message->stream = orig->stream;
  message->dscp = orig->dscp;
  // Reliability and frame info are shared with the original, not cloned.
  message->reliability = orig->reliability;
  message->frameInfo = orig->frameInfo;
  return message;
}

message_ptr make_message(message_variant data) {
  return std::visit(
      [](auto &&v) -> message_ptr {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, binary>) {
          // The bytes are moved out of the variant here, while text is passed as a byte range.
          return make_message(std::forward<decltype(v)>(v), Message::Binary);
        } else {
          auto *p = reinterpret_cast<const byte *>(v.data());
          return make_message(p, p + v.size(), Message::String);
        }
      },
      std::move(data));
}

} // namespace rtc
