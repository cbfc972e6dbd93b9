// Record-layer rules of the channel, checked datagram by datagram: the test holds both
// directions' keys, so it can open what a channel sends and forge what it receives.
#include <gtest/gtest.h>

#include "harness.h"

namespace sigtest {
namespace {

constexpr uint32_t kConn = 0xa1b2c3d4;

// One channel under test ("us") whose datagrams land in a CaptureWire, and the peer's keys.
struct Fixture {
  ManualClock clock;
  Key out_key, in_key;  // out: what the channel seals with; in: what the peer seals with
  std::shared_ptr<CaptureWire> wire = std::make_shared<CaptureWire>();
  std::shared_ptr<Channel> ch;
  uint64_t peer_seq = 0;

  explicit Fixture(bool relay) {
    sockaddr_in peer{};
    ch = std::make_shared<Channel>(wire, peer, kConn, out_key.cs(), in_key.cs(), relay, clock.fn());
  }

  // Sends a plaintext as the peer would, with the next sequence number.
  Bytes from_peer(const Bytes& plain) {
    Bytes d = seal(in_key, kConn, peer_seq++, plain);
    ch->on_datagram(d.data(), d.size());
    return d;
  }

  // Opens everything the channel sent since the last call; one entry per datagram.
  std::vector<std::vector<Bytes>> sent_records() {
    std::vector<std::vector<Bytes>> all;
    for (const Bytes& d : wire->take()) {
      auto plain = open(out_key, d);
      EXPECT_TRUE(plain.has_value());
      if (plain) all.push_back(records_of(*plain));
    }
    return all;
  }

  std::vector<Bytes> flat_records() {
    std::vector<Bytes> r;
    for (auto& d : sent_records()) r.insert(r.end(), d.begin(), d.end());
    return r;
  }

  std::vector<std::pair<uint32_t, uint16_t>> acks() {
    std::vector<std::pair<uint32_t, uint16_t>> a;
    for (const Bytes& r : flat_records()) {
      if (r.size() == kAckLen && r[0] == kRecAck) a.emplace_back(tkrtc::get32(&r[1]), tkrtc::get16(&r[5]));
    }
    return a;
  }

  size_t received() {
    std::lock_guard<std::mutex> l(ch->mutex);
    return ch->received_count_locked();
  }
  TimePoint last_receive() {
    std::lock_guard<std::mutex> l(ch->mutex);
    return ch->last_receive;
  }
};

size_t count_fragments(const std::vector<Bytes>& recs) {
  return static_cast<size_t>(
      std::count_if(recs.begin(), recs.end(), [](const Bytes& r) { return r[0] == kRecFragment; }));
}

// ---- Sending: fragmentation, window, bundles ---------------------------------------------

TEST(ChannelSend, LargestPayloadFragmentCountsAndLastFragment) {
  struct Case {
    bool relay;
    size_t count;
    size_t last;
  };
  for (const Case& c : {Case{false, 525, 289}, Case{true, 75, 6289}}) {
    Fixture f(c.relay);
    Bytes p = pattern_bytes(kMaxPayload, 3);
    f.ch->send_message(42, p.data(), p.size());
    {
      std::lock_guard<std::mutex> l(f.ch->mutex);
      EXPECT_EQ(f.ch->in_flight_count_locked(), kWindow);
      EXPECT_EQ(f.ch->queued_count_locked() + f.ch->in_flight_count_locked(), c.count);
    }
    // Acknowledge everything as it comes until the whole message has been sent once.
    std::vector<Bytes> frags;
    for (int round = 0; round < 20 && frags.size() < c.count; ++round) {
      f.ch->tick();
      std::vector<Bytes> acks;
      for (const Bytes& r : f.flat_records()) {
        if (r[0] != kRecFragment) continue;
        frags.push_back(r);
        acks.push_back(ack_rec(tkrtc::get32(&r[1]), tkrtc::get16(&r[5])));
      }
      for (const Bytes& a : acks) f.from_peer(a);
    }
    ASSERT_EQ(frags.size(), c.count);
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(tkrtc::get16(&frags[i][5]), i);
      EXPECT_EQ(tkrtc::get16(&frags[i][7]), c.count);
    }
    EXPECT_EQ(frags.back().size() - kFragmentHeaderLen, c.last);
    EXPECT_EQ(frags.front()[kFragmentHeaderLen], 42);  // the type leads the first fragment
  }
}

TEST(ChannelSend, OversizedPayloadIsDroppedSilently) {
  for (bool relay : {false, true}) {
    Fixture f(relay);
    Bytes p(kMaxPayload + 1, 1);
    f.ch->send_message(1, p.data(), p.size());
    f.ch->tick();
    EXPECT_TRUE(f.wire->take().empty());
    std::lock_guard<std::mutex> l(f.ch->mutex);
    EXPECT_EQ(f.ch->queued_count_locked() + f.ch->in_flight_count_locked(), 0u);
  }
}

TEST(ChannelSend, EmptyPayloadIsOneFragmentOfOneByte) {
  Fixture f(false);
  f.ch->send_message(7, nullptr, 0);
  auto recs = f.flat_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], frag(0, 0, 1, {7}));

  Fixture g(false);
  g.from_peer(recs[0]);
  uint8_t type = 0;
  std::string payload = "x";
  ASSERT_TRUE(g.ch->pop_message(type, payload));
  EXPECT_EQ(type, 7);
  EXPECT_TRUE(payload.empty());
}

TEST(ChannelSend, LanDatagramsAreOneRecordAndAtMost1038Bytes) {
  Fixture f(false);
  Bytes p = pattern_bytes(5000, 1);
  f.ch->send_message(1, p.data(), p.size());
  for (const Bytes& d : f.wire->take()) {
    EXPECT_LE(d.size(), 1038u);
    auto plain = open(f.out_key, d);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0], kRecFragment);
  }
}

TEST(ChannelSend, RelayBundleWaitsForTickAndSplitsBeforeTheLimit) {
  Fixture f(true);
  Bytes small = pattern_bytes(100, 1);
  f.ch->send_message(1, small.data(), small.size());
  EXPECT_TRUE(f.wire->take().empty()) << "a record that fits waits in the bundle";
  f.ch->tick();
  auto sent = f.sent_records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 1u);

  // 10000 bytes: the first 7000-byte fragment goes at once, the second waits for the tick.
  Bytes big = pattern_bytes(9999, 2);
  f.ch->send_message(2, big.data(), big.size());
  auto now_sent = f.wire->take();
  ASSERT_EQ(now_sent.size(), 1u);
  EXPECT_LE(now_sent[0].size(), kMaxRelayDatagram);
  auto recs = records_of(*open(f.out_key, now_sent[0]));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(tkrtc::get16(&recs[0][5]), 0);
  f.ch->tick();
  auto later = f.sent_records();
  ASSERT_EQ(later.size(), 1u);
  ASSERT_EQ(count_fragments(later[0]), 1u);
  EXPECT_EQ(tkrtc::get16(&later[0][0][5]), 1);
}

TEST(ChannelSend, RelayDatagramsNeverExceed7629Bytes) {
  Fixture f(true);
  for (int i = 0; i < 20; ++i) {
    Bytes p = pattern_bytes(static_cast<size_t>(i) * 300 + 1, i);
    f.ch->send_message(1, p.data(), p.size());
  }
  f.ch->tick();
  for (const Bytes& d : f.wire->take()) EXPECT_LE(d.size(), kMaxRelayDatagram);
}

TEST(ChannelSend, EveryDatagramTakesTheNextSequenceNumberRetransmissionsIncluded) {
  Fixture f(false);
  Bytes p = pattern_bytes(2500, 1);
  f.ch->send_message(1, p.data(), p.size());
  f.clock.advance(300ms);
  f.ch->tick();  // resends all three
  uint64_t expect = 0;
  for (const Bytes& d : f.wire->take()) {
    uint32_t conn;
    uint64_t seq;
    ASSERT_TRUE(parse_data_header(d.data(), d.size(), conn, seq));
    EXPECT_EQ(conn, kConn);
    EXPECT_EQ(seq, expect++);
  }
  EXPECT_EQ(expect, 6u);
}

TEST(ChannelSend, SealingFailureSetsSendFailedAndStopsSending) {
  ManualClock clock;
  Key in;
  auto wire = std::make_shared<CaptureWire>();
  Channel ch(wire, sockaddr_in{}, kConn, tkrtc_noise::CipherState{}, in.cs(), false, clock.fn());
  uint8_t b = 1;
  ch.send_message(1, &b, 1);
  clock.advance(2s);
  ch.tick();
  EXPECT_TRUE(wire->take().empty());
  std::lock_guard<std::mutex> l(ch.mutex);
  EXPECT_TRUE(ch.send_failed);
  EXPECT_EQ(ch.send_seq_locked(), 0u) << "a failed seal uses up no sequence number";
}

// ---- Acknowledgements, retransmission, give-up, keep-alive, close ------------------------

TEST(ChannelTimers, SilentPeerResendsEvery250msAndGivesUpAt10s) {
  Fixture f(false);
  uint8_t b = 9;
  f.ch->send_message(1, &b, 1);
  EXPECT_EQ(f.wire->take().size(), 1u);
  f.clock.advance(249ms);
  f.ch->tick();
  EXPECT_TRUE(f.wire->take().empty()) << "not yet due";
  f.clock.advance(1ms);
  f.ch->tick();
  EXPECT_EQ(f.wire->take().size(), 1u);
  // Tick every 100 ms up to just before 10 s: a resend every 300 ms (the first tick at or
  // past 250 ms), never the flag.
  for (int i = 0; i < 97; ++i) {
    f.clock.advance(100ms);
    f.ch->tick();
  }
  {
    std::lock_guard<std::mutex> l(f.ch->mutex);
    EXPECT_FALSE(f.ch->stopped_acking);
  }
  EXPECT_GT(f.wire->take().size(), 25u);
  f.clock.advance(50ms);  // 10.0 s since first sent
  f.ch->tick();
  std::lock_guard<std::mutex> l(f.ch->mutex);
  EXPECT_TRUE(f.ch->stopped_acking);
  EXPECT_EQ(f.ch->in_flight_count_locked(), 1u) << "the fragment stays in flight";
}

TEST(ChannelTimers, ConnectedChannelNeverGivesUpAndKeepsResending) {
  Fixture f(true);
  {
    std::lock_guard<std::mutex> l(f.ch->mutex);
    f.ch->connected = true;
  }
  uint8_t b = 9;
  f.ch->send_message(1, &b, 1);
  size_t frags = 0;
  for (int i = 0; i < 600; ++i) {  // 30 s in 50 ms ticks
    f.clock.advance(50ms);
    f.ch->tick();
    frags += count_fragments(f.flat_records());
  }
  std::lock_guard<std::mutex> l(f.ch->mutex);
  EXPECT_FALSE(f.ch->stopped_acking);
  EXPECT_GE(frags, 100u);
}

TEST(ChannelTimers, AckStopsResendingAndUnknownAckStillFillsTheWindow) {
  Fixture f(false);
  for (int i = 0; i < 70; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    f.ch->send_message(1, &b, 1);
  }
  EXPECT_EQ(f.wire->take().size(), 64u);
  f.clock.advance(300ms);         // everything in flight is due for a resend
  f.from_peer(ack_rec(1000, 0));  // acknowledges nothing we sent
  auto recs = f.flat_records();
  EXPECT_EQ(count_fragments(recs), 64u) << "all 64 in flight were due and resent";
  {
    std::lock_guard<std::mutex> l(f.ch->mutex);
    EXPECT_EQ(f.ch->in_flight_count_locked(), 64u);
  }
  f.from_peer(ack_rec(0, 0));
  recs = f.flat_records();
  ASSERT_EQ(count_fragments(recs), 1u) << "the freed slot takes the next queued fragment";
  EXPECT_EQ(tkrtc::get32(&recs[0][1]), 64u);
  // An acknowledgement of the wrong length is ignored.
  Bytes bad = ack_rec(1, 0);
  bad.push_back(0);
  f.from_peer(bad);
  std::lock_guard<std::mutex> l(f.ch->mutex);
  EXPECT_EQ(f.ch->in_flight_count_locked(), 64u);
  EXPECT_EQ(f.ch->queued_count_locked(), 5u);
}

TEST(ChannelTimers, KeepAliveAfterOneIdleSecondAdvancesPeerLiveness) {
  for (bool relay : {false, true}) {
    ManualClock clock;
    Key ab, ba;
    auto wa = std::make_shared<CaptureWire>();
    auto wb = std::make_shared<CaptureWire>();
    Channel a(wa, sockaddr_in{}, kConn, ab.cs(), ba.cs(), relay, clock.fn());
    Channel b(wb, sockaddr_in{}, kConn, ba.cs(), ab.cs(), relay, clock.fn());
    clock.advance(999ms);
    a.tick();
    EXPECT_TRUE(wa->take().empty());
    clock.advance(1ms);
    a.tick();
    auto sent = wa->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(records_of(*open(ab, sent[0])), std::vector<Bytes>{Bytes{kRecPing}});
    b.on_datagram(sent[0].data(), sent[0].size());
    uint8_t t;
    std::string p;
    EXPECT_FALSE(b.pop_message(t, p));
    std::lock_guard<std::mutex> l(b.mutex);
    EXPECT_EQ(b.last_receive, clock.now());
    EXPECT_TRUE(wb->take().empty()) << "a keep-alive is not acknowledged";
  }
}

// With a pace clock of its own, a channel resends on that one and judges every age (when the
// peer was last heard, the give-up time, the keep-alive) on its main clock: an owner that
// moves its deadlines' clock by hand moves the channel's along, while resends keep their pace.
TEST(ChannelTimers, AgesFollowTheMainClockAndResendsThePaceClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds main, pace;  // how far each clock moves
    bool resent, gave_up, kept_alive;
  } cases[] = {
      {"the pace clock passes the resend interval", 0ms, 250ms, true, false, false},
      {"the main clock passes the resend interval", 250ms, 0ms, false, false, false},
      {"the main clock passes the keep-alive time", 1000ms, 0ms, false, false, true},
      {"the pace clock passes the keep-alive time", 0ms, 1000ms, true, false, false},
      {"the main clock passes the give-up time", 10000ms, 0ms, false, true, true},
      {"the pace clock passes the give-up time", 0ms, 10000ms, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock main, pace;
    Key out, in;
    auto wire = std::make_shared<CaptureWire>();
    Channel ch(wire, sockaddr_in{}, kConn, out.cs(), in.cs(), false, main.fn(), pace.fn());
    uint8_t b = 9;
    ch.send_message(1, &b, 1);
    ASSERT_EQ(wire->take().size(), 1u);
    main.advance(c.main);
    pace.advance(c.pace);
    ch.tick();
    size_t fragments = 0, pings = 0;
    for (const Bytes& d : wire->take()) {
      for (const Bytes& r : records_of(*open(out, d))) {
        fragments += r[0] == kRecFragment ? 1 : 0;
        pings += r[0] == kRecPing ? 1 : 0;
      }
    }
    EXPECT_EQ(fragments > 0, c.resent);
    EXPECT_EQ(pings > 0, c.kept_alive);
    std::lock_guard<std::mutex> l(ch.mutex);
    EXPECT_EQ(ch.stopped_acking, c.gave_up);
  }
  // What the peer sends is stamped on the main clock.
  ManualClock main, pace;
  Key out, in;
  Channel ch(std::make_shared<CaptureWire>(), sockaddr_in{}, kConn, out.cs(), in.cs(), false, main.fn(), pace.fn());
  main.advance(5s);
  const Bytes d = seal(in, kConn, 0, Bytes{kRecPing});
  ch.on_datagram(d.data(), d.size());
  std::lock_guard<std::mutex> l(ch.mutex);
  EXPECT_EQ(ch.last_receive, main.now());
}

TEST(ChannelTimers, CloseSendsOneCloseRecordAndSilencesTheChannel) {
  for (bool relay : {false, true}) {
    Fixture f(relay);
    f.ch->close();
    f.ch->close();
    auto recs = f.flat_records();
    EXPECT_EQ(recs, std::vector<Bytes>{Bytes{kRecClose}});
    uint8_t b = 1;
    f.ch->send_message(1, &b, 1);
    f.clock.advance(5s);
    f.ch->tick();
    EXPECT_TRUE(f.wire->take().empty());
    // Still receiving: the message is delivered but not acknowledged.
    f.from_peer(frag(0, 0, 1, {3, 4}));
    f.ch->tick();
    EXPECT_TRUE(f.wire->take().empty());
    uint8_t t;
    std::string p;
    ASSERT_TRUE(f.ch->pop_message(t, p));
    EXPECT_EQ(t, 3);
    EXPECT_EQ(p, "\x04");
  }
}

TEST(ChannelTimers, CloseFlushesTheWaitingBundle) {
  Fixture f(true);
  uint8_t b = 1;
  f.ch->send_message(5, &b, 1);
  f.ch->close();
  auto sent = f.sent_records();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 2u);
  EXPECT_EQ(sent[0][0][0], kRecFragment);
  EXPECT_EQ(sent[0][1], Bytes{kRecClose});
}

TEST(ChannelTimers, PeerCloseRaisesTheFlag) {
  Fixture f(false);
  f.from_peer({kRecClose});
  std::lock_guard<std::mutex> l(f.ch->mutex);
  EXPECT_TRUE(f.ch->peer_closed);
}

// ---- Receiving: authentication and the replay window -------------------------------------

TEST(ChannelReceive, ReplayedOldAndAlteredDatagramsChangeNothing) {
  Fixture f(false);
  Bytes first = f.from_peer(frag(0, 0, 1, {1}));
  ASSERT_EQ(f.received(), 1u);
  f.clock.advance(1s);
  const TimePoint before = f.last_receive();

  f.ch->on_datagram(first.data(), first.size());  // verbatim replay
  Bytes altered = seal(f.in_key, kConn, 5, frag(1, 0, 1, {2}));
  for (size_t pos : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{12}, size_t{13}, altered.size() - 1}) {
    Bytes d = altered;
    d[pos] ^= 0x01;
    f.ch->on_datagram(d.data(), d.size());
  }
  Bytes short_d(altered.begin(), altered.begin() + kDataMinLen - 1);
  f.ch->on_datagram(short_d.data(), short_d.size());
  Bytes wrong_key = seal(f.out_key, kConn, 6, frag(1, 0, 1, {2}));
  f.ch->on_datagram(wrong_key.data(), wrong_key.size());
  Bytes empty = seal(f.in_key, kConn, 7, {});
  f.ch->on_datagram(empty.data(), empty.size());
  EXPECT_EQ(f.last_receive(), before);
  EXPECT_TRUE(f.acks().size() == 1u) << "only the first genuine fragment was acknowledged";

  // The genuine datagram 5 still opens: none of the failures used it up.
  f.ch->on_datagram(altered.data(), altered.size());
  EXPECT_EQ(f.received(), 2u);
  EXPECT_EQ(f.last_receive(), f.clock.now());
}

TEST(ChannelReceive, ReplayWindowHoldsTheTopAnd63Below) {
  Fixture f(false);
  Bytes ping{kRecPing};
  auto accepted = [&](uint64_t seq) {
    f.clock.advance(1ms);
    Bytes d = seal(f.in_key, kConn, seq, ping);
    f.ch->on_datagram(d.data(), d.size());
    return f.last_receive() == f.clock.now();
  };
  EXPECT_TRUE(accepted(100));
  EXPECT_FALSE(accepted(100));
  EXPECT_FALSE(accepted(36)) << "64 below the top";
  EXPECT_TRUE(accepted(37)) << "63 below the top";
  EXPECT_FALSE(accepted(37));
  EXPECT_TRUE(accepted(99));
  EXPECT_TRUE(accepted(200));  // a jump beyond the window clears it
  EXPECT_FALSE(accepted(136));
  EXPECT_TRUE(accepted(137));
  EXPECT_TRUE(accepted(201));
  EXPECT_FALSE(accepted(137));
  EXPECT_TRUE(accepted(138));
  EXPECT_TRUE(accepted(0) == false);
}

TEST(ChannelReceive, OutOfOrderFragmentsAndMessagesAreDeliveredInIdOrder) {
  Fixture f(false);
  f.from_peer(frag(1, 1, 2, {'d'}));
  f.from_peer(frag(1, 0, 2, {2, 'c'}));  // message 1 complete first
  EXPECT_EQ(f.received(), 0u);
  f.from_peer(frag(0, 1, 2, {'b'}));
  EXPECT_EQ(f.received(), 0u);
  f.from_peer(frag(0, 0, 2, {1, 'a'}));
  ASSERT_EQ(f.received(), 2u);
  uint8_t t;
  std::string p;
  ASSERT_TRUE(f.ch->pop_message(t, p));
  EXPECT_EQ(t, 1);
  EXPECT_EQ(p, "ab");
  ASSERT_TRUE(f.ch->pop_message(t, p));
  EXPECT_EQ(t, 2);
  EXPECT_EQ(p, "cd");
  EXPECT_FALSE(f.ch->pop_message(t, p));
}

TEST(ChannelReceive, RepeatedFragmentIsAcknowledgedAgainNotStoredTwice) {
  Fixture f(false);
  f.from_peer(frag(0, 0, 2, {1, 'a'}));
  f.from_peer(frag(0, 0, 2, {1, 'a'}));
  EXPECT_EQ(f.acks().size(), 2u);
  f.from_peer(frag(0, 1, 2, {'b'}));
  uint8_t t;
  std::string p;
  ASSERT_TRUE(f.ch->pop_message(t, p));
  EXPECT_EQ(p, "ab");
  // A fragment of a delivered message is acknowledged again and changes nothing else.
  f.wire->take();
  f.from_peer(frag(0, 1, 2, {'z'}));
  EXPECT_EQ(f.acks(), (std::vector<std::pair<uint32_t, uint16_t>>{{0, 1}}));
  EXPECT_EQ(f.received(), 0u);
}

TEST(ChannelReceive, MalformedFragmentsAreIgnoredAndNotAcknowledged) {
  Fixture f(false);
  Bytes short_rec = frag(0, 0, 1, {});
  short_rec.pop_back();  // 8 bytes
  const std::vector<Bytes> bad = {
      short_rec,
      frag(0, 0, 0, {1}),                  // count 0
      frag(0, 1, 1, {1}),                  // index not below count
      frag(0, 0, kMaxFragments + 1, {1}),  // count 526
      frag(16, 0, 1, {1}),                 // 16 ids ahead
  };
  for (const Bytes& r : bad) f.from_peer(r);
  EXPECT_TRUE(f.acks().empty());
  {
    std::lock_guard<std::mutex> l(f.ch->mutex);
    EXPECT_EQ(f.ch->partial_count_locked(), 0u);
  }
  f.from_peer(frag(15, 0, 2, {1}));  // 15 ahead: stored and acknowledged
  EXPECT_EQ(f.acks().size(), 1u);
  f.from_peer(frag(15, 1, 3, {1}));  // count differs from the first fragment's
  EXPECT_TRUE(f.acks().empty());
  f.from_peer(frag(0, 0, kMaxFragments, {1}));  // count 525 is fine
  EXPECT_EQ(f.acks().size(), 1u);
}

TEST(ChannelReceive, MessageCannotGrowPast524289Bytes) {
  Fixture f(false);
  // Fragments of 8000 bytes (a forger is not bound to our fragment size).
  const Bytes chunk = pattern_bytes(8000, 1);
  size_t acked = 0;
  for (uint16_t i = 0; i < 70; ++i) {
    f.from_peer(frag(0, i, 70, chunk));
    acked += f.acks().size();
  }
  EXPECT_EQ(acked, kMaxMessage / 8000);  // 65 fit; the 66th would pass the limit
  std::lock_guard<std::mutex> l(f.ch->mutex);
  EXPECT_EQ(f.ch->partial_count_locked(), 1u);
}

TEST(ChannelReceive, ReceiveLimitsHoldAgainstAFloodingPeer) {
  Fixture f(false);
  // 200 one-fragment messages with ids in order: at most 128 are taken in, the rest are
  // neither stored nor acknowledged until the reader makes room.
  for (uint32_t id = 0; id < 200; ++id) f.from_peer(frag(id, 0, 1, {1, 2, 3}));
  EXPECT_EQ(f.received(), kMaxWaitingMessages + 1);
  EXPECT_EQ(f.acks().size(), kMaxWaitingMessages + 1);
  uint8_t t;
  std::string p;
  ASSERT_TRUE(f.ch->pop_message(t, p));
  f.from_peer(frag(128, 0, 1, {1, 2, 3}));
  EXPECT_EQ(f.acks().size(), 1u);

  // Bytes: two full-size messages fill 1 MiB; the third waits.
  Fixture g(false);
  const Bytes chunk = pattern_bytes(7000, 2);
  for (uint32_t id = 0; id < 3; ++id) {
    for (uint16_t i = 0; i < 75; ++i) {
      Bytes part(chunk.begin(), chunk.begin() + (i == 74 ? 6289 : 7000));
      g.from_peer(frag(id, i, 75, part));
    }
  }
  EXPECT_EQ(g.received(), 2u);
  {
    std::lock_guard<std::mutex> l(g.ch->mutex);
    EXPECT_EQ(g.ch->received_bytes_locked(), 2 * kMaxMessage);
    EXPECT_EQ(g.ch->partial_count_locked(), 0u) << "nothing of message 2 was stored";
  }
}

TEST(ChannelReceive, BundleEntriesBeforeABadEntryStand) {
  Fixture f(false);
  Bytes b = bundle({frag(0, 0, 1, {1}), frag(1, 0, 1, {2})});
  b.push_back(0);
  b.push_back(0);  // entry of length 0
  Bytes tail = bundle({frag(2, 0, 1, {3})});
  b.insert(b.end(), tail.begin() + 1, tail.end());
  f.from_peer(b);
  EXPECT_EQ(f.received(), 2u);

  Bytes over = bundle({frag(2, 0, 1, {3})});
  tkrtc::put16(over, 50);  // runs past the end
  over.push_back(kRecPing);
  f.from_peer(over);
  EXPECT_EQ(f.received(), 3u);

  // Nested bundles are not unpacked.
  f.from_peer(bundle({bundle({frag(3, 0, 1, {4})})}));
  EXPECT_EQ(f.received(), 3u);
}

TEST(ChannelReceive, RelayAcknowledgementsTravelBundledAtTheTick) {
  Fixture f(true);
  for (uint32_t id = 0; id < 5; ++id) f.from_peer(frag(id, 0, 1, {1}));
  EXPECT_TRUE(f.wire->take().empty());
  f.ch->tick();
  auto sent = f.sent_records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 5u);
}

}  // namespace
}  // namespace sigtest
