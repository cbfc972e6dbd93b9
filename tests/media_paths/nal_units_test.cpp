// tkrtc_send_video_frame refuses an access unit from which the stack's packetizer would send
// nothing, and only such a one. The two rules live in different code, so this checks them
// against each other: every byte string up to nine bytes long over the bytes that matter to a
// start code (00, 01) and one that does not (a NAL header, 65), through the real H.264 and
// H.265 packetizers as the session sets them up.
#include <gtest/gtest.h>

#include <rtc/rtppacketizationconfig.hpp>
#include <rtc/rtppacketizer.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_send.h"

namespace {

using rtc::binary;
using rtc::NalUnit;

template <typename Packetizer>
size_t packets_sent(const std::vector<uint8_t> &au) {
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(1, "video", 96, 90000);
  Packetizer packetizer(NalUnit::Separator::StartSequence, config);
  binary frame(au.size());
  for (size_t i = 0; i < au.size(); ++i) frame[i] = std::byte(au[i]);
  rtc::message_vector messages{rtc::make_message(std::move(frame))};
  packetizer.outgoingChain(messages, nullptr);
  return messages.size();
}

std::string hex(const std::vector<uint8_t> &v) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += digits[b >> 4];
    s += digits[b & 15];
    s += ' ';
  }
  return s;
}

TEST(NalUnits, TheSendChecksRuleIsThePacketizersRule) {
  const uint8_t alphabet[] = {0x00, 0x01, 0x65};
  size_t refused = 0, sent = 0;
  for (size_t len = 0; len <= 9; ++len) {
    std::vector<size_t> digit(len, 0);
    for (;;) {
      std::vector<uint8_t> au(len);
      for (size_t i = 0; i < len; ++i) au[i] = alphabet[digit[i]];
      const bool holds = tkrtc_internal::holds_nal_unit(au.data(), au.size());
      ASSERT_EQ(holds, packets_sent<rtc::H264RtpPacketizer>(au) > 0) << hex(au);
      ASSERT_EQ(holds, packets_sent<rtc::H265RtpPacketizer>(au) > 0) << hex(au);
      (holds ? sent : refused)++;
      size_t i = 0;
      while (i < len && ++digit[i] == 3) digit[i++] = 0;
      if (i == len) break;
    }
  }
  // Both kinds occur, in numbers: the table is not one-sided.
  EXPECT_GT(refused, 1000u);
  EXPECT_GT(sent, 1000u);
}

}  // namespace
