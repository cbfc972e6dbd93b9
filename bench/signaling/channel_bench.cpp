// Goodput of two channels exchanging 100 KB messages, over an in-memory relay (a pair of
// AppWires joined by the "application") and over UDP on 127.0.0.1, with 0% and 5% of the
// datagrams lost. Each end runs a reader thread that receives, feeds its channel and ticks
// it, as the signaling threads do; lost fragments wait for the 250 ms resend.
//
// Run on loopback only (scripts/netns-run.sh).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "../../tests/signaling/lossy_wire.h"
#include "noise/noise.h"
#include "signaling/app_wire.h"
#include "signaling/channel.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"
#include "signaling/udp_wire.h"

namespace {

using namespace tkrtc_signaling;
constexpr uint32_t kConn = 0x00c0ffee;
constexpr size_t kMessage = 100 * 1000;

using sigtest::LossyWire;

// One side of the exchange with its io thread. The thread uses `this`, so stop() must be called
// before the object goes: destroying a joinable std::thread ends the process.
struct End {
  std::shared_ptr<Wire> wire;
  std::shared_ptr<Channel> ch;
  std::thread io;
  std::atomic<bool> running{true};
  void start(int tick_ms) {
    io = std::thread([this, tick_ms] {
      std::vector<uint8_t> buf(kMaxDatagram);
      auto last = std::chrono::steady_clock::now();
      while (running.load(std::memory_order_relaxed)) {
        sockaddr_in from{};
        const ssize_t n = wire->recv(buf.data(), buf.size(), 5, from);
        // A negative result ends the thread. Zero falls through to the tick below, so resends go
        // on when nothing arrives.
        if (n < 0) break;
        DatagramPrefix p;
        // `p` is read only after parse_prefix succeeds, and only data datagrams reach the channel.
        if (n > 0 && parse_prefix(buf.data(), size_t(n), p) && p.type == kDgData) {
          ch->on_datagram(buf.data(), size_t(n));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= std::chrono::milliseconds(tick_ms)) {
          ch->tick();
          last = now;
        }
      }
    });
  }
  // The flag is cleared before the wire is closed, so the loop ends at its next test even if recv
  // returns normally. An End that was never started is accepted.
  void stop() {
    running = false;
    wire->close();
    if (io.joinable()) io.join();
  }
};

// Each call builds a fresh state from the 32-byte key, so the two ends never share one.
tkrtc_noise::CipherState cs(const uint8_t* k) {
  tkrtc_noise::CipherState c;
  c.initialize(k);
  return c;
}

// Sends one 100 KB message per iteration from a to b and waits for it.
void pump(benchmark::State& state, End& a, End& b) {
  std::vector<uint8_t> msg(kMessage, 0x5a);
  // Relayed channels tick every 50 ms, LAN ones every 100 ms.
  a.start(b.ch->relay ? 50 : 100);
  b.start(b.ch->relay ? 50 : 100);
  for (auto _ : state) {
    // The next message waits until this one has arrived, so the figure is for one message at a
    // time, without overlap.
    a.ch->send_message(1, msg.data(), msg.size());
    uint8_t type;
    std::string payload;
    for (;;) {
      if (b.ch->pop_message(type, payload)) break;
      std::unique_lock<std::mutex> l(b.ch->mutex);
      // A message can arrive between the failed pop and this wait, and its notification is then
      // missed. The 5 ms limit bounds what that costs.
      b.ch->cv.wait_for(l, std::chrono::milliseconds(5));
    }
    if (payload.size() != kMessage) state.SkipWithError("wrong message");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
  // Both threads are joined here, before the callers' wires, channels and sockets go away.
  a.stop();
  b.stop();
}

// Each wire's output is fed directly into the other, so no socket is involved. The second argument
// is a percentage: 5 becomes a loss of 0.05.
void BM_ChannelInMemory(benchmark::State& state) {
  const bool relay = state.range(0) != 0;
  const double loss = double(state.range(1)) / 100.0;
  uint8_t k1[32], k2[32];
  RAND_bytes(k1, 32);
  RAND_bytes(k2, 32);
  std::shared_ptr<AppWire> w[2];
  // Captures the array by reference, because w[1] is still empty here. Both slots are filled
  // before any channel is built.
  w[0] = std::make_shared<AppWire>([&](const uint8_t* d, size_t n) { w[1]->feed(d, n); });
  w[1] = std::make_shared<AppWire>([&](const uint8_t* d, size_t n) { w[0]->feed(d, n); });
  End a, b;
  a.wire = std::make_shared<LossyWire>(w[0], loss, 42);
  b.wire = std::make_shared<LossyWire>(w[1], loss, 42);
  // The keys are crossed between the ends: `a` takes k1, k2 and `b` takes k2, k1, so that one
  // end's sending key is the other's receiving key.
  a.ch = std::make_shared<Channel>(a.wire, sockaddr_in{}, kConn, cs(k1), cs(k2), relay);
  b.ch = std::make_shared<Channel>(b.wire, sockaddr_in{}, kConn, cs(k2), cs(k1), relay);
  pump(state, a, b);
}
// Args: relay mode (0 LAN fragments, 1 relayed bundles), loss in percent.
BENCHMARK(BM_ChannelInMemory)
    ->Args({0, 0})
    ->Args({0, 5})
    ->Args({1, 0})
    ->Args({1, 5})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_ChannelUdpLoopback(benchmark::State& state) {
  const double loss = double(state.range(0)) / 100.0;
  int fd[2];
  sockaddr_in addr[2]{};
  for (int i = 0; i < 2; ++i) {
    fd[i] = socket(AF_INET, SOCK_DGRAM, 0);
    // The existing flags are read first and kept.
    fcntl(fd[i], F_SETFL, fcntl(fd[i], F_GETFL) | O_NONBLOCK);
    addr[i].sin_family = AF_INET;
    addr[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero, so the kernel picks a free one.
    if (bind(fd[i], reinterpret_cast<sockaddr*>(&addr[i]), sizeof(addr[i])) != 0) {
      state.SkipWithError("cannot bind a loopback socket");
      return;
    }
    socklen_t l = sizeof(addr[i]);
    // Reads back the chosen port, which the opposite channel needs as its destination.
    getsockname(fd[i], reinterpret_cast<sockaddr*>(&addr[i]), &l);
  }
  uint8_t k1[32], k2[32];
  RAND_bytes(k1, 32);
  RAND_bytes(k2, 32);
  End a, b;
  a.wire = std::make_shared<LossyWire>(std::make_shared<UdpWire>(fd[0]), loss, 42);
  b.wire = std::make_shared<LossyWire>(std::make_shared<UdpWire>(fd[1]), loss, 42);
  a.ch = std::make_shared<Channel>(a.wire, addr[1], kConn, cs(k1), cs(k2), false);
  b.ch = std::make_shared<Channel>(b.wire, addr[0], kConn, cs(k2), cs(k1), false);
  pump(state, a, b);
  // Closed only after pump has joined both io threads.
  close(fd[0]);
  close(fd[1]);
}
// Measured in wall-clock time, since the benchmark's own thread mostly sleeps while the io threads
// work.
BENCHMARK(BM_ChannelUdpLoopback)->Arg(0)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
