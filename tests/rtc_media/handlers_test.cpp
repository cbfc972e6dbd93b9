// Packetizers, depacketizers and the RTCP handlers, driven directly through the media-handler
// interface (no connection).
#include "log.hpp"
#include "logthrottle.hpp"
#include "rtc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace rtc;
using Sep = NalUnit::Separator;

binary bytes(std::initializer_list<int> v) {
  binary b;
  for (int x : v) b.push_back(byte(x));
  return b;
}

// A NAL unit of `size` bytes with the given header byte(s) and a body that contains no start
// code (no two zeros in a row).
binary makeNal(size_t size, std::initializer_list<int> header, uint32_t seed) {
  binary nal = bytes(header);
  std::mt19937 rng(seed);
  while (nal.size() < size) nal.push_back(byte(1 + rng() % 255));
  nal.resize(size);
  return nal;
}

binary annexB(const std::vector<binary> &nals, const std::vector<int> &codeLengths) {
  binary out;
  for (size_t i = 0; i < nals.size(); ++i) {
    if (codeLengths[i % codeLengths.size()] == 4) out.push_back(byte(0));
    out.insert(out.end(), {byte(0), byte(0), byte(1)});
    out.insert(out.end(), nals[i].begin(), nals[i].end());
  }
  return out;
}

binary withLongCodes(const std::vector<binary> &nals) { return annexB(nals, {4}); }

message_vector packetize(MediaHandler &packetizer, const binary &frame) {
  message_vector msgs{make_message(binary(frame))};
  packetizer.outgoingChain(msgs, nullptr);
  return msgs;
}

message_vector depacketize(MediaHandler &depacketizer, message_vector packets) {
  depacketizer.incomingChain(packets, nullptr);
  return packets;
}

const RtpHeader *rtp(const message_ptr &m) { return reinterpret_cast<const RtpHeader *>(m->data()); }

// The two ways a sender's restart shows in its sequence numbers: far ahead of the next one
// expected, or far behind it (further than a late packet could ever be).
struct Jump {
  const char *name;
  int direction;
};
constexpr Jump kJumps[] = {{"forward", 1}, {"backward", -1}};

// `count` frames of `nals`, 3000 ticks apart from timestamp 1000, as packets; before frame
// `jumpAt` the sequence numbers jump in `direction` further than a depacketizer waits for.
std::vector<message_vector> framesWithJump(MediaHandler &packetizer, RtpPacketizationConfig &config,
                                           const std::vector<binary> &nals, int count, int jumpAt, int direction) {
  std::vector<message_vector> frames;
  for (int f = 0; f < count; ++f) {
    if (f == jumpAt)
      config.sequenceNumber =
          uint16_t(config.sequenceNumber + direction * int(3 * VideoRtpDepacketizer::MaxWaitingPackets));
    config.setTimestamp(1000 + 3000 * f);
    frames.push_back(packetize(packetizer, annexB(nals, {4})));
  }
  return frames;
}

// The frames (their indexes) that come out of `depacketizer` when frame `hit` loses its first
// `lost` packets; each must be `whole`.
std::vector<size_t> deliveredWhenLeadingLost(MediaHandler &depacketizer, const std::vector<message_vector> &frames,
                                             size_t hit, size_t lost, const binary &whole) {
  message_vector stream;
  for (size_t f = 0; f < frames.size(); ++f)
    stream.insert(stream.end(), frames[f].begin() + std::ptrdiff_t(f == hit ? lost : 0), frames[f].end());
  std::vector<size_t> got;
  for (const auto &m : depacketize(depacketizer, stream)) {
    got.push_back((m->frameInfo->timestamp - 1000) / 3000);
    EXPECT_EQ(binary(m->begin(), m->end()), whole);
  }
  return got;
}

class H264RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    config = std::make_shared<RtpPacketizationConfig>(0xF0000001, "cname", 96, 90000);
    config->sequenceNumber = 65500;  // crosses the 16-bit wrap inside the frame
    config->timestamp = 0xFFFFFF00;
    nals = {makeNal(20, {0x67}, 1),   makeNal(5, {0x68}, 2),    makeNal(1219, {0x65}, 3),
            makeNal(1220, {0x65}, 4), makeNal(1221, {0x65}, 5), makeNal(100000, {0x65}, 6)};
  }
  // `count` keyframes of `nals`, 3000 ticks apart from timestamp 1000, as packets.
  std::vector<message_vector> keyframes(int count) {
    H264RtpPacketizer packetizer(Sep::StartSequence, config);
    std::vector<message_vector> frames;
    for (int f = 0; f < count; ++f) {
      config->setTimestamp(1000 + 3000 * f);
      frames.push_back(packetize(packetizer, annexB(nals, {4})));
    }
    return frames;
  }

  std::shared_ptr<RtpPacketizationConfig> config;
  std::vector<binary> nals;
};

TEST_F(H264RoundTrip, PacketsFollowTheWireRulesAndFrameComesBackIdentical) {
  H264RtpPacketizer packetizer(Sep::StartSequence, config);
  auto packets = packetize(packetizer, annexB(nals, {3, 4}));
  // 4 single NAL units, then FU-A for 1221 (2 pieces) and 100000 bytes (83 pieces).
  ASSERT_EQ(packets.size(), 4u + 2u + 83u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto *h = rtp(packets[i]);
    EXPECT_EQ(h->version(), 2);
    EXPECT_EQ(h->payloadType(), 96);
    EXPECT_EQ(h->ssrc(), 0xF0000001u);
    EXPECT_EQ(h->timestamp(), 0xFFFFFF00u);
    EXPECT_EQ(h->seqNumber(), uint16_t(65500 + i));
    EXPECT_EQ(h->marker() != 0, i + 1 == packets.size()) << i;
    EXPECT_LE(packets[i]->size() - 12, 1220u);
    const uint8_t type = std::to_integer<uint8_t>(packets[i]->at(12)) & 0x1F;
    EXPECT_EQ(type, i < 4 ? std::to_integer<uint8_t>(nals[i][0]) & 0x1F : 28) << i;
  }
  // FU-A S/E bits: first piece of each fragmented unit has S, last has E.
  auto fu = [&](size_t i) { return std::to_integer<uint8_t>(packets[i]->at(13)); };
  EXPECT_EQ(fu(4), 0x80 | 5);
  EXPECT_EQ(fu(5), 0x40 | 5);
  EXPECT_EQ(fu(6), 0x80 | 5);
  EXPECT_EQ(fu(packets.size() - 1), 0x40 | 5);
  EXPECT_EQ(config->sequenceNumber, uint16_t(65500 + packets.size()));

  H264RtpDepacketizer depacketizer;
  auto frames = depacketize(depacketizer, packets);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(binary(frames[0]->begin(), frames[0]->end()), withLongCodes(nals));
  ASSERT_TRUE(frames[0]->frameInfo);
  EXPECT_EQ(frames[0]->frameInfo->timestamp, 0xFFFFFF00u);
  EXPECT_EQ(frames[0]->frameInfo->payloadType, 96);
  EXPECT_TRUE(frames[0]->frameInfo->isKeyFrame);
  EXPECT_DOUBLE_EQ(frames[0]->frameInfo->timestampSeconds->count(), double(0xFFFFFF00u) / 90000.0);
}

TEST_F(H264RoundTrip, SeparatorsAndOutputStartCodes) {
  const std::vector<binary> small = {makeNal(30, {0x67}, 7), makeNal(40, {0x41}, 8)};
  struct Case {
    Sep in;
    binary input;
    Sep out;
    binary expected;
  };
  binary lengthPrefixed;
  for (auto &n : small) {
    const size_t s = n.size();
    lengthPrefixed.insert(lengthPrefixed.end(), {byte(s >> 24), byte(s >> 16), byte(s >> 8), byte(s)});
    lengthPrefixed.insert(lengthPrefixed.end(), n.begin(), n.end());
  }
  // A length prefix that runs past the end loses only the truncated unit.
  binary truncatedLength = lengthPrefixed;
  truncatedLength.insert(truncatedLength.end(), {byte(0), byte(0), byte(9), byte(0), byte(0x41)});
  const Case cases[] = {
      {Sep::Length, lengthPrefixed, Sep::StartSequence, withLongCodes(small)},
      {Sep::Length, truncatedLength, Sep::LongStartSequence, withLongCodes(small)},
      {Sep::LongStartSequence, withLongCodes(small), Sep::ShortStartSequence, annexB(small, {3})},
      {Sep::ShortStartSequence, annexB(small, {3}), Sep::StartSequence, withLongCodes(small)},
      // Leading garbage before the first code is skipped; trailing zeros are not NAL content.
      {Sep::StartSequence,
       [&] {
         binary b = bytes({9, 9});
         auto body = annexB(small, {3, 4});
         b.insert(b.end(), body.begin(), body.end());
         b.insert(b.end(), {byte(0), byte(0)});
         return b;
       }(),
       Sep::StartSequence, withLongCodes(small)},
  };
  for (const auto &c : cases) {
    H264RtpPacketizer packetizer(c.in, config);
    H264RtpDepacketizer depacketizer(c.out);
    auto frames = depacketize(depacketizer, packetize(packetizer, c.input));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(binary(frames[0]->begin(), frames[0]->end()), c.expected);
  }
  EXPECT_THROW(H264RtpDepacketizer{Sep::Length}, std::invalid_argument);
}

TEST_F(H264RoundTrip, ReorderedAndDuplicatedPacketsStillMakeTheFrame) {
  H264RtpPacketizer packetizer(Sep::StartSequence, config);
  auto packets = packetize(packetizer, annexB(nals, {4}));
  std::mt19937 rng(42);
  // Shuffle within small windows (a real network reorders locally) and repeat some packets.
  message_vector mixed;
  // The stream's first packet arrives first: there is nothing before it to wait for.
  mixed.push_back(packets.front());
  for (size_t i = 1; i < packets.size(); i += 5) {
    message_vector window(packets.begin() + i, packets.begin() + std::min(i + 5, packets.size()));
    std::shuffle(window.begin(), window.end(), rng);
    mixed.insert(mixed.end(), window.begin(), window.end());
    mixed.push_back(window.front());
  }
  // The marker packet goes last so the frame is complete when it closes.
  auto markerIt = std::find(mixed.begin(), mixed.end(), packets.back());
  mixed.erase(markerIt);
  mixed.push_back(packets.back());
  H264RtpDepacketizer depacketizer;
  auto frames = depacketize(depacketizer, mixed);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(binary(frames[0]->begin(), frames[0]->end()), withLongCodes(nals));
}

TEST_F(H264RoundTrip, LossNeverWedgesAndRetransmissionCompletesTheFrame) {
  H264RtpDepacketizer depacketizer;
  const auto frames = keyframes(4);
  const size_t lost = 40;  // inside the large FU-A unit

  // Frame 0 loses a packet; the retransmission arrives before anything newer: complete frame.
  message_vector first = frames[0];
  auto resent = first[lost];
  first.erase(first.begin() + lost);
  EXPECT_TRUE(depacketize(depacketizer, first).empty());  // held while the gap can be filled
  auto out = depacketize(depacketizer, {resent});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(binary(out[0]->begin(), out[0]->end()), withLongCodes(nals));

  // Frame 1 loses a packet for good: once two newer frames are complete the damaged frame is
  // dropped, never delivered with a hole, and the intact ones follow.
  message_vector second = frames[1];
  second.erase(second.begin() + lost);
  message_vector all = second;
  all.insert(all.end(), frames[2].begin(), frames[2].end());
  all.insert(all.end(), frames[3].begin(), frames[3].end());
  out = depacketize(depacketizer, all);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->frameInfo->timestamp, 1000u + 6000u);
  EXPECT_EQ(binary(out[0]->begin(), out[0]->end()), withLongCodes(nals));
  EXPECT_EQ(binary(out[1]->begin(), out[1]->end()), withLongCodes(nals));

  // A late copy of a packet already given up is dropped.
  EXPECT_TRUE(depacketize(depacketizer, {frames[1][lost]}).empty());
}

// Which packets of a keyframe (SPS, PPS, slices, one of them fragmented into many packets) are
// lost for good, and which frames then come out: only those with every packet from their first
// to their marker, byte-identical; the others are dropped whole.
TEST_F(H264RoundTrip, OnlyFramesWithEveryPacketAreDelivered) {
  const auto frames = keyframes(5);
  const size_t count = frames[2].size();
  const size_t fuStart = 6;  // SPS, PPS, 1219, 1220, and the two halves of 1221 come first
  struct Case {
    const char *name;
    std::vector<std::pair<size_t, size_t>> lost;  // (frame, packet)
    std::vector<size_t> delivered;
  };
  const Case cases[] = {
      {"nothing lost", {}, {0, 1, 2, 3, 4}},
      {"the SPS, the frame's first packet", {{2, 0}}, {0, 1, 3, 4}},
      {"the PPS", {{2, 1}}, {0, 1, 3, 4}},
      {"the start of the fragmented slice", {{2, fuStart}}, {0, 1, 3, 4}},
      {"every fragment of the big slice but its last", {}, {0, 1, 3, 4}},  // filled in below
      {"a middle fragment", {{2, 40}}, {0, 1, 3, 4}},
      {"the marker packet alone", {{2, count - 1}}, {0, 1, 3, 4}},
      {"the marker and the next frame's SPS", {{2, count - 1}, {3, 0}}, {0, 1, 4}},
      {"the next frame's SPS after a whole frame", {{3, 0}}, {0, 1, 2, 4}},
  };
  for (const auto &c : cases) {
    auto lost = c.lost;
    if (std::string(c.name).rfind("every fragment", 0) == 0)
      for (size_t i = fuStart; i + 1 < count; ++i) lost.push_back({2, i});
    H264RtpDepacketizer depacketizer;
    message_vector stream;
    for (size_t f = 0; f < frames.size(); ++f)
      for (size_t i = 0; i < frames[f].size(); ++i)
        if (std::find(lost.begin(), lost.end(), std::make_pair(f, i)) == lost.end()) stream.push_back(frames[f][i]);
    auto out = depacketize(depacketizer, stream);
    std::vector<size_t> got;
    for (const auto &m : out) {
      got.push_back((m->frameInfo->timestamp - 1000) / 3000);
      EXPECT_EQ(binary(m->begin(), m->end()), withLongCodes(nals)) << c.name;
      EXPECT_TRUE(m->frameInfo->isKeyFrame) << c.name;
    }
    EXPECT_EQ(got, c.delivered) << c.name;
  }
}

// A stream's first frame counts as whole only when its first packet begins a unit: joining
// in the middle of a fragmented slice delivers nothing until the next frame.
TEST_F(H264RoundTrip, FirstFrameJoinedMidUnitIsDropped) {
  const auto frames = keyframes(2);
  H264RtpDepacketizer depacketizer;
  message_vector stream(frames[0].begin() + 40, frames[0].end());
  stream.insert(stream.end(), frames[1].begin(), frames[1].end());
  auto out = depacketize(depacketizer, stream);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->frameInfo->timestamp, 4000u);
  EXPECT_EQ(binary(out[0]->begin(), out[0]->end()), withLongCodes(nals));
}

// After a jump in sequence numbers (more lost than could be waited for), nothing shows what
// went missing just before the next packet: the first frame counts only when it opens with its
// SPS, so a keyframe that lost its leading units is not passed off as whole.
TEST_F(H264RoundTrip, AfterASequenceJumpTheFirstFrameMustOpenWithItsSps) {
  struct Case {
    const char *name;
    size_t lostAfterJump;  // leading packets of frame 2 lost
    std::vector<size_t> delivered;
  };
  const Case cases[] = {
      {"nothing lost after the jump", 0, {0, 1, 2, 3}},
      {"the SPS", 1, {0, 1, 3}},
      {"the SPS and the PPS", 2, {0, 1, 3}},
      {"the SPS, the PPS and the first slice", 3, {0, 1, 3}},
  };
  for (const auto &jump : kJumps) {
    H264RtpPacketizer packetizer(Sep::StartSequence, config);
    const auto frames = framesWithJump(packetizer, *config, nals, 4, 2, jump.direction);
    for (const auto &c : cases) {
      H264RtpDepacketizer depacketizer;
      EXPECT_EQ(deliveredWhenLeadingLost(depacketizer, frames, 2, c.lostAfterJump, withLongCodes(nals)), c.delivered)
          << jump.name << ": " << c.name;
    }
  }
}

TEST(H264Depacketizer, MalformedPayloadsAreDroppedAndNextFrameIsIntact) {
  auto packet = [](uint16_t seq, uint32_t ts, bool marker, binary payload) {
    binary b(12);
    auto *h = reinterpret_cast<RtpHeader *>(b.data());
    h->preparePacket();
    h->setPayloadType(96);
    h->setSeqNumber(seq);
    h->setTimestamp(ts);
    h->setSsrc(1);
    h->setMarker(marker);
    b.insert(b.end(), payload.begin(), payload.end());
    return make_message(std::move(b));
  };
  const binary good = bytes({0x41, 1, 2, 3});
  const binary goodFrame = bytes({0, 0, 0, 1, 0x41, 1, 2, 3});
  struct Case {
    const char *name;
    binary payload;
  };
  const Case cases[] = {
      {"STAP-A length past end", bytes({24, 0, 9, 0x41, 1})},
      {"STAP-A zero length", bytes({24, 0, 0})},
      {"STAP-A cut length", bytes({24, 0, 2, 0x41, 1, 0})},
      {"FU-A header only", bytes({28})},
      {"FU-A without body", bytes({28, 0x85})},
      {"FU-A middle without start", bytes({28, 0x05, 7, 7})},
      {"FU-A start without end", bytes({28, 0x85, 7, 7})},
      {"STAP-B", bytes({25, 0, 1, 0x41})},
      {"reserved type", bytes({31, 1})},
      {"empty payload", {}},
  };
  H264RtpDepacketizer depacketizer;
  uint16_t seq = 65530;
  uint32_t ts = 100;
  for (const auto &c : cases) {
    auto out = depacketize(depacketizer, {packet(seq++, ts, true, c.payload)});
    EXPECT_TRUE(out.empty()) << c.name;
    ts += 10;
    out = depacketize(depacketizer, {packet(seq++, ts, true, good)});
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(binary(out[0]->begin(), out[0]->end()), goodFrame) << c.name;
    ts += 10;
  }
  // Truncated RTP headers and a lying padding count are dropped before reassembly.
  auto truncated = make_message(bytes({0x80, 96, 0}));
  auto badPadding = packet(seq, ts, true, good);  // dropped, so its number is not consumed
  badPadding->at(0) = byte(0xA0);
  badPadding->back() = byte(200);
  EXPECT_TRUE(depacketize(depacketizer, {truncated, badPadding}).empty());
  // A STAP-A with two units is split back into both.
  auto out = depacketize(depacketizer, {packet(seq++, ts + 10, true, bytes({24, 0, 2, 0x67, 9, 0, 1, 0x68}))});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(binary(out[0]->begin(), out[0]->end()), bytes({0, 0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68}));
}

TEST(H265RoundTrip, FragmentedAndSingleUnitsComeBackIdentical) {
  auto config = std::make_shared<RtpPacketizationConfig>(7, "c", 97, 90000);
  config->sequenceNumber = 65534;
  // VPS 32, SPS 33, PPS 34, IDR_W_RADL 19 (two-byte headers).
  const std::vector<binary> nals = {makeNal(24, {0x40, 0x01}, 1), makeNal(40, {0x42, 0x01}, 2),
                                    makeNal(8, {0x44, 0x01}, 3), makeNal(1220, {0x26, 0x01}, 4),
                                    makeNal(30000, {0x26, 0x01}, 5)};
  H265RtpPacketizer packetizer(Sep::StartSequence, config);
  auto packets = packetize(packetizer, annexB(nals, {3, 4}));
  ASSERT_GT(packets.size(), 5u);
  for (size_t i = 4; i < packets.size(); ++i) {
    EXPECT_EQ((std::to_integer<uint8_t>(packets[i]->at(12)) >> 1) & 0x3F, 49) << i;
    EXPECT_LE(packets[i]->size() - 12, 1220u);
  }
  H265RtpDepacketizer depacketizer;
  auto frames = depacketize(depacketizer, packets);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(binary(frames[0]->begin(), frames[0]->end()), withLongCodes(nals));
  EXPECT_TRUE(frames[0]->frameInfo->isKeyFrame);

  // Aggregation packet (48) with two units, and reserved types that are never output.
  auto make = [](uint16_t seq, binary payload) {
    binary b(12);
    auto *h = reinterpret_cast<RtpHeader *>(b.data());
    h->preparePacket();
    h->setSeqNumber(seq);
    h->setTimestamp(seq);
    h->setMarker(true);
    b.insert(b.end(), payload.begin(), payload.end());
    return make_message(std::move(b));
  };
  const uint16_t s = uint16_t(rtp(packets.back())->seqNumber() + 1);
  auto out = depacketize(depacketizer, {make(s, bytes({96, 1, 0, 3, 0x40, 1, 5, 0, 2, 0x42, 1}))});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(binary(out[0]->begin(), out[0]->end()), bytes({0, 0, 0, 1, 0x40, 1, 5, 0, 0, 0, 1, 0x42, 1}));
  EXPECT_TRUE(depacketize(depacketizer, {make(uint16_t(s + 1), bytes({100, 1, 7, 7}))}).empty());         // PACI
  EXPECT_TRUE(depacketize(depacketizer, {make(uint16_t(s + 2), bytes({96, 1, 0, 9, 0x40}))}).empty());    // AP lies
  EXPECT_TRUE(depacketize(depacketizer, {make(uint16_t(s + 3), bytes({98, 1, 0x80 | 50, 1}))}).empty());  // FU of 50
}

// The same after a jump for H.265: the first frame counts only when it opens with its VPS.
TEST(H265Depacketizer, AfterASequenceJumpTheFirstFrameMustOpenWithItsVps) {
  auto config = std::make_shared<RtpPacketizationConfig>(7, "c", 97, 90000);
  // VPS, SPS, PPS, IDR_W_RADL.
  const std::vector<binary> nals = {makeNal(24, {0x40, 0x01}, 1), makeNal(40, {0x42, 0x01}, 2),
                                    makeNal(8, {0x44, 0x01}, 3), makeNal(3000, {0x26, 0x01}, 4)};
  struct Case {
    const char *name;
    size_t lostAfterJump;  // leading packets of frame 1 lost
    std::vector<size_t> delivered;
  };
  const Case cases[] = {
      {"nothing lost after the jump", 0, {0, 1, 2}},
      {"the VPS", 1, {0, 2}},
  };
  for (const auto &jump : kJumps) {
    H265RtpPacketizer packetizer(Sep::StartSequence, config);
    const auto frames = framesWithJump(packetizer, *config, nals, 3, 1, jump.direction);
    for (const auto &c : cases) {
      H265RtpDepacketizer depacketizer;
      EXPECT_EQ(deliveredWhenLeadingLost(depacketizer, frames, 1, c.lostAfterJump, withLongCodes(nals)), c.delivered)
          << jump.name << ": " << c.name;
    }
  }
}

TEST(Opus, OnePacketPerFrameMarkerAlwaysPaddingStripped) {
  auto config = std::make_shared<RtpPacketizationConfig>(9, "c", 111, 48000);
  OpusRtpPacketizer packetizer(config);
  const binary frame = makeNal(3000, {0x78}, 1);  // never split, whatever the size
  auto packets = packetize(packetizer, frame);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(rtp(packets[0])->marker());
  auto second = packetize(packetizer, frame);
  EXPECT_TRUE(rtp(second[0])->marker());
  EXPECT_EQ(rtp(second[0])->seqNumber(), uint16_t(rtp(packets[0])->seqNumber() + 1));

  // Padded packet: the padding is not part of the frame.
  binary padded(packets[0]->begin(), packets[0]->end());
  padded[0] = byte(std::to_integer<uint8_t>(padded[0]) | 0x20);
  padded.insert(padded.end(), {byte(0), byte(0), byte(3)});
  OpusRtpDepacketizer depacketizer;
  auto frames = depacketize(depacketizer, {make_message(std::move(padded)), packets[0]});
  ASSERT_EQ(frames.size(), 2u);
  for (auto &f : frames) {
    EXPECT_EQ(binary(f->begin(), f->end()), frame);
    EXPECT_EQ(f->frameInfo->payloadType, 111);
    EXPECT_DOUBLE_EQ(f->frameInfo->timestampSeconds->count(), double(rtp(packets[0])->timestamp()) / 48000.0);
  }
}

TEST(Packetizer, FrameInfoDrivesTimestampAndForeignPayloadTypeIsDropped) {
  auto config = std::make_shared<RtpPacketizationConfig>(9, "c", 111, 48000);
  OpusRtpPacketizer packetizer(config);
  auto info = std::make_shared<FrameInfo>(555u);
  message_vector msgs{make_message(bytes({1, 2}), info)};
  packetizer.outgoingChain(msgs, nullptr);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(rtp(msgs[0])->timestamp(), 555u);
  info = std::make_shared<FrameInfo>(600u);
  info->payloadType = 112;
  msgs = {make_message(bytes({1, 2}), info), make_message(size_t(8), Message::Control)};
  packetizer.outgoingChain(msgs, nullptr);
  ASSERT_EQ(msgs.size(), 1u);  // only the RTCP passes
  EXPECT_EQ(msgs[0]->type, Message::Control);
}

// ---- RTCP handlers ------------------------------------------------------------------------

message_vector rtpStream(SSRC ssrc, uint16_t firstSeq, int count) {
  message_vector out;
  for (int i = 0; i < count; ++i) {
    binary b(12 + 10, byte(i));
    auto *h = reinterpret_cast<RtpHeader *>(b.data());
    std::fill(b.begin(), b.begin() + 12, byte(0));
    h->preparePacket();
    h->setPayloadType(96);
    h->setSeqNumber(uint16_t(firstSeq + i));
    h->setTimestamp(1000);
    h->setSsrc(ssrc);
    out.push_back(make_message(std::move(b)));
  }
  return out;
}

message_ptr nackFor(SSRC mediaSsrc, std::vector<uint16_t> seqs) {
  binary buf(RtcpNack::Size(unsigned(seqs.size())));
  auto *nack = reinterpret_cast<RtcpNack *>(buf.data());
  unsigned count = 0;
  uint16_t pid = 0;
  for (auto s : seqs) nack->addMissingPacket(&count, &pid, s);
  nack->preparePacket(77, count);
  nack->header.setMediaSourceSSRC(mediaSsrc);
  buf.resize(RtcpNack::Size(count));
  return make_message(std::move(buf), Message::Control);
}

TEST(NackResponder, ResendsExactlyTheRequestedStoredPackets) {
  RtcpNackResponder responder(8);
  auto sent = rtpStream(5, 65530, 12);  // wraps; only the last 8 stay
  auto copy = sent;
  responder.outgoingChain(copy, nullptr);
  EXPECT_EQ(responder.storedCount(), 8u);
  message_vector resent;
  auto capture = [&](message_ptr m) { resent.push_back(std::move(m)); };

  message_vector in{nackFor(5, {65530, 65535, 0, 3})};  // 65530 was evicted
  responder.incomingChain(in, capture);
  ASSERT_EQ(resent.size(), 3u);
  EXPECT_EQ(*resent[0], *sent[5]);
  EXPECT_EQ(*resent[1], *sent[6]);
  EXPECT_EQ(*resent[2], *sent[9]);
  EXPECT_EQ(in.size(), 1u);  // RTCP keeps flowing up the chain

  resent.clear();
  in = {nackFor(6, {0, 1})};  // another SSRC's sequence numbers
  responder.incomingChain(in, capture);
  EXPECT_TRUE(resent.empty());
  // A NACK whose length lies is dropped whole.
  auto lying = nackFor(5, {0});
  lying->at(3) = byte(9);
  in = {lying};
  responder.incomingChain(in, capture);
  EXPECT_TRUE(resent.empty());
  EXPECT_THROW(RtcpNackResponder(0), std::invalid_argument);
}

// What the stack's log received at WARNING and above while one test ran.
class WarningLog {
 public:
  WarningLog() {
    lines().clear();
    log::init(RTC_LOG_WARNING, [](rtcLogLevel, const char *line) { lines().emplace_back(line); });
  }
  ~WarningLog() { log::init(RTC_LOG_NONE, nullptr); }
  WarningLog(const WarningLog &) = delete;
  WarningLog &operator=(const WarningLog &) = delete;
  static std::vector<std::string> &lines() {
    static std::vector<std::string> seen;
    return seen;
  }
};

// One access unit: `count` RTP packets of 1200 bytes sharing timestamp `ts`.
message_vector accessUnit(SSRC ssrc, uint16_t firstSeq, uint32_t ts, int count) {
  message_vector unit = rtpStream(ssrc, firstSeq, count);
  for (auto &m : unit) {
    m->resize(1200);
    reinterpret_cast<RtpHeader *>(m->data())->setTimestamp(ts);
  }
  return unit;
}

// A unit of more packets than the history pushes its own first packets out before anyone can
// ask for them. That is said once in the log, not once per frame of a stream of such units;
// units that fit, however many, say nothing.
TEST(NackResponder, AUnitLargerThanTheHistoryIsReportedOnceForAStreamOfThem) {
  WarningLog log;
  RtcpNackResponder responder(8);
  uint16_t seq = 1;
  auto send = [&](int units, int packets) {
    for (int u = 0; u < units; ++u) {
      auto unit = accessUnit(5, seq, uint32_t(3000 * seq), packets);
      seq = uint16_t(seq + packets);
      responder.outgoingChain(unit, nullptr);
    }
  };

  send(20, 1);  // twenty one-packet units: more than the history in all, each one fits
  send(3, 8);   // units that fill the history exactly
  EXPECT_TRUE(WarningLog::lines().empty()) << WarningLog::lines().front();

  send(1, 9);
  ASSERT_EQ(WarningLog::lines().size(), 1u);
  const std::string &line = WarningLog::lines()[0];
  EXPECT_NE(line.find("9 RTP packets (10800 bytes)"), std::string::npos) << line;
  EXPECT_NE(line.find("the 8 packets kept for resends"), std::string::npos) << line;

  send(29, 9);  // the rest of a second of such frames at 30 fps
  EXPECT_EQ(WarningLog::lines().size(), 1u) << WarningLog::lines().back();
  EXPECT_EQ(responder.storedCount(), 8u);
}

// The throttle behind that warning: the first occurrence at once, then at most one line per
// interval, each counting the occurrences held back since the line before.
TEST(LogThrottle, FirstAtOnceThenOnePerIntervalWithTheHeldBackCount) {
  using namespace std::chrono_literals;
  LogThrottle throttle(5s);
  const auto t0 = LogThrottle::Clock::time_point{} + 1h;
  const struct {
    std::chrono::milliseconds at;
    uint64_t reported;  // 0: no line
  } steps[] = {
      {0ms, 1},     {1ms, 0},     {33ms, 0},    {4999ms, 0},  // held back: three
      {5000ms, 4},  {5001ms, 0},                              // interval over: this one and three
      {60000ms, 2},                                           // a long quiet spell ends with a line
      {60000ms, 0}, {64999ms, 0}, {65000ms, 3},
  };
  for (const auto &step : steps)
    EXPECT_EQ(throttle.occurred(t0 + step.at), step.reported) << "at " << step.at.count() << " ms";
}

TEST(PliHandler, FiresOncePerMessageOnlyForOurSsrcAndControl) {
  int calls = 0;
  auto handler = std::make_shared<PliHandler>([&] { ++calls; });
  auto stream = rtpStream(42, 1, 1);
  handler->outgoingChain(stream, nullptr);  // learns SSRC 42
  auto pli = [](SSRC media) {
    binary b(RtcpPli::Size());
    reinterpret_cast<RtcpPli *>(b.data())->preparePacket(1, media);
    return b;
  };
  auto fir = [](SSRC media, uint8_t seq) {
    binary b(RtcpFir::Size(1));
    reinterpret_cast<RtcpFir *>(b.data())->preparePacket(1, media, seq);
    return b;
  };
  auto control = [](binary b) { return make_message(std::move(b), Message::Control); };
  auto run = [&](message_ptr m) {
    calls = 0;
    message_vector v{std::move(m)};
    handler->incomingChain(v, nullptr);
    return calls;
  };
  binary both = pli(42);
  auto f = fir(42, 0);
  both.insert(both.end(), f.begin(), f.end());
  EXPECT_EQ(run(control(pli(42))), 1);
  EXPECT_EQ(run(control(pli(43))), 0);       // someone else's stream
  EXPECT_EQ(run(make_message(pli(42))), 0);  // not RTCP: never parsed as such
  EXPECT_EQ(run(control(both)), 1);          // PLI + first FIR (seq 0): one call
  EXPECT_EQ(run(control(fir(42, 0))), 0);    // repeated FIR seq
  EXPECT_EQ(run(control(fir(42, 1))), 1);
  EXPECT_EQ(run(control(bytes({0x80, 196, 0, 1, 0, 0, 0, 42}))), 1);  // legacy FIR
  auto lying = pli(42);
  lying[3] = byte(40);
  EXPECT_EQ(run(control(lying)), 0);
  EXPECT_THROW(PliHandler(nullptr), std::invalid_argument);
}

TEST(SrReporter, ReportsBeforeFirstBatchThenAtMostOncePerSecond) {
  auto config = std::make_shared<RtpPacketizationConfig>(0xF0000001, "tavik", 96, 90000);
  config->timestamp = 4000;
  auto packetizer = std::make_shared<H264RtpPacketizer>(Sep::StartSequence, config);
  auto reporter = std::make_shared<RtcpSrReporter>(config);
  packetizer->addToChain(reporter);
  const binary frame = annexB({makeNal(3000, {0x65}, 1)}, {4});
  auto first = packetize(*packetizer, frame);
  ASSERT_EQ(first.size(), 1u + 3u);
  ASSERT_EQ(first[0]->type, Message::Control);
  auto split = SplitRtcp(*first[0]);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);
  const auto *sr = reinterpret_cast<const RtcpSr *>(first[0]->data());
  EXPECT_EQ(sr->header.payloadType(), 200);
  EXPECT_EQ(sr->senderSSRC(), 0xF0000001u);
  EXPECT_EQ(sr->rtpTimestamp(), 4000u);
  EXPECT_EQ(sr->packetCount(), 0u);
  EXPECT_EQ(std::to_integer<int>(first[0]->at(28 + 1)), 202);
  EXPECT_EQ(reporter->packetCount(), 3u);
  EXPECT_EQ(reporter->octetCount(), 3000u - 1 + 3u * 2u);  // FU-A payloads: indicator + header each

  auto second = packetize(*packetizer, frame);
  EXPECT_EQ(second.size(), 3u);  // within a second: no report
  reporter->setNeedsToReport();
  auto third = packetize(*packetizer, frame);
  ASSERT_EQ(third.size(), 4u);
  EXPECT_EQ(reinterpret_cast<const RtcpSr *>(third[0]->data())->packetCount(), 6u);
}

TEST(ReceivingSession, AnswersSrWithRrAndCarriesRequests) {
  auto session = std::make_shared<RtcpReceivingSession>();
  message_vector sent;
  auto capture = [&](message_ptr m) { sent.push_back(std::move(m)); };
  auto media = rtpStream(0xABCD, 65534, 4);  // 65534..1, with 65535 lost
  media.erase(media.begin() + 1);
  session->incomingChain(media, capture);
  EXPECT_EQ(session->remoteSsrc(), 0xABCDu);
  EXPECT_TRUE(sent.empty());  // no RR without an SR

  EXPECT_TRUE(session->requestKeyframe({}, false, capture));  // no description: PLI
  ASSERT_EQ(sent.size(), 1u);
  const auto *pli = reinterpret_cast<const RtcpFbHeader *>(sent[0]->data());
  EXPECT_EQ(pli->header.payloadType(), 206);
  EXPECT_EQ(pli->header.reportCount(), 1);
  EXPECT_EQ(pli->mediaSourceSSRC(), 0xABCDu);
  sent.clear();

  EXPECT_TRUE(session->requestBitrate(500000, capture));
  ASSERT_EQ(sent.size(), 1u);
  const auto *remb = reinterpret_cast<const RtcpRemb *>(sent[0]->data());
  EXPECT_TRUE(remb->isRemb());
  EXPECT_EQ(remb->getBitrate(), 500000u);
  sent.clear();

  binary srBuf(RtcpSr::Size(0));
  auto *sr = reinterpret_cast<RtcpSr *>(srBuf.data());
  sr->preparePacket(0xABCD, 0);
  sr->setNtpTimestamp(0x1122334455667788ull);
  message_vector in{make_message(std::move(srBuf), Message::Control)};
  session->incomingChain(in, capture);
  ASSERT_EQ(sent.size(), 2u);  // RR, then REMB for the requested bitrate
  const auto *rr = reinterpret_cast<const RtcpRr *>(sent[0]->data());
  EXPECT_EQ(rr->header.payloadType(), 201);
  const auto *block = rr->getReportBlock(0);
  EXPECT_EQ(block->getSSRC(), 0xABCDu);
  EXPECT_EQ(block->extendedSeqNo(), 65536u + 1u);
  EXPECT_EQ(block->getPacketsLostCount(), 1u);
  EXPECT_EQ(block->getNTPOfSR(), 0x33445566u);
  EXPECT_TRUE(reinterpret_cast<const RtcpRemb *>(sent[1]->data())->isRemb());
}

// Some peers take a first FIR numbered 0 for a repeat and ignore it: the
// first request a track sends is numbered 1, and each later one counts on.
TEST(ReceivingSession, FirCommandNumbersStartAtOne) {
  auto session = std::make_shared<RtcpReceivingSession>();
  Description::Video video("video", Description::Direction::RecvOnly);
  video.addH264Codec(96);  // carries ccm fir
  session->mediaChain(video);
  auto media = rtpStream(0x5EED, 10, 1);
  session->incomingChain(media, nullptr);

  message_vector sent;
  auto capture = [&](message_ptr m) { sent.push_back(std::move(m)); };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(session->requestKeyframe({}, false, capture));
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto *fir = reinterpret_cast<const RtcpFir *>(sent[i]->data());
    ASSERT_EQ(fir->header.header.payloadType(), 206);
    ASSERT_EQ(fir->header.header.reportCount(), 4);
    EXPECT_EQ(fir->parts[0].ssrc(), 0x5EEDu);
    EXPECT_EQ(fir->parts[0].seqNo(), uint8_t(1 + i)) << "FIR " << i;
  }
}

}  // namespace
