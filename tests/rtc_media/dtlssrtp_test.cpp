// The DTLS-SRTP layer in memory: two transports keyed as the two DTLS roles, wired back to
// back. Batches arrive whole and in order, forgeries are dropped, and SSRC admission keeps an
// authenticated peer from growing per-source state without bound.
#include "impl/dtlssrtptransport.hpp"
#include "rtc.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using rtc::binary;
using rtc::byte;
using rtc::SSRC;
using rtc::impl::Datagram;
using rtc::impl::DtlsSrtpKeys;
using rtc::impl::DtlsSrtpTransport;
using rtc::impl::SsrcAdmission;

rtc::message_ptr rtp(SSRC ssrc, uint16_t seq, int pt = 96, size_t payload = 100) {
  auto m = rtc::make_message(12 + payload);
  auto *h = reinterpret_cast<rtc::RtpHeader *>(m->data());
  h->preparePacket();
  h->setPayloadType(uint8_t(pt));
  h->setSeqNumber(seq);
  h->setTimestamp(1000);
  h->setSsrc(ssrc);
  for (size_t i = 12; i < m->size(); ++i) (*m)[i] = byte(i + seq);
  return m;
}

rtc::message_ptr receiverReport(SSRC sender) {
  auto m = rtc::make_message(rtc::RtcpRr::SizeWithReportBlocks(0), rtc::Message::Control);
  reinterpret_cast<rtc::RtcpRr *>(m->data())->preparePacket(sender, 0);
  return m;
}

DtlsSrtpKeys keys(const std::string &profile, size_t materialLength, bool client) {
  DtlsSrtpKeys k;
  k.profile = profile;
  std::mt19937 rng(7);
  k.material.resize(materialLength);
  for (auto &b : k.material) b = uint8_t(rng());
  k.isClient = client;
  return k;
}

// Two ends; what one sends is recorded, what the other receives is recorded.
struct Ends {
  explicit Ends(const std::string &profile = "SRTP_AEAD_AES_128_GCM", size_t material = 56) {
    for (int i = 0; i < 2; ++i) {
      DtlsSrtpTransport::Callbacks cb;
      cb.send = [this, i](const Datagram *d, size_t n) {
        ++batches[i];
        for (size_t k = 0; k < n; ++k) wire[i].emplace_back(d[k].data, d[k].data + d[k].size);
        return true;
      };
      cb.receive = [this, i](rtc::message_ptr m) { received[i].push_back(m); };
      end[i] = std::make_unique<DtlsSrtpTransport>(keys(profile, material, i == 0), admission[i], cb);
    }
  }
  // Delivers what end `from` sent so far to the other end.
  void deliver(int from) {
    for (auto &d : wire[from]) end[1 - from]->incoming(d.data(), d.size());
    wire[from].clear();
  }
  std::shared_ptr<SsrcAdmission> admission[2] = {std::make_shared<SsrcAdmission>(), std::make_shared<SsrcAdmission>()};
  std::unique_ptr<DtlsSrtpTransport> end[2];
  std::vector<std::vector<uint8_t>> wire[2];
  std::vector<rtc::message_ptr> received[2];
  int batches[2] = {0, 0};
};

TEST(DtlsSrtpTransport, ABatchLeavesInOneCallAndArrivesInOrderForEveryProfile) {
  for (auto [profile, material] : {std::pair<const char *, size_t>{"SRTP_AES128_CM_SHA1_80", 60},
                                   {"SRTP_AEAD_AES_128_GCM", 56},
                                   {"SRTP_AEAD_AES_256_GCM", 88}}) {
    SCOPED_TRACE(profile);
    Ends e(profile, material);
    e.admission[1]->update({0xA1}, {});
    e.admission[0]->update({0xB1}, {});
    std::vector<rtc::message_ptr> frame;
    for (uint16_t s = 0; s < 85; ++s) frame.push_back(rtp(0xA1, uint16_t(65500 + s), 96, 1100));
    frame.insert(frame.begin(), receiverReport(0xA1));  // an SR-like compound ahead of the frame
    ASSERT_TRUE(e.end[0]->send(frame.data(), frame.size()));
    EXPECT_EQ(e.batches[0], 1);
    ASSERT_EQ(e.wire[0].size(), frame.size());
    e.deliver(0);
    ASSERT_EQ(e.received[1].size(), frame.size());
    EXPECT_EQ(e.received[1][0]->type, rtc::Message::Control);
    for (size_t i = 0; i < frame.size(); ++i)
      EXPECT_TRUE(*e.received[1][i] == static_cast<const binary &>(*frame[i])) << "packet " << i;
    // And back: RTCP from the receiver.
    ASSERT_TRUE(e.end[1]->send(receiverReport(0xB1)));
    e.deliver(1);
    ASSERT_EQ(e.received[0].size(), 1u);
  }
}

TEST(DtlsSrtpTransport, ForgedReplayedAndDamagedPacketsNeverReachTheConnection) {
  Ends e;
  e.admission[1]->update({0xA1}, {});
  ASSERT_TRUE(e.end[0]->send(rtp(0xA1, 1)));
  auto genuine = e.wire[0].front();
  e.deliver(0);
  ASSERT_EQ(e.received[1].size(), 1u);
  auto flipped = genuine;
  flipped[20] ^= 1;
  auto truncated = genuine;
  truncated.resize(11);
  for (const auto *d : {&genuine /* replay */, &flipped, &truncated}) e.end[1]->incoming(d->data(), d->size());
  EXPECT_EQ(e.received[1].size(), 1u);
}

// The sender keeps inventing SSRCs; what the receiver lets through (and so keeps state for)
// stays within the announced ones plus the bounded set.
TEST(DtlsSrtpTransport, SsrcsBeyondTheAnnouncedAndTheBoundedSetAreDropped) {
  struct Case {
    const char *name;
    std::set<SSRC> announced;
    std::set<int> openPayloadTypes;
    size_t expectedSources;
  };
  const Case cases[] = {
      {"peer announces its SSRC", {0xA1}, {}, 1},
      {"peer announces none", {}, {96}, SsrcAdmission::kMaxUnannounced},
      {"payload type of an announcing section", {0xA1}, {97}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    e.admission[1]->update(c.announced, c.openPayloadTypes);
    ASSERT_TRUE(e.end[0]->send(rtp(0xA1, 1)));
    for (SSRC s = 1; s <= 2000; ++s) ASSERT_TRUE(e.end[0]->send(rtp(0x10000 + s, 1)));
    e.deliver(0);
    std::set<SSRC> sources;
    for (auto &m : e.received[1]) sources.insert(reinterpret_cast<const rtc::RtpHeader *>(m->data())->ssrc());
    EXPECT_EQ(sources.size(), c.expectedSources);
    EXPECT_TRUE(sources.count(0xA1));
    EXPECT_LE(e.admission[1]->unannouncedCount(), SsrcAdmission::kMaxUnannounced);
  }
}

TEST(SsrcAdmission, AnnouncedUnannouncedAndRtcpSources) {
  SsrcAdmission a;
  a.update({1, 2}, {111});
  EXPECT_TRUE(a.mayAdmit(1, false, 96));   // announced
  EXPECT_FALSE(a.mayAdmit(9, false, 96));  // unannounced, payload type of an announcing section
  EXPECT_TRUE(a.mayAdmit(9, false, 111));  // unannounced, section without SSRCs
  EXPECT_TRUE(a.mayAdmit(9, true, 0));     // a receiver's report
  // Places are taken only once a packet authenticated.
  for (SSRC s = 100; s < 100 + 2 * SsrcAdmission::kMaxUnannounced; ++s) EXPECT_TRUE(a.mayAdmit(s, true, 0));
  EXPECT_EQ(a.unannouncedCount(), 0u);
  for (SSRC s = 100; s < 100 + 2 * SsrcAdmission::kMaxUnannounced; ++s) a.admitted(s);
  EXPECT_EQ(a.unannouncedCount(), SsrcAdmission::kMaxUnannounced);
  EXPECT_TRUE(a.mayAdmit(100, true, 0));   // holds a place
  EXPECT_FALSE(a.mayAdmit(500, true, 0));  // no place left
  EXPECT_TRUE(a.mayAdmit(2, false, 96));   // announced ones always
  // A later description announcing a source frees its place.
  a.update({1, 2, 100}, {111});
  EXPECT_EQ(a.unannouncedCount(), SsrcAdmission::kMaxUnannounced - 1);
  EXPECT_TRUE(a.mayAdmit(500, true, 0));
}

}  // namespace
