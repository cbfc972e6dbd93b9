// RTP/RTCP parsing and the RTCP-consuming handlers on arbitrary bytes.
#include "rtc.hpp"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace rtc;
  const auto *bytes = reinterpret_cast<const byte *>(data);
  binary packet(bytes, bytes + size);
  (void)ParseRtp(packet);
  (void)IsRtcp(packet);
  (void)RtcpMentionedSsrcs(packet.data(), packet.size());

  // The handlers are static, so they are built on the first input and whatever state they keep
  // carries over to later ones.
  static auto pli = std::make_shared<PliHandler>([] {});
  static auto nack = [] {
    auto responder = std::make_shared<RtcpNackResponder>(64);
    // Something to resend, under the SSRCs the input may name.
    message_vector sent;
    // Sequence numbers 0 to 63 are spread over SSRCs 0 to 3, 16 packets each: number 5 goes out
    // under SSRC 1. The count equals the size given to the responder.
    for (uint16_t i = 0; i < 64; ++i) {
      binary b(20);
      auto *h = reinterpret_cast<RtpHeader *>(b.data());
      h->preparePacket();
      h->setSeqNumber(i);
      h->setSsrc(i % 4);
      sent.push_back(make_message(std::move(b)));
    }
    responder->outgoingChain(sent, nullptr);
    return responder;
  }();
  static auto session = std::make_shared<RtcpReceivingSession>();
  const message_callback sink = [](message_ptr) {};
  // The same bytes are tried as both message types. Each handler gets a newly made message,
  // because incomingChain may change the vector it is handed.
  for (auto type : {Message::Control, Message::Binary}) {
    message_vector in{make_message(packet.begin(), packet.end(), type)};
    pli->incomingChain(in, sink);
    in = {make_message(packet.begin(), packet.end(), type)};
    nack->incomingChain(in, sink);
    in = {make_message(packet.begin(), packet.end(), type)};
    session->incomingChain(in, sink);
  }
  return 0;
}
