// The NACK requester driven directly: batches of packets in, a clock that only moves when the
// test says so, and the exact NACK bytes and output order checked for each call.
#include "nack_requester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tkrtc_nack::NackRequester;
using namespace std::chrono_literals;

constexpr uint32_t kSsrc = 0x11223344;
constexpr int kRtcp = -1;   // an RTCP message in a batch or an output list
constexpr int kShort = -2;  // a message shorter than an RTP header
constexpr int kNull = -3;   // an empty entry

// By default every packet is its own frame; tsOf gives the timestamp a packet gets.
uint32_t defaultTs(int seq) { return 1000u + 10u * uint32_t(seq); }

rtc::message_ptr rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc = kSsrc, size_t payload = 20) {
  auto m = std::make_shared<rtc::Message>(12 + payload, rtc::Message::Binary);
  auto *b = reinterpret_cast<uint8_t *>(m->data());
  b[0] = 0x80;
  b[1] = 96;
  b[2] = uint8_t(seq >> 8);
  b[3] = uint8_t(seq);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = uint8_t(ts >> (24 - 8 * i));
    b[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
  }
  return m;
}

rtc::message_ptr rtcpPacket() {
  // A receiver report with no blocks; only its Control type matters to the requester.
  auto m = std::make_shared<rtc::Message>(8, rtc::Message::Control);
  auto *b = reinterpret_cast<uint8_t *>(m->data());
  b[0] = 0x80;
  b[1] = 201;
  b[3] = 1;
  return m;
}

using Entry = std::pair<uint16_t, uint16_t>;  // PID, BLP
using NackPacket = std::vector<Entry>;

// The generic NACK as it must appear on the wire.
std::vector<uint8_t> nackBytes(const NackPacket &entries, uint32_t mediaSsrc = kSsrc) {
  std::vector<uint8_t> b = {0x81, 205, uint8_t((entries.size() + 2) >> 8), uint8_t(entries.size() + 2), 0, 0, 0, 1};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(mediaSsrc >> (24 - 8 * i)));
  for (auto [pid, blp] : entries) {
    b.push_back(uint8_t(pid >> 8));
    b.push_back(uint8_t(pid));
    b.push_back(uint8_t(blp >> 8));
    b.push_back(uint8_t(blp));
  }
  return b;
}

class Harness {
 public:
  Harness(uint32_t holdMs, uint32_t intervalMs, uint32_t maxNacks)
      : requester(std::make_shared<NackRequester>(holdMs, intervalMs, maxNacks, [this] { return now; })) {}

  void advance(std::chrono::milliseconds d) { now += d; }

  // Runs one batch; returns the output as sequence numbers (or the markers above). The NACKs
  // sent during the call land in `sent`.
  std::vector<int> run(const std::vector<rtc::message_ptr> &batch) {
    rtc::message_vector messages = batch;
    sent.clear();
    requester->incoming(messages, [this](rtc::message_ptr m) {
      EXPECT_EQ(m->type, rtc::Message::Control);
      EXPECT_EQ(m->stream, 0u);
      EXPECT_EQ(m->reliability, nullptr);
      auto *b = reinterpret_cast<const uint8_t *>(m->data());
      sent.emplace_back(b, b + m->size());
    });
    std::vector<int> out;
    for (auto &m : messages) {
      if (!m)
        out.push_back(kNull);
      else if (m->type == rtc::Message::Control)
        out.push_back(kRtcp);
      else if (m->size() < 12)
        out.push_back(kShort);
      else
        out.push_back(int((unsigned(uint8_t(m->at(2))) << 8) | unsigned(uint8_t(m->at(3)))));
    }
    return out;
  }

  // A batch from sequence numbers and markers, each packet stamped with tsOf(seq).
  std::vector<int> runSeqs(const std::vector<int> &seqs, uint32_t (*tsOf)(int) = defaultTs) {
    std::vector<rtc::message_ptr> batch;
    for (int s : seqs) {
      if (s == kRtcp)
        batch.push_back(rtcpPacket());
      else if (s == kShort)
        batch.push_back(std::make_shared<rtc::Message>(11, rtc::Message::Binary));
      else if (s == kNull)
        batch.push_back(nullptr);
      else
        batch.push_back(rtpPacket(uint16_t(s), tsOf(s)));
    }
    return run(batch);
  }

  std::vector<std::vector<uint8_t>> expectedNacks(const std::vector<NackPacket> &packets) {
    std::vector<std::vector<uint8_t>> r;
    for (auto &p : packets) r.push_back(nackBytes(p));
    return r;
  }

  NackRequester::TimePoint now{std::chrono::seconds(1000)};
  std::shared_ptr<NackRequester> requester;
  std::vector<std::vector<uint8_t>> sent;
};

// ---- The table: each case is a requester configuration and a list of calls ------------------

struct Call {
  int advanceMs;                  // clock movement before the call
  std::vector<int> in;            // the batch
  std::vector<int> out;           // what must come out, in order
  std::vector<NackPacket> nacks;  // the NACK packets that must be sent, in order
};

struct Case {
  std::string name;
  uint32_t holdMs, intervalMs, maxNacks;
  std::vector<Call> calls;
  uint32_t (*tsOf)(int) = defaultTs;
  std::vector<uint32_t> log;  // the held-frame log afterwards, oldest first
};

// Frames of two packets: 4 | 5 6 | 7 8 ...
uint32_t pairTs(int seq) { return 5000u + 100u * uint32_t((seq + 1) / 2); }

// 1 to 1024 missing, asked for in 61 entries: 60 of 17 numbers and one of the last 4.
NackPacket gapOf1024() {
  NackPacket p;
  for (int k = 0; k < 60; ++k) p.emplace_back(uint16_t(1 + 17 * k), uint16_t(0xFFFF));
  p.emplace_back(uint16_t(1021), uint16_t(0x0007));
  return p;
}

std::vector<Case> cases() {
  return {
      {"FirstPacketPassesAtOnce", 150, 30, 4, {{0, {0}, {0}, {}}}, defaultTs, {}},
      {"InOrderStream",
       150,
       30,
       4,
       {{0, {100}, {100}, {}}, {1, {101}, {101}, {}}, {1, {102, 103}, {102, 103}, {}}, {1, {104}, {104}, {}}},
       defaultTs,
       {}},
      {"LossThenLateArrival",
       150,
       30,
       4,
       {{0, {4}, {4}, {}}, {1, {6, 7, 8}, {}, {{{5, 0}}}}, {5, {5}, {5, 6, 7, 8}, {}}},
       pairTs,
       // 5 was missing, 6 waited (same frame, collapsed), 7 and 8 waited.
       {pairTs(5), pairTs(7)}},
      {"WrapAt65535",
       150,
       30,
       4,
       {{0, {65534}, {65534}, {}}, {1, {65535}, {65535}, {}}, {1, {1}, {}, {{{0, 0}}}}, {1, {0}, {0, 1}, {}}},
       defaultTs,
       {defaultTs(0), defaultTs(1)}},
      {"LossAcrossWrapInOneEntry",
       150,
       30,
       4,
       {{0, {65533}, {65533}, {}}, {1, {3}, {}, {{{65534, 0x000F}}}}},
       defaultTs,
       {}},
      {"DuplicatesDropped",
       150,
       30,
       4,
       {{0, {10}, {10}, {}}, {1, {12, 12}, {}, {{{11, 0}}}}, {1, {12}, {}, {}}, {1, {11, 11}, {11, 12}, {}}},
       defaultTs,
       {defaultTs(11), defaultTs(12)}},
      {"AlreadyDeliveredDropped", 150, 30, 4, {{0, {10, 11}, {10, 11}, {}}, {1, {10, 11}, {}, {}}}, defaultTs, {}},
      {"HoldLimit150",
       150,
       1000,
       4,
       {{0, {10}, {10}, {}},
        {0, {12}, {}, {{{11, 0}}}},
        {149, {13}, {}, {}},
        {1, {14}, {12, 13, 14}, {}},
        {1, {11}, {}, {}}},
       defaultTs,
       // The frame before the hole, then 12 and 13 (buffered by earlier calls); 14 went straight on.
       {defaultTs(10), defaultTs(12), defaultTs(13)}},
      {"HoldLimitZero",
       0,
       30,
       4,
       {{0, {10}, {10}, {}}, {0, {12, 13}, {12, 13}, {{{11, 0}}}}, {1, {11}, {}, {}}},
       defaultTs,
       {defaultTs(10)}},
      {"RepeatNackTiming",
       1000,
       30,
       4,
       {{0, {10}, {10}, {}},
        {0, {12}, {}, {{{11, 0}}}},
        {29, {13}, {}, {}},
        {1, {14}, {}, {{{11, 0}}}},
        {29, {15}, {}, {}},
        {31, {16}, {}, {{{11, 0}}}},
        {100, {kRtcp}, {kRtcp}, {{{11, 0}}}},  // a long silence earns one repeat, not several
        {30, {17}, {}, {{{11, 0}}}},           // the fourth and last repeat
        {30, {18}, {}, {}},
        {300, {19}, {}, {}}},
       defaultTs,
       {}},
      {"InOrderPacketUpdatesLastDelivered",
       0,
       30,
       4,
       // 11 goes straight on; the hole after it then logs 11's frame, not 10's.
       {{0, {10}, {10}, {}}, {1, {11}, {11}, {}}, {1, {13}, {13}, {{{12, 0}}}}, {1, {14}, {14}, {}}},
       defaultTs,
       {defaultTs(11)}},
      {"MaxNacksZeroAsksOnce",
       1000,
       30,
       0,
       {{0, {10}, {10}, {}}, {0, {12}, {}, {{{11, 0}}}}, {30, {13}, {}, {}}, {500, {14}, {}, {}}},
       defaultTs,
       {}},
      {"IntervalZeroRepeatsInSameCall",
       1000,
       0,
       1,
       // The repeat made in the noticing call merges with the first request; no more are left.
       {{0, {10}, {10}, {}}, {0, {12}, {}, {{{11, 0}}}}, {0, {13}, {}, {}}},
       defaultTs,
       {}},
      {"SeventeenLossesOneEntry", 150, 30, 4, {{0, {99}, {99}, {}}, {0, {117}, {}, {{{100, 0xFFFF}}}}}, defaultTs, {}},
      {"EighteenLossesTwoEntries",
       150,
       30,
       4,
       {{0, {99}, {99}, {}}, {0, {118}, {}, {{{100, 0xFFFF}, {117, 0}}}}},
       defaultTs,
       {}},
      {"Gap1024IsLoss", 150, 30, 4, {{0, {0}, {0}, {}}, {0, {1025}, {}, {gapOf1024()}}}, defaultTs, {}},
      {"Skip1025IsJump",
       150,
       30,
       4,
       {{0, {0}, {0}, {}}, {0, {2, 3}, {}, {{{1, 0}}}}, {1, {1029}, {2, 3, 1029}, {}}, {1, {1030}, {1030}, {}}},
       defaultTs,
       // The frame before the jump, then everything flushed by it.
       {defaultTs(0), defaultTs(2), defaultTs(3)}},
      {"RtcpGoesAheadOfDelivery",
       150,
       30,
       4,
       {{0, {10}, {10}, {}}, {1, {12, kRtcp, 11}, {kRtcp, 11, 12}, {{{11, 0}}}}},
       defaultTs,
       {defaultTs(11)}},
      {"RtcpAloneGivesUpAndRepeats",
       150,
       30,
       4,
       {{0, {10}, {10}, {}},
        {0, {12}, {}, {{{11, 0}}}},
        {30, {kRtcp}, {kRtcp}, {{{11, 0}}}},
        {120, {kRtcp}, {kRtcp, 12}, {}}},
       defaultTs,
       {defaultTs(10), defaultTs(12)}},
      {"NonRtpPassesThroughInPlace",
       150,
       30,
       4,
       {{0, {kShort, 5, kNull, kRtcp}, {kShort, kNull, kRtcp, 5}, {}}},
       defaultTs,
       {}},
      {"MissingTableFullSkipsUnregistered",
       150,
       30,
       4,
       {{0, {0}, {0}, {}},
        {0, {1025}, {}, {gapOf1024()}},
        {0, {2050}, {}, {}},  // 1026..2049 cannot be registered, so nothing is asked for
        {150, {kRtcp}, {kRtcp, 1025, 2050}, {}}},
       defaultTs,
       {defaultTs(0), defaultTs(1025), defaultTs(2050)}},
  };
}

class NackTable : public ::testing::TestWithParam<Case> {};

TEST_P(NackTable, OutputAndNackBytes) {
  const Case &c = GetParam();
  Harness h(c.holdMs, c.intervalMs, c.maxNacks);
  for (size_t i = 0; i < c.calls.size(); ++i) {
    const Call &call = c.calls[i];
    SCOPED_TRACE("call " + std::to_string(i));
    h.advance(std::chrono::milliseconds(call.advanceMs));
    EXPECT_EQ(h.runSeqs(call.in, c.tsOf), call.out);
    EXPECT_EQ(h.sent, h.expectedNacks(call.nacks));
  }
  EXPECT_EQ(h.requester->heldFrames(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, NackTable, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

// ---- Behaviours that need a closer look at the state ------------------------------------------

TEST(NackRequester, FirstPacketAnchorsWithoutGap) {
  Harness h(150, 30, 4);
  EXPECT_EQ(h.runSeqs({0}), std::vector<int>{0});
  EXPECT_TRUE(h.requester->started());
  EXPECT_EQ(h.requester->nextSeq(), 1);
  EXPECT_EQ(h.requester->highestSeq(), 0);
  EXPECT_EQ(h.requester->missingCount(), 0u);
  EXPECT_FALSE(h.requester->isHeld(defaultTs(0)));
}

TEST(NackRequester, DuplicateLeavesBufferedBytesAlone) {
  Harness h(150, 30, 4);
  h.run({rtpPacket(10, 1)});
  h.run({rtpPacket(12, 2, kSsrc, 100)});
  EXPECT_EQ(h.requester->heldCount(), 1u);
  EXPECT_EQ(h.requester->heldBytes(), 112u);
  h.run({rtpPacket(12, 2, kSsrc, 500)});
  EXPECT_EQ(h.requester->heldCount(), 1u);
  EXPECT_EQ(h.requester->heldBytes(), 112u);
  h.run({rtpPacket(11, 2, kSsrc, 7)});
  EXPECT_EQ(h.requester->heldCount(), 0u);
  EXPECT_EQ(h.requester->heldBytes(), 0u);
}

TEST(NackRequester, NackNamesLatestSsrcEvenOfDroppedPacket) {
  Harness h(150, 30, 4);
  h.run({rtpPacket(100, 1, 0xAAAA0001)});
  h.run({rtpPacket(102, 2, 0xAAAA0002)});
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0], nackBytes({{101, 0}}, 0xAAAA0002));
  // A too-late packet is dropped but still names the media source of the next NACK.
  h.advance(30ms);
  h.run({rtpPacket(50, 3, 0xBBBB0003)});
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0], nackBytes({{101, 0}}, 0xBBBB0003));
}

TEST(NackRequester, StreamRestartAfter257FarBehind) {
  Harness h(150, 30, 4);
  h.run({rtpPacket(5000, 1)});
  h.run({rtpPacket(5002, 2)});  // 5001 missing, 5002 buffered
  ASSERT_EQ(h.requester->missingCount(), 1u);
  // 256 consecutive packets far behind: dropped, state intact.
  for (int s = 1000; s < 1256; ++s) EXPECT_TRUE(h.runSeqs({s}).empty());
  EXPECT_TRUE(h.requester->started());
  EXPECT_EQ(h.requester->heldCount(), 1u);
  EXPECT_EQ(h.requester->missingCount(), 1u);
  // The 257th is dropped and forgets the old stream.
  EXPECT_TRUE(h.runSeqs({1256}).empty());
  EXPECT_FALSE(h.requester->started());
  EXPECT_EQ(h.requester->heldCount(), 0u);
  EXPECT_EQ(h.requester->heldBytes(), 0u);
  EXPECT_EQ(h.requester->missingCount(), 0u);
  // The 258th starts the stream afresh.
  EXPECT_EQ(h.runSeqs({1257}), std::vector<int>{1257});
  EXPECT_EQ(h.runSeqs({1258}), std::vector<int>{1258});
  EXPECT_TRUE(h.sent.empty());
}

TEST(NackRequester, FarBehindRunBrokenByNearLatePacketOrStep) {
  Harness h(150, 30, 4);
  h.run({rtpPacket(5000, 1)});
  for (int s = 1000; s < 1200; ++s) h.runSeqs({s});
  h.runSeqs({4990});  // late by 11: breaks the run
  for (int s = 1200; s < 1400; ++s) h.runSeqs({s});
  EXPECT_TRUE(h.requester->started());
  for (int s = 1400; s < 1500; s += 2)  // not consecutive: every packet starts a new run
    h.runSeqs({s});
  EXPECT_TRUE(h.requester->started());
  // A run needs each packet to be exactly one more than the last.
  for (int s = 2000; s < 2257; ++s) h.runSeqs({s});
  EXPECT_FALSE(h.requester->started());
}

TEST(NackRequester, RestartsMidBatchNackAllStreamsInWellDefinedOrder) {
  Harness h(1000, 30, 4);
  // Three streams in one batch, separated by two restarts far behind; each leaves one number
  // missing, and together the three numbers do not fit in half the sequence space.
  std::vector<int> batch = {40000, 40002};
  for (int s = 10000; s <= 10256; ++s) batch.push_back(s);
  batch.push_back(61000);
  batch.push_back(61002);
  for (int s = 30000; s <= 30256; ++s) batch.push_back(s);
  batch.push_back(16000);
  batch.push_back(16002);
  EXPECT_EQ(h.runSeqs(batch), (std::vector<int>{16000}));
  ASSERT_EQ(h.sent.size(), 1u);
  // Serial order is circular here; the list starts after the widest gap of the circle.
  EXPECT_EQ(h.sent[0], nackBytes({{40001, 0}, {61001, 0}, {16001, 0}}));
}

TEST(NackRequester, FourHundredEntriesAtMostPerCall) {
  Harness h(150, 30, 4);
  h.run({rtpPacket(0, 0)});
  // Every 17th number lost: each one needs an entry of its own.
  std::vector<int> batch;
  for (int s = 1; s <= 17 * 450; ++s)
    if (s % 17 != 0) batch.push_back(s);
  h.runSeqs(batch);
  ASSERT_EQ(h.sent.size(), 4u);
  for (size_t p = 0; p < 4; ++p) {
    NackPacket expected;
    for (size_t i = 0; i < 100; ++i) expected.emplace_back(uint16_t(17 * (100 * p + i + 1)), uint16_t(0));
    EXPECT_EQ(h.sent[p], nackBytes(expected)) << "packet " << p;
  }
}

TEST(NackRequester, BufferLimitForcesSkipping) {
  Harness h(10000, 30, 0);
  h.run({rtpPacket(0, 0)});
  // Packet 1 is lost; 4096 buffered packets keep waiting, the 4097th forces the skip.
  std::vector<rtc::message_ptr> batch;
  for (int s = 2; s <= 4097; ++s) batch.push_back(rtpPacket(uint16_t(s), uint32_t(s)));
  EXPECT_TRUE(h.run(batch).empty());
  EXPECT_EQ(h.requester->heldCount(), 4096u);
  auto out = h.run({rtpPacket(4098, 4098)});
  EXPECT_EQ(out.size(), 4097u);
  EXPECT_EQ(out.front(), 2);
  EXPECT_EQ(h.requester->heldCount(), 0u);

  // The same with bytes: two 3 MiB packets behind a hole exceed 4 MiB.
  Harness b(10000, 30, 0);
  b.run({rtpPacket(0, 0)});
  EXPECT_TRUE(b.run({rtpPacket(2, 2, kSsrc, 3 << 20)}).empty());
  EXPECT_EQ(b.run({rtpPacket(3, 3, kSsrc, 3 << 20)}), (std::vector<int>{2, 3}));
}

TEST(NackRequester, HeldFrameLogKeeps64) {
  Harness h(0, 30, 4);
  h.runSeqs({0});
  // Each lost odd number is given up at once and logs the frame before it: 65 distinct frames.
  for (int k = 1; k <= 65; ++k) h.runSeqs({2 * k});
  auto log = h.requester->heldFrames();
  ASSERT_EQ(log.size(), 64u);
  EXPECT_FALSE(h.requester->isHeld(defaultTs(0)));
  EXPECT_TRUE(h.requester->isHeld(defaultTs(2)));
  EXPECT_TRUE(h.requester->isHeld(defaultTs(128)));
  EXPECT_EQ(log.front(), defaultTs(2));
  EXPECT_EQ(log.back(), defaultTs(128));
}

TEST(NackRequester, LogSuppressesOnlyRepeatOfNewest) {
  Harness h(0, 30, 4);
  // Frame A (ts 7) loses packets twice around frame B (ts 8): A, B, A are logged.
  auto ts = [](int seq) -> uint32_t { return seq < 10 ? 7 : (seq < 20 ? 8 : 7); };
  auto send = [&](int s) { h.run({rtpPacket(uint16_t(s), ts(s))}); };
  send(0);
  send(2);   // 1 lost: logs 7
  send(4);   // 3 lost: 7 again, suppressed
  send(11);  // logs 7 (suppressed), 8 not yet
  send(13);  // 12 lost: logs 8
  send(21);  // logs 8 (suppressed)
  send(23);  // 22 lost: logs 7
  EXPECT_EQ(h.requester->heldFrames(), (std::vector<uint32_t>{7, 8, 7}));
}

TEST(NackRequester, DestructionReleasesBufferedPackets) {
  auto packet = rtpPacket(12, 1);
  std::weak_ptr<rtc::Message> watch = packet;
  {
    Harness h(150, 30, 4);
    h.run({rtpPacket(10, 1)});
    h.run({std::move(packet)});
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// The held-frame log is read by the frame callback's thread while the receive thread writes it.
TEST(NackRequesterThreaded, QueryWhileReceiving) {
  Harness h(0, 30, 4);
  std::atomic<bool> stop{false};
  std::atomic<int> hits{0};
  std::thread reader([&] {
    while (!stop.load()) {
      for (uint32_t ts = 0; ts < 200; ++ts)
        if (h.requester->isHeld(defaultTs(int(ts)))) hits.fetch_add(1);
    }
  });
  h.runSeqs({0});
  for (int k = 1; k < 20000; ++k) h.runSeqs({2 * k % 65536});
  stop = true;
  reader.join();
  EXPECT_EQ(h.requester->heldFrames().size(), 64u);
}

}  // namespace
