// RTP/RTCP header views: build-then-parse round trips and the checked parsers on damaged input.
#include "rtc.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using rtc::binary;
using rtc::byte;

// Takes ints so packet tables can mix decimal and hex without a cast per element. Values belong in
// 0 to 255, as the conversion keeps only the low 8 bits.
binary bytes(std::initializer_list<int> v) {
  binary b;
  for (int x : v) b.push_back(byte(x));
  return b;
}

TEST(RtpHeader, AccessorsAndSettersRoundTrip) {
  // Fixed header, extension header, then 10 bytes, of which the extension body later takes 4 and
  // the payload 6. The header is a view over this storage, so the buffer must not be reallocated
  // while h is in use.
  binary buf(12 + 4 + 10);
  auto *h = reinterpret_cast<rtc::RtpHeader *>(buf.data());
  h->preparePacket();
  h->setPayloadType(96);
  h->setMarker(true);
  h->setSeqNumber(0xFFFE);
  h->setTimestamp(0xDEADBEEF);
  h->setSsrc(4026531841u);
  h->setPayloadType(97);  // keeps the marker
  EXPECT_EQ(h->version(), 2);
  // The marker comes back as the masked bit, 0x80, not as 1. It shares its byte with the 7-bit
  // payload type, so each setter has to preserve the other's bits.
  EXPECT_EQ(h->marker(), 0x80);
  EXPECT_EQ(h->payloadType(), 97);
  EXPECT_EQ(h->seqNumber(), 0xFFFE);
  EXPECT_EQ(h->timestamp(), 0xDEADBEEFu);
  EXPECT_EQ(h->ssrc(), 4026531841u);
  EXPECT_EQ(h->getSize(), 12u);
  EXPECT_EQ(h->getExtensionHeaderSize(), 0u);
  // Wire bytes in network order.
  EXPECT_EQ(std::to_integer<int>(buf[0]), 0x80);
  EXPECT_EQ(std::to_integer<int>(buf[1]), 0x80 | 97);
  EXPECT_EQ(std::to_integer<int>(buf[2]), 0xFF);
  EXPECT_EQ(std::to_integer<int>(buf[3]), 0xFE);
  // 4026531841 is 0xF0000001, so its first and last bytes differ and a byte-order mistake would
  // show.
  EXPECT_EQ(std::to_integer<int>(buf[8]), 0xF0);
  EXPECT_EQ(std::to_integer<int>(buf[11]), 0x01);
  h->setMarker(false);
  EXPECT_EQ(h->marker(), 0);
  EXPECT_EQ(h->payloadType(), 97);

  // The extension bit goes in first because the size and body accessors depend on it: the same
  // size query returned 0 before it was set.
  h->setExtension(true);
  auto *ext = h->getExtensionHeader();
  ext->setProfileSpecificId(0xBEDE);
  // The length counts 32-bit words without the 4-byte extension header, so 1 means a 4-byte body
  // and 8 bytes in total. The body then starts at 12 + 8 = 20.
  ext->setHeaderLength(1);
  ext->clearBody();
  const byte v[2] = {byte(1), byte(2)};
  // One byte holding id and length plus two data bytes gives 3.
  EXPECT_EQ(ext->writeOneByteHeader(0, 3, v, 2), 3u);
  EXPECT_EQ(h->getExtensionHeaderSize(), 8u);
  EXPECT_EQ(h->getBody(), reinterpret_cast<char *>(buf.data()) + 20);
  auto layout = rtc::ParseRtp(buf);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->payloadOffset, 20u);
  EXPECT_EQ(layout->payloadSize, 6u);
}

TEST(RtpParse, DamagedPacketsAreRejected) {
  struct Case {
    const char *name;
    binary data;
    bool ok;
    size_t payloadOffset, payloadSize;
  };
  // The low four bits of the first byte count CSRCs of 4 bytes each: 0x83 needs 12 + 12 = 24 bytes
  // but has 16. Bit 0x10 announces an extension and 0x20 padding. The last byte of a padded packet
  // counts the padding including itself, so in "padding ok" 5 trailing bytes less 3 leave a
  // payload of 2. A zero count, or one larger than what follows the header, is rejected.
  const Case cases[] = {
      {"empty", {}, false, 0, 0},
      {"short header", bytes({0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0}), false, 0, 0},
      {"version 1", bytes({0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), false, 0, 0},
      {"bare header", bytes({0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), true, 12, 0},
      {"csrc count past end", bytes({0x83, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}), false, 0, 0},
      {"one csrc", bytes({0x81, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 9}), true, 16, 1},
      {"extension header cut", bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE}), false, 0, 0},
      {"extension length lies", bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 9, 0, 0, 0, 0}), false, 0,
       0},
      {"extension ok", bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x10, 7, 0, 0, 5}), true, 20,
       1},
      {"padding count zero", bytes({0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0}), false, 0, 0},
      {"padding larger than payload", bytes({0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 9}), false, 0, 0},
      {"padding eats header", bytes({0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 13}), false, 0, 0},
      {"padding ok", bytes({0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 6, 0, 0, 3}), true, 12, 2},
  };
  for (const auto &c : cases) {
    auto layout = rtc::ParseRtp(c.data);
    EXPECT_EQ(layout.has_value(), c.ok) << c.name;
    // Offsets are compared only when a layout exists and was expected, so a wrong verdict is
    // reported once above without reading an empty optional.
    if (layout && c.ok) {
      EXPECT_EQ(layout->payloadOffset, c.payloadOffset) << c.name;
      EXPECT_EQ(layout->payloadSize, c.payloadSize) << c.name;
      EXPECT_LE(layout->payloadOffset + layout->payloadSize + layout->paddingSize, c.data.size()) << c.name;
    }
  }
}

TEST(RtcpNack, BuildIsByteExactAndParsesBack) {
  // Lost: 100, 101, 116 (same FCI: 116 = 100 + 16), 117 (new FCI), 200.
  const uint16_t lost[] = {100, 101, 116, 117, 200};
  // Sized for the worst case, in which each lost number needs its own part. It is trimmed once the
  // real count is known.
  binary buf(rtc::RtcpNack::Size(5));
  auto *nack = reinterpret_cast<rtc::RtcpNack *>(buf.data());
  unsigned count = 0;
  uint16_t pid = 0;
  std::vector<bool> fresh;
  // count and pid carry the state between calls, and the result is true when a new part was
  // started. A part holds a base number and a 16-bit mask for the next 16: with base 100, 101 sets
  // bit 0 and 116 sets bit 15, giving 0x8001. 117 is 17 away and no longer fits.
  for (auto s : lost) fresh.push_back(nack->addMissingPacket(&count, &pid, s));
  EXPECT_EQ(fresh, (std::vector<bool>{true, false, false, true, true}));
  ASSERT_EQ(count, 3u);
  // The header comes after the parts because its length depends on their final count: 3 parts make
  // 24 bytes, or 6 words, stored as 5.
  nack->preparePacket(0x11223344, count);
  nack->header.setMediaSourceSSRC(0xAABBCCDD);
  // Shrinking a vector does not reallocate, so nack stays valid for the checks below.
  buf.resize(rtc::RtcpNack::Size(count));
  const binary expected = bytes({0x81, 205, 0,    5,    0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD,
                                 0,    100, 0x80, 0x01, 0,    117,  0,    0,    0,    200,  0,    0});
  EXPECT_EQ(buf, expected);
  EXPECT_EQ(rtc::RtcpNack::Size(3), 24u);
  EXPECT_EQ(nack->getSeqNoCount(), 3u);
  EXPECT_EQ(nack->header.packetSenderSSRC(), 0x11223344u);
  std::vector<uint16_t> all;
  for (unsigned i = 0; i < nack->getSeqNoCount(); ++i)
    for (auto s : nack->parts[i].getSequenceNumbers()) all.push_back(s);
  EXPECT_EQ(all, (std::vector<uint16_t>{100, 101, 116, 117, 200}));
  EXPECT_TRUE(rtc::IsRtcp(buf));
}

TEST(RtcpNack, PartSequenceNumbersWrap) {
  rtc::RtcpNackPart part;
  part.setPid(65534);
  // Bits 0 and 1 stand for base + 1 and base + 2, so 65534 yields 65535 and then 65536, which
  // wraps to 0 in 16 bits.
  part.setBlp(0x0003);
  EXPECT_EQ(part.getSequenceNumbers(), (std::vector<uint16_t>{65534, 65535, 0}));
}

TEST(RtcpFeedback, PliFirRembLayouts) {
  binary pli(rtc::RtcpPli::Size());
  reinterpret_cast<rtc::RtcpPli *>(pli.data())->preparePacket(1, 2);
  EXPECT_EQ(pli, bytes({0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}));

  binary fir(rtc::RtcpFir::Size(1));
  auto *f = reinterpret_cast<rtc::RtcpFir *>(fir.data());
  f->preparePacket(1, 2, 7);
  // The media source field in the common header stays zero. The target SSRC 2 sits in the entry
  // after it, followed by sequence number 7.
  EXPECT_EQ(fir, bytes({0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 7, 0, 0, 0}));
  EXPECT_EQ(f->getPartCount(), 1u);

  binary remb(rtc::RtcpRemb::SizeWithSSRCs(1));
  auto *r = reinterpret_cast<rtc::RtcpRemb *>(remb.data());
  r->preparePacket(5, 1, 3'000'000);
  // preparePacket records how many SSRCs there are, and each slot is then filled separately.
  r->setSsrc(0, 9);
  EXPECT_TRUE(r->isRemb());
  EXPECT_EQ(r->getNumSSRC(), 1u);
  EXPECT_EQ(r->getSsrc(0), 9u);
  // 3,000,000 needs 4 bits of exponent; the mantissa keeps the top 18 bits.
  EXPECT_EQ(r->getBitrate(), (3'000'000ull >> 4) << 4);
  EXPECT_EQ(r->header.header.lengthInBytes(), remb.size());
}

TEST(RtcpReports, SrRrSdesRoundTrip) {
  binary sr(rtc::RtcpSr::Size(0));
  auto *s = reinterpret_cast<rtc::RtcpSr *>(sr.data());
  s->preparePacket(42, 0);
  s->setNtpTimestamp(0x0102030405060708ull);
  s->setRtpTimestamp(90000);
  s->setPacketCount(10);
  s->setOctetCount(12000);
  EXPECT_EQ(s->header.lengthInBytes(), 28u);
  // The NTP timestamp follows the 4-byte header and the sender SSRC, so it occupies bytes 8 to 15,
  // most significant first.
  EXPECT_EQ(std::to_integer<int>(sr[8]), 1);
  EXPECT_EQ(std::to_integer<int>(sr[15]), 8);
  EXPECT_EQ(s->ntpTimestamp(), 0x0102030405060708ull);
  EXPECT_EQ(s->senderSSRC(), 42u);
  EXPECT_EQ(s->packetCount(), 10u);
  EXPECT_EQ(s->octetCount(), 12000u);

  binary rr(rtc::RtcpRr::SizeWithReportBlocks(1));
  auto *r = reinterpret_cast<rtc::RtcpRr *>(rr.data());
  r->preparePacket(7, 1);
  // 70000 exceeds 16 bits, which checks that the extended sequence number keeps its cycle count: 1
  // * 65536 + 4464.
  r->getReportBlock(0)->preparePacket(42, 25, 3, 70000, 12, 0x04050607, 65536);
  EXPECT_EQ(r->header.lengthInBytes(), 32u);
  EXPECT_EQ(r->getReportBlock(0)->getFractionLost(), 25);
  EXPECT_EQ(r->getReportBlock(0)->getPacketsLostCount(), 3u);
  EXPECT_EQ(r->getReportBlock(0)->extendedSeqNo(), 70000u);

  const std::string cname = "tavik";
  binary sdes(rtc::RtcpSdes::Size(cname.size()));
  reinterpret_cast<rtc::RtcpSdes *>(sdes.data())->prepareCname(42, cname);
  EXPECT_EQ(sdes.size(), 16u);  // header, SSRC, type, length, 5 bytes, terminator
  EXPECT_EQ(reinterpret_cast<rtc::RtcpHeader *>(sdes.data())->lengthInBytes(), sdes.size());

  binary compound = sr;
  compound.insert(compound.end(), rr.begin(), rr.end());
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  auto split = rtc::SplitRtcp(compound);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 3u);
  auto ssrcs = rtc::RtcpMentionedSsrcs(compound.data(), compound.size());
  // SSRCs are listed in packet order with duplicates kept: the SR sender 42, the RR sender 7 and
  // its reported source 42, then the SDES chunk 42.
  EXPECT_EQ(ssrcs, (std::vector<rtc::SSRC>{42, 7, 42, 42}));
}

TEST(RtcpParse, DamagedCompoundsAreRejected) {
  const binary pli = bytes({0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2});
  struct Case {
    const char *name;
    binary data;
    bool ok;
  };
  // Each variant breaks one property of a valid 12-byte PLI. The extra byte is too short to be
  // another header, the truncated copy has 11 of its 12 declared bytes, a length of 200 declares
  // 804 bytes, and 0x41 changes only the version bits.
  binary twoPackets = pli;
  twoPackets.insert(twoPackets.end(), pli.begin(), pli.end());
  binary trailing = pli;
  trailing.push_back(byte(0x80));
  binary truncated(pli.begin(), pli.end() - 1);
  binary lying = pli;
  lying[3] = byte(200);
  binary badVersion = pli;
  badVersion[0] = byte(0x41);
  const Case cases[] = {
      {"ok", pli, true},
      {"two", twoPackets, true},
      {"trailing byte", trailing, false},
      {"truncated", truncated, false},
      {"length lies", lying, false},
      {"version", badVersion, false},
      {"empty", {}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(rtc::SplitRtcp(c.data).has_value(), c.ok) << c.name;
    // Never reads outside, whatever it says.
    (void)rtc::RtcpMentionedSsrcs(c.data.data(), c.data.size());
  }
  // At least 8 bytes and an RTCP packet type are needed, so 7 bytes or type 96 fail. The last case
  // passes although its length field of 0 describes only 4 bytes: this check classifies a packet,
  // while SplitRtcp validates lengths.
  EXPECT_FALSE(rtc::IsRtcp(bytes({0x80, 200, 0, 0, 0, 0, 0})));
  EXPECT_FALSE(rtc::IsRtcp(bytes({0x80, 96, 0, 0, 0, 0, 0, 0})));
  EXPECT_TRUE(rtc::IsRtcp(bytes({0x80, 200, 0, 0, 0, 0, 0, 0})));
}

}  // namespace
