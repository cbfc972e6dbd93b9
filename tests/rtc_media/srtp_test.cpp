// SRTP session in memory: both DTLS roles keyed from one material, every profile, the
// resend rule NACK depends on and forged or damaged packets.
#include "impl/srtp_session.hpp"
#include "rtc.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using rtc::binary;
using rtc::byte;
using rtc::impl::SrtpSession;

// Builds a 12-byte RTP header followed by payload bytes of the pattern i * 7, the first being 84
// for i = 12. Equal arguments give equal packets, so the tests can compare whole buffers after a
// round trip.
binary rtpPacket(uint16_t seq, size_t payload) {
  binary b(12 + payload);
  auto *h = reinterpret_cast<rtc::RtpHeader *>(b.data());
  h->preparePacket();
  h->setPayloadType(96);
  h->setSeqNumber(seq);
  h->setTimestamp(9000);
  h->setSsrc(0xF0000001);
  for (size_t i = 12; i < b.size(); ++i) b[i] = byte(i * 7);
  return b;
}

class SrtpPair : public ::testing::TestWithParam<SrtpSession::Profile> {
 protected:
  void SetUp() override {
    std::mt19937 rng(1);
    std::vector<uint8_t> material(SrtpSession::MaterialLength(GetParam()));
    for (auto &m : material) m = uint8_t(rng());
    // Both sessions get identical material and differ only in the last flag, which decides the key
    // each end sends with. With equal flags, neither end could authenticate the other's packets.
    client = std::make_unique<SrtpSession>(GetParam(), material.data(), material.size(), true);
    server = std::make_unique<SrtpSession>(GetParam(), material.data(), material.size(), false);
  }
  std::unique_ptr<SrtpSession> client, server;
};

TEST_P(SrtpPair, RtpAndRtcpRoundTripInBothDirections) {
  // The sequence crosses the 16-bit wrap. SRTP's packet index also counts wraps, so both ends must
  // raise that counter between 65535 and 0, or packet 0 no longer authenticates.
  for (uint16_t seq : {uint16_t(65534), uint16_t(65535), uint16_t(0), uint16_t(1)}) {
    const binary plain = rtpPacket(seq, 1200);
    auto wire = client->protectRtp(plain.data(), plain.size());
    ASSERT_TRUE(wire);
    EXPECT_GT(wire->size(), plain.size());
    // SRTP leaves the RTP header readable, so the comparison starts behind it and covers the first
    // 28 payload bytes.
    EXPECT_NE(binary(wire->begin() + 12, wire->begin() + 40), binary(plain.begin() + 12, plain.begin() + 40));
    ASSERT_TRUE(server->unprotectRtp(*wire));
    EXPECT_EQ(*wire, plain);

    auto back = server->protectRtp(plain.data(), plain.size());
    ASSERT_TRUE(back);
    ASSERT_TRUE(client->unprotectRtp(*back));
    EXPECT_EQ(*back, plain);
  }
  binary pli(rtc::RtcpPli::Size());
  reinterpret_cast<rtc::RtcpPli *>(pli.data())->preparePacket(1, 0xF0000001);
  auto wire = server->protectRtcp(pli.data(), pli.size());
  ASSERT_TRUE(wire);
  ASSERT_TRUE(client->unprotectRtcp(*wire));
  EXPECT_EQ(*wire, pli);
}

TEST_P(SrtpPair, IdenticalResendIsAcceptedWhenTheFirstCopyWasLost) {
  const binary plain = rtpPacket(10, 500);
  auto first = client->protectRtp(plain.data(), plain.size());
  auto resend = client->protectRtp(plain.data(), plain.size());  // NACK resend, unchanged
  ASSERT_TRUE(first);
  ASSERT_TRUE(resend);
  // The same key, packet index and plaintext must give the same bytes, so a resend reveals nothing
  // new.
  EXPECT_EQ(*first, *resend);
  // unprotectRtp decrypts and shortens the buffer in place, so the replay needs a copy taken
  // beforehand.
  binary copy = *resend;
  ASSERT_TRUE(server->unprotectRtp(*resend));  // the first copy never arrived
  EXPECT_EQ(*resend, plain);
  EXPECT_FALSE(server->unprotectRtp(copy));  // but a replay is refused
}

TEST_P(SrtpPair, ForgedTruncatedAndWrongKeyPacketsAreRefused) {
  const binary plain = rtpPacket(20, 300);
  auto wire = client->protectRtp(plain.data(), plain.size());
  ASSERT_TRUE(wire);
  struct Case {
    const char *name;
    binary data;
  };
  binary flipped = *wire;
  flipped[40] ^= byte(1);
  binary tagFlipped = *wire;
  tagFlipped.back() ^= byte(1);
  // With 3 bytes gone, the tag is read from a place 3 bytes too early, partly out of the
  // ciphertext.
  binary cut(wire->begin(), wire->end() - 3);
  binary headerOnly(wire->begin(), wire->begin() + 12);
  const Case cases[] = {{"payload bit", flipped},    {"tag bit", tagFlipped}, {"truncated", cut},
                        {"header only", headerOnly}, {"tiny", binary(5)},     {"empty", {}}};
  // Each case is copied because unprotectRtp needs a buffer it may modify, and the table is const.
  for (auto c : cases) EXPECT_FALSE(server->unprotectRtp(c.data)) << c.name;
  // Our own packets do not authenticate under our inbound (peer's) key.
  binary own = *wire;
  EXPECT_FALSE(client->unprotectRtp(own));
  // The untouched packet still goes through afterwards: failures do not harm the session.
  EXPECT_TRUE(server->unprotectRtp(*wire));
  // A first byte of 0x80 carries version 2 in its top two bits, so the version field alone does
  // not rule this junk out.
  binary rtcpJunk(30, byte(0x80));
  EXPECT_FALSE(server->unprotectRtcp(rtcpJunk));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpPair,
                         ::testing::Values(SrtpSession::Profile::Aes128CmSha1_80, SrtpSession::Profile::AeadAes128Gcm,
                                           SrtpSession::Profile::AeadAes256Gcm));

TEST(SrtpSession, ProfilesAndKeyLengths) {
  EXPECT_EQ(SrtpSession::ProfileFromName("SRTP_AES128_CM_SHA1_80"), SrtpSession::Profile::Aes128CmSha1_80);
  EXPECT_EQ(SrtpSession::ProfileFromName("SRTP_AEAD_AES_128_GCM"), SrtpSession::Profile::AeadAes128Gcm);
  EXPECT_FALSE(SrtpSession::ProfileFromName("SRTP_NULL_SHA1_80"));
  // The material holds a key and a salt per direction: 2 * (16 + 14) = 60 here, 2 * (16 + 12) = 56
  // for 128-bit GCM.
  EXPECT_EQ(SrtpSession::MaterialLength(SrtpSession::Profile::Aes128CmSha1_80), 60u);
  EXPECT_EQ(SrtpSession::MaterialLength(SrtpSession::Profile::AeadAes128Gcm), 56u);
  std::vector<uint8_t> shortMaterial(20);
  EXPECT_THROW(SrtpSession(SrtpSession::Profile::Aes128CmSha1_80, shortMaterial.data(), shortMaterial.size(), true),
               std::invalid_argument);
}

}  // namespace
