// Two channels over an in-memory network that loses, duplicates, reorders and delays
// datagrams: every message arrives exactly once and in order, whatever its size.
#include <gtest/gtest.h>

#include "harness.h"

namespace sigtest {
namespace {

constexpr uint32_t kConn = 0x5eed1234;

struct Message {
  uint8_t type;
  std::string payload;
  bool operator==(const Message&) const = default;
};

// Payload sizes at every fragment boundary of both modes, up to the largest message.
std::vector<size_t> boundary_sizes() {
  return {0,    1,    998,  999,  1000,  1001,  1998,   1999,   2000,   6998,  6999,
          7000, 7001, 7583, 7584, 13999, 14000, 100000, 523999, 524287, 524288};
}

struct Sim {
  ManualClock clock;
  Key ab, ba;
  SimNet net;
  std::shared_ptr<Channel> ch[2];
  std::vector<Message> got[2];

  Sim(bool relay, SimNet::Faults f, uint32_t seed) : net(clock, f, seed) {
    sockaddr_in peer{};
    ch[0] = std::make_shared<Channel>(net.end(0), peer, kConn, ab.cs(), ba.cs(), relay, clock.fn());
    ch[1] = std::make_shared<Channel>(net.end(1), peer, kConn, ba.cs(), ab.cs(), relay, clock.fn());
  }

  bool idle(int i) {
    std::lock_guard<std::mutex> l(ch[i]->mutex);
    return ch[i]->queued_count_locked() == 0 && ch[i]->in_flight_count_locked() == 0;
  }

  // Moves simulated time in 5 ms steps, ticking both ends every 50 ms (as the host does in
  // relayed signaling) and taking messages as they complete.
  void run_until_delivered(size_t want0, size_t want1, std::chrono::seconds limit) {
    const auto end = clock.now() + limit;
    int step = 0;
    while (clock.now() < end) {
      clock.advance(5ms);
      for (auto& [to, d] : net.due()) ch[to]->on_datagram(d.data(), d.size());
      if (++step % 10 == 0) {
        ch[0]->tick();
        ch[1]->tick();
      }
      for (int i = 0; i < 2; ++i) {
        Message m;
        while (ch[i]->pop_message(m.type, m.payload)) got[i].push_back(m);
      }
      if (got[0].size() >= want0 && got[1].size() >= want1 && idle(0) && idle(1)) return;
    }
  }
};

struct Mode {
  const char* name;
  bool relay;
  SimNet::Faults faults;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class ChannelTransfer : public ::testing::TestWithParam<Mode> {};

TEST_P(ChannelTransfer, EveryBoundarySizeArrivesOnceInOrderBothWays) {
  const Mode& mode = GetParam();
  Sim run(mode.relay, mode.faults, 7);
  std::vector<Message> sent[2];
  uint32_t seed = 1;
  for (size_t n : boundary_sizes()) {
    for (int side = 0; side < 2; ++side) {
      Bytes p = pattern_bytes(n, seed++);
      Message m{static_cast<uint8_t>(seed), std::string(p.begin(), p.end())};
      run.ch[side]->send_message(m.type, p.data(), p.size());
      sent[side].push_back(m);
    }
  }
  run.run_until_delivered(sent[1].size(), sent[0].size(), std::chrono::seconds(600));

  for (int side = 0; side < 2; ++side) {
    const auto& rx = run.got[1 - side];
    ASSERT_EQ(rx.size(), sent[side].size()) << "side " << side;
    for (size_t i = 0; i < rx.size(); ++i) {
      ASSERT_EQ(rx[i].type, sent[side][i].type) << i;
      ASSERT_EQ(rx[i].payload.size(), sent[side][i].payload.size()) << i;
      ASSERT_TRUE(rx[i].payload == sent[side][i].payload) << i;
    }
  }
  for (int i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> l(run.ch[i]->mutex);
    EXPECT_FALSE(run.ch[i]->stopped_acking);
    EXPECT_FALSE(run.ch[i]->send_failed);
    EXPECT_EQ(run.ch[i]->partial_count_locked(), 0u);
  }
  if (mode.faults.loss > 0) {
    EXPECT_GT(run.net.lost, 0u);
  }
}

// Many small messages interleaved with large ones exercise the id window (15 ahead) and the
// in-flight window together.
TEST_P(ChannelTransfer, ManySmallMessagesInterleavedWithLargeOnes) {
  const Mode& mode = GetParam();
  Sim run(mode.relay, mode.faults, 11);
  std::vector<Message> sent;
  for (uint32_t i = 0; i < 300; ++i) {
    const size_t n = (i % 37 == 0) ? 20000 + i : i % 50;
    Bytes p = pattern_bytes(n, i);
    Message m{static_cast<uint8_t>(i), std::string(p.begin(), p.end())};
    run.ch[0]->send_message(m.type, p.data(), p.size());
    sent.push_back(m);
  }
  run.run_until_delivered(0, sent.size(), std::chrono::seconds(600));
  ASSERT_EQ(run.got[1].size(), sent.size());
  EXPECT_TRUE(run.got[1] == sent);
}

// A peer that sends far more than the reader takes: the reader's queue stays within its
// limits while it does not read, and once it reads again everything arrives, once, in order.
TEST_P(ChannelTransfer, SlowReaderHoldsTheReceiveLimitsAndLosesNothing) {
  const Mode& mode = GetParam();
  Sim run(mode.relay, mode.faults, 23);
  std::vector<Message> sent;
  for (uint32_t i = 0; i < 1000; ++i) {
    Bytes p = pattern_bytes(i % 3 == 0 ? 3000 : 10, i);
    Message m{static_cast<uint8_t>(i), std::string(p.begin(), p.end())};
    run.ch[0]->send_message(m.type, p.data(), p.size());
    sent.push_back(m);
  }
  // Five seconds without reading (below the 10 s give-up time).
  for (int step = 0; step < 1000; ++step) {
    run.clock.advance(5ms);
    for (auto& [to, d] : run.net.due()) run.ch[to]->on_datagram(d.data(), d.size());
    if (step % 10 == 0) {
      run.ch[0]->tick();
      run.ch[1]->tick();
    }
    std::lock_guard<std::mutex> l(run.ch[1]->mutex);
    ASSERT_LE(run.ch[1]->received_count_locked(), kMaxWaitingMessages + 1 + kMaxIdsAhead + 1);
    ASSERT_LE(run.ch[1]->partial_count_locked(), kMaxIdsAhead + 1);
  }
  {
    std::lock_guard<std::mutex> l(run.ch[1]->mutex);
    EXPECT_GE(run.ch[1]->received_count_locked(), kMaxWaitingMessages);
  }
  run.run_until_delivered(0, sent.size(), std::chrono::seconds(600));
  ASSERT_EQ(run.got[1].size(), sent.size());
  EXPECT_TRUE(run.got[1] == sent);
  std::lock_guard<std::mutex> l(run.ch[0]->mutex);
  EXPECT_FALSE(run.ch[0]->stopped_acking);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChannelTransfer,
                         ::testing::Values(Mode{"lan_clean", false, {0, 0, 0ms}},
                                           Mode{"lan_lossy", false, {0.10, 0.05, 30ms}},
                                           Mode{"relay_clean", true, {0, 0, 0ms}},
                                           Mode{"relay_lossy", true, {0.10, 0.05, 30ms}}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sigtest
