// The depacketizers on arbitrary packet sequences: the input is split into packets by a
// two-byte length prefix, so the fuzzer controls headers, order and loss.
#include "rtc.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace rtc;
  rtc::message_vector packets;
  size_t p = 0;
  while (p + 2 <= size) {
    size_t len = (size_t(data[p]) << 8) | data[p + 1];
    p += 2;
    if (len > size - p) len = size - p;
    const auto *b = reinterpret_cast<const byte *>(data + p);
    packets.push_back(make_message(b, b + len));
    p += len;
  }
  H264RtpDepacketizer h264;
  H265RtpDepacketizer h265(NalUnit::Separator::ShortStartSequence);
  OpusRtpDepacketizer opus;
  for (MediaHandler *handler :
       {static_cast<MediaHandler *>(&h264), static_cast<MediaHandler *>(&h265), static_cast<MediaHandler *>(&opus)}) {
    // One packet at a time, as the transport hands them over.
    for (const auto &packet : packets) {
      message_vector in{make_message(packet->begin(), packet->end())};
      handler->incomingChain(in, nullptr);
    }
  }
  // Packetizers on the same bytes as a frame, every separator.
  auto config = std::make_shared<RtpPacketizationConfig>(1, "f", 96, 90000);
  for (auto sep : {NalUnit::Separator::Length, NalUnit::Separator::LongStartSequence,
                   NalUnit::Separator::ShortStartSequence, NalUnit::Separator::StartSequence}) {
    H264RtpPacketizer packetizer(sep, config, 64);
    message_vector out{make_message(reinterpret_cast<const byte *>(data), reinterpret_cast<const byte *>(data) + size)};
    packetizer.outgoingChain(out, nullptr);
    H264RtpDepacketizer back;
    back.incomingChain(out, nullptr);
  }
  return 0;
}
