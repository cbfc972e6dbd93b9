// A unit of data moving through the stack: a data-channel message, an RTP/RTCP packet or a
// media frame, with its metadata.
#pragma once

#include "common.hpp"
#include "frameinfo.hpp"

namespace rtc {

struct Reliability {
  bool unordered = false;
  std::optional<std::chrono::milliseconds> maxPacketLifeTime;
  std::optional<unsigned int> maxRetransmits;
};

struct Message : binary {
  enum Type { Binary = 0, String = 1, Control = 2, Reset = 3 };

  explicit Message(size_t size, Type type_ = Binary) : binary(size), type(type_) {}
  template <typename Iterator> Message(Iterator begin_, Iterator end_, Type type_ = Binary)
      : binary(begin_, end_), type(type_) {}
  explicit Message(binary &&data, Type type_ = Binary) : binary(std::move(data)), type(type_) {}

  Type type;
  unsigned int stream = 0; // SCTP stream id, or SSRC for media
  unsigned int dscp = 0;
  std::shared_ptr<Reliability> reliability;
  std::shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = std::shared_ptr<Message>;
using message_callback = std::function<void(message_ptr message)>;
using message_vector = std::vector<message_ptr>;

inline size_t message_size_func(const message_ptr &m) {
  return m->type == Message::Binary || m->type == Message::String ? m->size() : 0;
}

template <typename Iterator> message_ptr make_message(Iterator begin, Iterator end,
                                                      Message::Type type = Message::Binary, unsigned int stream = 0,
                                                      std::shared_ptr<Reliability> reliability = nullptr) {
  auto message = std::make_shared<Message>(begin, end, type);
  message->stream = stream;
  message->reliability = std::move(reliability);
  return message;
}

template <typename Iterator>
message_ptr make_message(Iterator begin, Iterator end, std::shared_ptr<FrameInfo> frameInfo) {
  auto message = std::make_shared<Message>(begin, end);
  message->frameInfo = std::move(frameInfo);
  return message;
}

message_ptr make_message(size_t size, Message::Type type = Message::Binary, unsigned int stream = 0,
                         std::shared_ptr<Reliability> reliability = nullptr);
message_ptr make_message(binary &&data, Message::Type type = Message::Binary, unsigned int stream = 0,
                         std::shared_ptr<Reliability> reliability = nullptr);
message_ptr make_message(binary &&data, std::shared_ptr<FrameInfo> frameInfo);
// A zero-filled message of `size` bytes carrying `orig`'s metadata, with `orig`'s first bytes
// copied in (as many as fit).
message_ptr make_message(size_t size, message_ptr orig);
message_ptr make_message(message_variant data);

} // namespace rtc
