// Two channels on real threads: over UdpWire on 127.0.0.1, and over AppWire with the
// application relaying datagrams between the two wires. Each end runs a reader thread that
// receives, hands data datagrams to its channel and ticks it, as the signaling threads do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "harness.h"
#include "lossy_wire.h"
#include "signaling/app_wire.h"
#include "signaling/udp_wire.h"

namespace sigtest {
namespace {

// Runs two full channels against each other and checks what arrives, in plain traffic and around a
// close. A test first sets each Endpoint's wire and channel, then calls start, because the reader
// thread uses both without a lock. The keys are crossed: one end seals with the key the other
// opens with, and both share one connection id. The channels' flags are shared between threads and
// are read under the channel's own mutex.
constexpr uint32_t kConn = 0x0badf00d;

// The thread captures this, so the Endpoint must stay where it is. The destructor joins before the
// members go, so the reader never outlives its wire or channel.
struct Endpoint {
  std::shared_ptr<Wire> wire;
  std::shared_ptr<Channel> ch;
  std::thread io;
  std::atomic<bool> running{true};
  std::atomic<uint64_t> ticks{0};  // timer turns taken, for tests that wait on them

  void start(int tick_ms) {
    io = std::thread([this, tick_ms] {
      std::vector<uint8_t> buf(kMaxDatagram);
      auto last_tick = std::chrono::steady_clock::now();
      while (running.load()) {
        sockaddr_in from{};
        const ssize_t n = wire->recv(buf.data(), buf.size(), 20, from);
        // A negative result ends the reader. Zero falls through to the tick below, so the timers
        // run without traffic too.
        if (n < 0) break;
        DatagramPrefix p;
        if (n > 0 && parse_prefix(buf.data(), static_cast<size_t>(n), p) && p.type == kDgData &&
            p.conn_id == ch->conn_id) {
          ch->on_datagram(buf.data(), static_cast<size_t>(n));
        }
        const auto now = std::chrono::steady_clock::now();
        // Measured from the last tick taken, so tick_ms is the least gap; time spent in recv can
        // stretch it.
        if (now - last_tick >= std::chrono::milliseconds(tick_ms)) {
          ch->tick();
          last_tick = now;
          // Counted after tick() returns, so a higher count means a finished tick.
          ++ticks;
        }
      }
    });
  }
  void stop() {
    running = false;
    // The joinable check lets the destructor call stop() again after a test has done so.
    if (io.joinable()) io.join();
  }
  ~Endpoint() { stop(); }
};

struct Message {
  uint8_t type;
  std::string payload;
};

std::vector<Message> make_messages(uint32_t seed) {
  std::vector<Message> m;
  // The type byte travels with the payload, so sizes sit on the fragment edges: 999 fills one
  // 1000-byte LAN fragment and 1000 needs two; 6999 fills one 7000-byte relay fragment and 7000
  // needs two. 524288 is the largest payload a channel sends.
  const size_t sizes[] = {0, 1, 999, 1000, 6999, 7000, 7001, 30000, 100000, 524288, 3, 5};
  for (size_t n : sizes) {
    Bytes b = pattern_bytes(n, seed++);
    // The seed has already moved on, so with seed 100 the first type is 101; larger seeds wrap to
    // a byte, 901 giving 133.
    m.push_back({static_cast<uint8_t>(seed), std::string(b.begin(), b.end())});
  }
  for (int i = 0; i < 100; ++i) {
    Bytes b = pattern_bytes(static_cast<size_t>(i) * 13, seed++);
    m.push_back({static_cast<uint8_t>(i), std::string(b.begin(), b.end())});
  }
  return m;
}

// Sends from both ends at once on sender threads and checks exactly-once, in-order delivery.
void exchange(Endpoint& a, Endpoint& b) {
  const auto sent_a = make_messages(100), sent_b = make_messages(900);
  std::thread sa([&] {
    for (const Message& m : sent_a) {
      a.ch->send_message(m.type, reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size());
    }
  });
  std::thread sb([&] {
    for (const Message& m : sent_b) {
      b.ch->send_message(m.type, reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size());
    }
  });
  auto collect = [](Endpoint& e, size_t want) {
    std::vector<Message> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      // The inner loop takes everything waiting, so got can pass want and the size check then sees
      // the surplus. The lock is taken only for the wait and is released before the next pop. The
      // predicate is tested first, so a message that came in between is not slept on, and the 50
      // ms limit brings the deadline back into view.
      Message m;
      while (e.ch->pop_message(m.type, m.payload)) got.push_back(m);
      std::unique_lock<std::mutex> l(e.ch->mutex);
      e.ch->cv.wait_for(l, std::chrono::milliseconds(50), [&] { return e.ch->received_count_locked() > 0; });
    }
    return got;
  };
  std::vector<Message> got_b, got_a;
  std::thread cb([&] { got_b = collect(b, sent_a.size()); });
  got_a = collect(a, sent_b.size());
  cb.join();
  sa.join();
  sb.join();
  auto check = [](const std::vector<Message>& sent, const std::vector<Message>& got) {
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(got[i].type, sent[i].type) << i;
      // Compared inside ASSERT_TRUE so that a mismatch prints the index and not half a megabyte of
      // payload.
      ASSERT_TRUE(got[i].payload == sent[i].payload) << i;
    }
  };
  check(sent_a, got_b);
  check(sent_b, got_a);
  for (Endpoint* e : {&a, &b}) {
    std::lock_guard<std::mutex> l(e->ch->mutex);
    EXPECT_FALSE(e->ch->stopped_acking);
    EXPECT_FALSE(e->ch->send_failed);
  }
}

struct UdpPair {
  int fd[2] = {-1, -1};
  sockaddr_in addr[2]{};
  UdpPair() {
    for (int i = 0; i < 2; ++i) {
      fd[i] = socket(AF_INET, SOCK_DGRAM, 0);
      fcntl(fd[i], F_SETFL, fcntl(fd[i], F_GETFL) | O_NONBLOCK);
      // Room for a full window of fragments in each direction.
      int size = 1 << 20;
      setsockopt(fd[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      addr[i].sin_family = AF_INET;
      addr[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd[i], reinterpret_cast<sockaddr*>(&addr[i]), sizeof(addr[i])), 0);
      // The port was left at zero, so bind picks a free one; getsockname writes it back for the
      // other end to send to.
      socklen_t l = sizeof(addr[i]);
      getsockname(fd[i], reinterpret_cast<sockaddr*>(&addr[i]), &l);
    }
  }
  ~UdpPair() {
    for (int f : fd) ::close(f);
  }
};

class ChannelLive : public ::testing::TestWithParam<double> {};

TEST_P(ChannelLive, OverUdpLoopback) {
  const double loss = GetParam();
  // Declared before the endpoints and so destroyed after them: the sockets close once both readers
  // are joined.
  UdpPair udp;
  Key ab, ba;
  Endpoint a, b;
  a.wire = std::make_shared<LossyWire>(std::make_shared<UdpWire>(udp.fd[0]), loss, 1);
  b.wire = std::make_shared<LossyWire>(std::make_shared<UdpWire>(udp.fd[1]), loss, 2);
  a.ch = std::make_shared<Channel>(a.wire, udp.addr[1], kConn, ab.cs(), ba.cs(), false);
  b.ch = std::make_shared<Channel>(b.wire, udp.addr[0], kConn, ba.cs(), ab.cs(), false);
  a.start(100);
  b.start(100);
  exchange(a, b);
  a.ch->close();
  b.ch->close();
  a.stop();
  b.stop();
}

TEST_P(ChannelLive, OverAppWireWithTheApplicationRelaying) {
  const double loss = GetParam();
  Key ab, ba;
  std::shared_ptr<AppWire> wires[2];
  // Both directions draw from one generator, on whichever thread is sending, so each draw is
  // locked; feed runs outside the lock.
  std::mutex rng_m;
  std::mt19937 rng(5);
  auto relay_to = [&](int to) {
    // The index is captured by value because the parameter is gone once relay_to returns. The wire
    // is looked up at each call, so wires[0] can be built before wires[1] exists.
    return [&, to](const uint8_t* d, size_t n) {
      {
        std::lock_guard<std::mutex> l(rng_m);
        if (std::uniform_real_distribution<double>(0, 1)(rng) < loss) return;
      }
      EXPECT_LE(n, kMaxRelayDatagram);
      wires[to]->feed(d, n);
    };
  };
  wires[0] = std::make_shared<AppWire>(relay_to(1));
  wires[1] = std::make_shared<AppWire>(relay_to(0));
  Endpoint a, b;
  a.wire = wires[0];
  b.wire = wires[1];
  a.ch = std::make_shared<Channel>(a.wire, sockaddr_in{}, kConn, ab.cs(), ba.cs(), true);
  b.ch = std::make_shared<Channel>(b.wire, sockaddr_in{}, kConn, ba.cs(), ab.cs(), true);
  // A relay channel holds small records, acknowledgements included, until a tick, so this interval
  // paces the exchange.
  a.start(50);
  b.start(50);
  exchange(a, b);
  // Closing the peer's channel raises peer_closed here; closing the wires ends the readers.
  b.ch->close();
  {
    std::unique_lock<std::mutex> l(a.ch->mutex);
    a.ch->cv.wait_for(l, std::chrono::seconds(10), [&] { return a.ch->peer_closed; });
    // The close record is sent once and not repeated, so a lossy relay may drop it; the flag is
    // certain only without loss.
    if (loss == 0) {
      EXPECT_TRUE(a.ch->peer_closed);
    }
  }
  wires[0]->close();
  wires[1]->close();
  a.stop();
  b.stop();
}

// Several threads on one channel at once: senders, the reader thread, an owner polling the
// flags and a thread that closes mid-stream. Once closed, nothing more leaves the channel.
TEST(ChannelLiveConcurrency, CloseWhileOthersSendAndReceive) {
  Key ab, ba;
  std::atomic<size_t> relayed{0};
  std::shared_ptr<AppWire> wires[2];
  wires[0] = std::make_shared<AppWire>([&](const uint8_t* d, size_t n) {
    // Counts only what a sends; b's acknowledgements go through the other wire and leave the
    // number alone.
    ++relayed;
    wires[1]->feed(d, n);
  });
  wires[1] = std::make_shared<AppWire>([&](const uint8_t* d, size_t n) { wires[0]->feed(d, n); });
  Endpoint a, b;
  a.wire = wires[0];
  b.wire = wires[1];
  a.ch = std::make_shared<Channel>(a.wire, sockaddr_in{}, kConn, ab.cs(), ba.cs(), true);
  b.ch = std::make_shared<Channel>(b.wire, sockaddr_in{}, kConn, ba.cs(), ab.cs(), true);
  a.start(5);
  b.start(5);
  std::atomic<bool> stop{false};
  constexpr int kSenders = 3;
  std::atomic<uint64_t> send_calls[kSenders] = {};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      // Sizes are 500, 4500 and 8500 bytes; only the last needs two relay fragments.
      Bytes p = pattern_bytes(500 + static_cast<size_t>(t) * 4000, t);
      while (!stop) {
        a.ch->send_message(static_cast<uint8_t>(t), p.data(), p.size());
        ++send_calls[t];
      }
    });
  }
  std::thread owner([&] {
    while (!stop) {
      std::unique_lock<std::mutex> l(b.ch->mutex);
      b.ch->cv.wait_for(l, std::chrono::milliseconds(5));
      (void)b.ch->peer_closed;
      l.unlock();
      uint8_t type;
      std::string payload;
      // Draining keeps b under its limit on waiting messages, past which it would stop taking in
      // new ones.
      while (b.ch->pop_message(type, payload)) {}
    }
  });
  // Close while every sender is busy and records are crossing the wire.
  const auto all_sending = [&] {
    for (int t = 0; t < kSenders; ++t)
      if (send_calls[t].load() < 20) return false;
    return relayed.load() >= 50;
  };
  const auto busy_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_sending() && std::chrono::steady_clock::now() < busy_deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(all_sending());
  a.ch->close();
  // Read after close() has returned, so the close record and any bundle flushed with it are
  // already counted.
  const size_t after_close = relayed.load();
  // Every thread that could still make the channel send takes its turn again: each sender two
  // more calls, the channel's timer three more ticks.
  const uint64_t ticks_at_close = a.ticks.load();
  uint64_t calls_at_close[kSenders];
  for (int t = 0; t < kSenders; ++t) calls_at_close[t] = send_calls[t].load();
  const auto all_had_turns = [&] {
    // The first tick or call counted after the snapshot may have begun before it; the ones that
    // follow began on a closed channel.
    if (a.ticks.load() < ticks_at_close + 3) return false;
    for (int t = 0; t < kSenders; ++t)
      if (send_calls[t].load() < calls_at_close[t] + 2) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_had_turns() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(all_had_turns());
  EXPECT_EQ(relayed.load(), after_close) << "a closed channel sends nothing";
  {
    std::unique_lock<std::mutex> l(b.ch->mutex);
    // This relay drops nothing, so the close record must arrive. The flag stays up, so it counts
    // even if raised before this wait.
    EXPECT_TRUE(b.ch->cv.wait_for(l, std::chrono::seconds(10), [&] { return b.ch->peer_closed; }));
  }
  stop = true;
  for (auto& t : senders) t.join();
  owner.join();
  wires[0]->close();
  wires[1]->close();
  a.stop();
  b.stop();
}

INSTANTIATE_TEST_SUITE_P(Loss, ChannelLive, ::testing::Values(0.0, 0.05),
                         [](const ::testing::TestParamInfo<double>& i) {
                           // Test names allow no dot, so 0.05 cannot be used as it is. A second
                           // non-zero loss would need a name of its own, as names must differ.
                           return i.param == 0 ? std::string("clean") : std::string("lossy");
                         });

}  // namespace
}  // namespace sigtest
