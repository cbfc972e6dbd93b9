// The session's media-section limit reads a description the way the real stack does: for
// every text here, the count the limit sees agrees with the sections the stack's parser makes
// of it, whatever white space stands in front of the "m=" lines.
#include <gtest/gtest.h>

#include <rtc/description.hpp>

#include <optional>
#include <string>

#include "session.h"

namespace {

// The number of media sections the stack makes of a text, or nothing when it refuses it.
std::optional<size_t> stack_sections(const std::string &sdp) {
  try {
    return rtc::Description(sdp, "offer").entryCount();
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

std::string description(int sections, const std::string &before_m) {
  std::string t =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
      "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n";
  for (int i = 0; i < sections; ++i)
    t += before_m + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) +
         "\r\na=sendrecv\r\na=rtpmap:111 opus/48000/2\r\n";
  return t;
}

TEST(SdpLimit, CountsTheSectionsTheStackParses) {
  for (const std::string before : {"", " ", "\t", "\r", "  \t", " \r\t "}) {
    for (int n : {1, 4, 5, 60}) {
      const std::string sdp = description(n, before);
      SCOPED_TRACE(testing::Message() << n << " sections behind \"" << testing::PrintToString(before) << "\"");
      const auto parsed = stack_sections(sdp);
      ASSERT_TRUE(parsed.has_value()) << "the stack refused the text";
      EXPECT_EQ(*parsed, size_t(n));
      EXPECT_EQ(tkrtc_internal::media_sections_within(sdp.c_str(), 4), *parsed <= 4);
    }
  }
}

}  // namespace
