// The two datagram transports and their result conventions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/thread_state.h"
#include "signaling/app_wire.h"
#include "signaling/udp_wire.h"

namespace {

using namespace tkrtc_signaling;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// ---- AppWire ------------------------------------------------------------------------------

TEST(AppWire, FeedAcceptsOneTo16384Bytes) {
  AppWire w(nullptr);
  // One buffer a byte over the limit serves both sides of it: 16385 bytes are refused and 16384
  // are accepted.
  Bytes big(16385, 1);
  EXPECT_FALSE(w.feed(big.data(), 0));
  EXPECT_FALSE(w.feed(nullptr, 0));
  EXPECT_FALSE(w.feed(nullptr, 5));
  EXPECT_FALSE(w.feed(big.data(), 16385));
  // A refused feed must leave nothing behind, so the two datagrams accepted next are the whole
  // queue.
  EXPECT_EQ(w.queued(), 0u);
  EXPECT_TRUE(w.feed(big.data(), 16384));
  EXPECT_TRUE(w.feed(big.data(), 1));
  EXPECT_EQ(w.queued(), 2u);
  uint8_t buf[16384];
  sockaddr_in from;
  // The address starts as all ones, so the zeros checked below prove that recv itself writes it.
  // Bytes handed in by the application have no network sender.
  memset(&from, 0xff, sizeof(from));
  EXPECT_EQ(w.recv(buf, sizeof(buf), 0, from), 16384);
  EXPECT_EQ(from.sin_addr.s_addr, 0u);
  EXPECT_EQ(from.sin_port, 0u);
  EXPECT_EQ(w.recv(buf, sizeof(buf), 0, from), 1);
  // With the queue empty and a timeout of 0, recv reports 0, which is distinct from the -1 of a
  // closed wire.
  EXPECT_EQ(w.recv(buf, sizeof(buf), 0, from), 0);
}

TEST(AppWire, BeyondFiveHundredTwelveTheOldestIsDropped) {
  AppWire w(nullptr);
  // Each datagram carries its own number, so the reads below show which one was dropped and that
  // the order held. After 513 feeds into 512 places, number 1 is gone and 2 to 513 come out in
  // turn.
  for (uint32_t i = 1; i <= 513; ++i) {
    uint8_t d[4];
    memcpy(d, &i, 4);
    w.feed(d, 4);
  }
  EXPECT_EQ(w.queued(), 512u);
  uint8_t buf[8];
  sockaddr_in from;
  for (uint32_t want = 2; want <= 513; ++want) {
    ASSERT_EQ(w.recv(buf, sizeof(buf), 0, from), 4);
    uint32_t got;
    memcpy(&got, buf, 4);
    ASSERT_EQ(got, want);
  }
  EXPECT_EQ(w.recv(buf, sizeof(buf), 0, from), 0);
}

TEST(AppWire, DatagramLargerThanTheBufferIsLost) {
  AppWire w(nullptr);
  Bytes a(200, 1), b(50, 2);
  w.feed(a.data(), a.size());
  w.feed(b.data(), b.size());
  uint8_t buf[100];
  sockaddr_in from;
  // The 200-byte datagram does not fit into 100 bytes. It is taken off the queue and reported as
  // 0, not cut short, so the next call already returns the 50-byte one.
  EXPECT_EQ(w.recv(buf, sizeof(buf), 0, from), 0);
  EXPECT_EQ(w.recv(buf, sizeof(buf), 0, from), 50);
  EXPECT_EQ(buf[0], 2);
}

TEST(AppWire, CloseEndsReadersAtOnceAndDropsEverything) {
  AppWire w(nullptr);
  uint8_t d = 1;
  w.feed(&d, 1);
  w.close();
  EXPECT_FALSE(w.feed(&d, 1));
  EXPECT_EQ(w.queued(), 0u);
  uint8_t buf[4];
  sockaddr_in from;
  const auto t0 = std::chrono::steady_clock::now();
  // The minute-long timeout against the 5 s limit tells an immediate return from one that waited
  // the timeout out. The -1 also shows that close wins over the datagram queued before it.
  EXPECT_EQ(w.recv(buf, sizeof(buf), 60000, from), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  w.close();  // a second close changes nothing
  EXPECT_TRUE(w.closed());
}

TEST(AppWire, WaitingReaderWakesOnFeedAndOnClose) {
  AppWire w(nullptr);
  // The value -2 means that recv has not returned yet. It cannot be mistaken for a result the test
  // expects, which is a length, 0 or -1.
  std::atomic<ssize_t> first{-2}, second{-2};
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = tkrtc_test::this_thread_id();
    uint8_t buf[16];
    sockaddr_in from;
    first = w.recv(buf, sizeof(buf), 60000, from);
    second = w.recv(buf, sizeof(buf), 60000, from);
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Each wake-up is tried on a reader that already waits.
  EXPECT_TRUE(tkrtc_test::wait_until_blocked(tid, [&] { return first.load() != -2; }));
  uint8_t d[3] = {1, 2, 3};
  // The reader's buffer takes 16 bytes, so these 3 arrive whole and first becomes 3.
  w.feed(d, 3);
  // The close must come after the reader took the datagram (a close drops what waits).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (first.load() == -2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(tkrtc_test::wait_until_blocked(tid, [&] { return second.load() != -2; }));
  w.close();
  reader.join();  // would hang for a minute without the wake-ups
  EXPECT_EQ(first.load(), 3);
  EXPECT_EQ(second.load(), -1);
}

TEST(AppWire, TimeoutReturnsZero) {
  AppWire w(nullptr);
  uint8_t buf[4];
  sockaddr_in from;
  EXPECT_EQ(w.recv(buf, sizeof(buf), 20, from), 0);
  EXPECT_EQ(w.recv(buf, sizeof(buf), 0, from), 0);
  // A negative timeout counts as no wait at all, not as a wait without end.
  EXPECT_EQ(w.recv(buf, sizeof(buf), -5, from), 0);
}

TEST(AppWire, SendCallsTheApplicationUntilClosed) {
  std::vector<Bytes> out;
  AppWire w([&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
  uint8_t d[2] = {7, 8};
  w.send(sockaddr_in{}, d, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Bytes{7, 8}));
  w.close();
  w.send(sockaddr_in{}, d, 2);
  // The send after close must not reach the callback, so the count stays at the one datagram sent
  // before.
  EXPECT_EQ(out.size(), 1u);

  AppWire silent(nullptr);
  silent.send(sockaddr_in{}, d, 2);  // no callback: dropped, no crash
}

TEST(AppWire, CallbackMayFeedFromInsideSend) {
  std::shared_ptr<AppWire> loop;
  // The lambda holds loop by reference because the pointer is still empty while the wire is being
  // built. By the time send runs the callback, it has been assigned.
  loop = std::make_shared<AppWire>([&](const uint8_t* d, size_t n) { loop->feed(d, n); });
  uint8_t d = 5;
  loop->send(sockaddr_in{}, &d, 1);  // would deadlock if send held the wire's lock
  EXPECT_EQ(loop->queued(), 1u);
}

TEST(AppWire, ConcurrentFeedersAndReadersLoseNothingBelowTheBound) {
  AppWire w(nullptr);
  constexpr int kPerFeeder = 2000;
  std::atomic<int> got{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint8_t buf[64];
    sockaddr_in from;
    // The reader leaves only when the feeders have finished and the queue is empty. Stopping on
    // done alone would leave datagrams uncounted.
    while (!done || w.queued() > 0) {
      // The short timeout brings the reader back to the loop condition, so it notices done even
      // when no more datagrams come.
      if (w.recv(buf, sizeof(buf), 10, from) > 0) ++got;
    }
  });
  std::vector<std::thread> feeders;
  for (int f = 0; f < 4; ++f) {
    feeders.emplace_back([&] {
      uint8_t d[8] = {};
      for (int i = 0; i < kPerFeeder; ++i) {
        while (w.queued() >= 400) std::this_thread::yield();  // stay below the bound
        // Each of the four feeders can be one datagram past its check, so the queue peaks at 399 +
        // 4 = 403. That is under 512, where the oldest would be dropped and the final count would
        // fall short.
        w.feed(d, sizeof(d));
      }
    });
  }
  for (auto& t : feeders) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(got.load(), 4 * kPerFeeder);
}

// ---- UdpWire ------------------------------------------------------------------------------

struct Sock {
  int fd = -1;
  sockaddr_in addr{};
  Sock() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The descriptor is non-blocking, so any waiting in these tests comes from the timeout given
    // to recv, not from the socket.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the system choose a free one. getsockname then writes
    // the chosen port back into addr, where the tests read it as the destination.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t l = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
  }
  // The socket is closed here because a UdpWire merely uses the descriptor it is given, and
  // closing the wire leaves it open.
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(UdpWire, SendAndReceiveOnLoopback) {
  Sock a, b;
  UdpWire wa(a.fd), wb(b.fd);
  uint8_t d[3] = {1, 2, 3};
  wa.send(b.addr, d, 3);
  uint8_t buf[16384];
  sockaddr_in from{};
  EXPECT_EQ(wb.recv(buf, sizeof(buf), 2000, from), 3);
  EXPECT_EQ(from.sin_port, a.addr.sin_port);
  EXPECT_EQ(from.sin_addr.s_addr, a.addr.sin_addr.s_addr);
  // Larger than the buffer: cut by the system.
  Bytes big(500, 9);
  wa.send(b.addr, big.data(), big.size());
  // Unlike the application wire, which loses an oversized datagram, this one delivers its first
  // 100 bytes.
  EXPECT_EQ(wb.recv(buf, 100, 2000, from), 100);
}

TEST(UdpWire, TimeoutAndEmptyDatagramReadAsNothing) {
  Sock a, b;
  UdpWire wa(a.fd), wb(b.fd);
  uint8_t buf[64];
  sockaddr_in from;
  EXPECT_EQ(wb.recv(buf, sizeof(buf), 20, from), 0);
  // A datagram of length zero is valid in UDP. Its read returns 0, just as a timeout does, so
  // callers cannot tell the two apart.
  wa.send(b.addr, buf, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(wb.recv(buf, sizeof(buf), 2000, from), 0);
  EXPECT_EQ(wb.recv(buf, sizeof(buf), -1, from), 0) << "a negative timeout does not block";
}

TEST(UdpWire, PortUnreachableReadsAsNothing) {
  Sock a;
  int closed_port;
  {
    // The inner socket gets a free port and gives it up at the end of the scope, which leaves a
    // port where nothing listens. The number stays in network byte order and is later stored
    // without conversion.
    Sock gone;
    closed_port = gone.addr.sin_port;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = static_cast<in_port_t>(closed_port);
  // A connected socket receives the ICMP error on its next read.
  ASSERT_EQ(connect(a.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  UdpWire w(a.fd);
  uint8_t d = 1;
  w.send(to, &d, 1);
  uint8_t buf[8];
  sockaddr_in from;
  // The start value is neither 0 nor a result of recv, so the loop runs at least once. It then
  // allows up to five reads for the pending error to clear.
  ssize_t r = -5;
  for (int i = 0; i < 5 && r != 0; ++i) r = w.recv(buf, sizeof(buf), 200, from);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(w.recv(buf, sizeof(buf), 20, from), 0);
}

TEST(UdpWire, ClosedSocketEndsReading) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  UdpWire w(fd);
  ::close(fd);
  uint8_t buf[8];
  sockaddr_in from;
  // A descriptor that is no longer open gives -1, the same end-of-reading result as a closed
  // application wire, whereas a passing network error above gives 0.
  EXPECT_EQ(w.recv(buf, sizeof(buf), 100, from), -1);
  w.close();  // does nothing for a UDP wire
}

}  // namespace
