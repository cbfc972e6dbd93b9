// End-to-end figures of the transport stack on loopback (run inside scripts/netns-run.sh):
// - setup: create both peer connections -> data channel open on both sides, 50 runs,
//   median and p95;
// - throughput: one data channel, 64 KiB binary messages, sender to receiver.
// - the same throughput with the receiver in a second process (each end then has its own
//   network thread, as in real use).
// Usage: rtc_transport_bench [runs=50] [megabytes=256] [two-process]
// ("two-process" skips setup and the single-process throughput, for profiling that run alone)
#include "rtc.h"

#include "../../tests/rtc_transport/lineproto.hpp"
#include "../../tests/rtc_transport/stdio_peer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One end of a connection. The stack's callbacks reach it through a raw user pointer, so it must
// stay at the same address until its handles are deleted. `open` changes under `m`.
struct Side {
  int pc = 0;
  Side *other = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int dc = 0;
  // Atomics, because the message callback adds to them while the main thread polls. Only a side
  // that receives a channel gets that callback, so on the side that creates the channel they stay
  // at zero.
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> messages{0};
};

// Makes `s` the user pointer of channel `dc` and marks the side open (waking waitOpen) once
// the channel opens.
void watchOpen(Side &s, int dc) {
  // Set before the callback is registered, since the callback casts this pointer without testing
  // it.
  rtcSetUserPointer(dc, &s);
  rtcSetOpenCallback(dc, [](int, void *p) {
    auto *side = static_cast<Side *>(p);
    // Setting the flag under the mutex keeps the wake-up from falling between waitOpen's test of
    // it and its sleep.
    std::lock_guard lock(side->m);
    side->open = true;
    side->cv.notify_all();
  });
}

// Signaling without a server: each description and candidate goes straight into the other side's
// peer connection from within the callback. Both `pc` handles and both `other` pointers must
// therefore be set before this is called.
void wire(Side &s) {
  rtcSetUserPointer(s.pc, &s);
  rtcSetLocalDescriptionCallback(s.pc, [](int, const char *sdp, const char *type, void *p) {
    rtcSetRemoteDescription(static_cast<Side *>(p)->other->pc, sdp, type);
  });
  rtcSetLocalCandidateCallback(s.pc, [](int, const char *cand, const char *mid, void *p) {
    rtcAddRemoteCandidate(static_cast<Side *>(p)->other->pc, cand, mid);
  });
  rtcSetDataChannelCallback(s.pc, [](int, int dc, void *p) {
    auto *side = static_cast<Side *>(p);
    watchOpen(*side, dc);
    // The accepted channel's handle is kept so that ~Pair can delete it.
    side->dc = dc;
    rtcSetMessageCallback(dc, [](int, const char *, int size, void *p) {
      auto *side = static_cast<Side *>(p);
      // A negative size marks a text message whose length counts the terminator: "hello" arrives
      // as -6 and adds 6 - 1 = 5 bytes. The 64 KiB binary messages arrive as plain 65536.
      side->bytes += uint64_t(size < 0 ? -size - 1 : size);
      side->messages++;
    });
  });
}

// Returns at once if the side is already open, because the predicate is tested before the first
// sleep. On timeout it returns the flag as it then stands.
bool waitOpen(Side &s, std::chrono::seconds timeout) {
  std::unique_lock lock(s.m);
  return s.cv.wait_for(lock, timeout, [&] { return s.open; });
}

// Two peer connections joined inside this process. The callbacks point into `a` and `b`, so the
// object must not move.
struct Pair {
  Side a, b;
  Pair() {
    rtcConfiguration config = {};
    a.pc = rtcCreatePeerConnection(&config);
    b.pc = rtcCreatePeerConnection(&config);
    a.other = &b;
    b.other = &a;
    wire(a);
    wire(b);
  }
  // Only `a` creates a channel; `b` gets its own through the callback set in wire. The waits run
  // one after the other and the second is skipped if the first fails, so a failure takes between
  // 10 and 20 s.
  bool open() {
    a.dc = rtcCreateDataChannel(a.pc, "meta");
    watchOpen(a, a.dc);
    return waitOpen(a, 10s) && waitOpen(b, 10s);
  }
  // The connections are deleted while both sides still exist, as their callbacks use them. A `dc`
  // that is zero or negative is no channel and is skipped.
  ~Pair() {
    rtcDeletePeerConnection(a.pc);
    rtcDeletePeerConnection(b.pc);
    if (a.dc > 0) rtcDeleteDataChannel(a.dc);
    if (b.dc > 0) rtcDeleteDataChannel(b.dc);
  }
};

// Nearest rank on a sorted copy, so the caller's order is kept. With 50 values, p = 0.95 gives
// 0.95 * 49 + 0.5 = 47.05, so index 47. The list must not be empty: size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t index = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[index];
}

// The receiving process: answers, counts what arrives, reports "R <bytes>" once `expected`
// messages are in, and exits when its stdin closes.
int sink(uint64_t expected) {
  // Static, because the C callbacks below are lambdas that cannot capture.
  static std::atomic<uint64_t> bytes{0}, messages{0};
  static uint64_t want = expected;
  rtcConfiguration config = {};
  int pc = rtcCreatePeerConnection(&config);
  stdiopeer::reportLocalSignals(pc);
  rtcSetDataChannelCallback(pc, [](int, int dc, void *) {
    rtcSetMessageCallback(dc, [](int, const char *, int size, void *) {
      bytes += uint64_t(size < 0 ? -size - 1 : size);
      // The increment yields a different number to each call, so just one of them equals `want`
      // and "R" is sent once. The bytes are added first, so the total includes the last message.
      if (++messages == want) stdiopeer::emit("R", std::to_string(bytes.load()), "-");
    });
  });
  stdiopeer::applyRemoteSignals(pc, std::cin);
  rtcDeletePeerConnection(pc);
  // Leaves without running static destructors or exit handlers.
  std::_Exit(0);
}

// Runs this same binary again as the receiver. The two pipes carry only signaling lines and the
// final "R" report; the messages themselves go over the data channel.
void twoProcessThroughput(const char *self, int megabytes) {
  const size_t messageSize = 64 * 1024;
  // 256 megabytes give 256 * 1048576 / 65536 = 4096 messages. The child is told the same number,
  // so it knows when to report.
  const uint64_t count = uint64_t(megabytes) * 1024 * 1024 / messageSize;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // If the child kept its copy of this write end, its stdin would never reach end of file and it
    // would not exit.
    close(in[1]);
    close(out[0]);
    std::string n = std::to_string(count);
    // fork copies only the calling thread, and the stack's threads may already run in the parent,
    // so the child starts afresh through exec.
    execl(self, self, "--sink", n.c_str(), static_cast<char *>(nullptr));
    // Reached only if exec failed. _exit keeps the child from flushing stdio buffers copied from
    // the parent.
    _exit(127);
  }
  close(in[0]);
  // With this copy left open, the reader thread would not see end of file after the child exits.
  close(out[1]);
  static int toChild;
  toChild = in[1];
  static std::mutex writeMutex;
  auto send = [](const std::string &tag, const std::string &field, const std::string &text) {
    // Signaling callbacks may overlap, and the lock keeps each line whole in the pipe.
    std::lock_guard lock(writeMutex);
    std::string line = lineproto::format(tag, field, text);
    (void)!write(toChild, line.data(), line.size());
  };
  static decltype(send) *sender = &send;

  Side side;
  rtcConfiguration config = {};
  side.pc = rtcCreatePeerConnection(&config);
  rtcSetLocalDescriptionCallback(side.pc,
                                 [](int, const char *sdp, const char *type, void *) { (*sender)("D", type, sdp); });
  rtcSetLocalCandidateCallback(side.pc, [](int, const char *c, const char *mid, void *) { (*sender)("C", mid, c); });
  std::mutex doneMutex;
  std::condition_variable doneCv;
  uint64_t received = 0;
  bool done = false;
  FILE *fromChild = fdopen(out[0], "r");
  // Feeds the child's descriptions and candidates to our connection and wakes the main thread on
  // "R". It runs until the child's stdout closes.
  std::thread reader([&] {
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, fromChild)) > 0) {
      lineproto::Line l;
      std::string text(buf, size_t(n));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (!lineproto::parse(text, l)) continue;
      if (l.tag == "D")
        rtcSetRemoteDescription(side.pc, l.text.c_str(), l.field.c_str());
      else if (l.tag == "C")
        rtcAddRemoteCandidate(side.pc, l.text.c_str(), l.field.c_str());
      else if (l.tag == "R") {
        // `received` and `done` change under one lock, so the waiter sees both or neither.
        std::lock_guard lock(doneMutex);
        received = std::stoull(l.field);
        done = true;
        doneCv.notify_all();
      }
    }
    free(buf);
  });

  side.dc = rtcCreateDataChannel(side.pc, "bench");
  watchOpen(side, side.dc);
  if (waitOpen(side, 10s)) {
    std::string message(messageSize, 'x');
    auto start = Clock::now();
    for (uint64_t i = 0; i < count;) {
      // `i` advances only when a message is accepted, so a refused one is tried again.
      if (rtcSendMessage(side.dc, message.data(), int(message.size())) == 0)
        ++i;
      else if (!rtcIsOpen(side.dc))
        break;  // the receiver went away: report what arrived instead of waiting for ever
      else
        std::this_thread::sleep_for(100us);
    }
    std::unique_lock lock(doneMutex);
    // On timeout `received` is still 0, so the line shows 0 Mbit/s and "(incomplete)".
    doneCv.wait_for(lock, 120s, [&] { return done; });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("throughput, receiver in another process (64 KiB messages): %.0f Mbit/s over %.2f s%s\n",
                double(received) * 8 / seconds / 1e6, seconds, done ? "" : " (incomplete)");
  } else {
    std::printf("throughput, receiver in another process: connection failed\n");
  }
  // The order matters: closing the pipe ends the child's input loop, the child's exit closes its
  // stdout, and that ends the reader. Joining first would wait for ever. The reader uses
  // `fromChild` and `side.pc`, so both are released after the join.
  close(toChild);
  waitpid(pid, nullptr, 0);
  reader.join();
  fclose(fromChild);
  rtcDeleteDataChannel(side.dc);
  rtcDeletePeerConnection(side.pc);
}

}  // namespace

int main(int argc, char **argv) {
  // Tested first, since the child's arguments are not run counts.
  if (argc > 2 && std::string(argv[1]) == "--sink") return sink(std::stoull(argv[2]));
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  int megabytes = argc > 2 ? std::atoi(argv[2]) : 256;
  if (argc > 3 && std::string(argv[3]) == "two-process") {
    twoProcessThroughput("/proc/self/exe", megabytes);
    return 0;
  }
  // RTC_LOG_LEVEL=5 prints the stack's records with a millisecond clock, to see where
  // setup time goes.
  if (const char *level = std::getenv("RTC_LOG_LEVEL"))
    rtcInitLogger(rtcLogLevel(std::atoi(level)), [](rtcLogLevel, const char *message) {
      // Set by the first record, so the printed times count from there.
      static const auto origin = Clock::now();
      std::printf("%9.3f %s\n", std::chrono::duration<double, std::milli>(Clock::now() - origin).count(), message);
    });

  // Warm-up: the first connection also starts the process-wide threads.
  {
    Pair warm;
    warm.open();
  }

  std::vector<double> setup;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    // Taken before Pair is constructed, so creating the connections counts; `end` is taken before
    // its destructor, so teardown does not.
    auto start = Clock::now();
    Pair pair;
    bool ok = pair.open();
    auto end = Clock::now();
    if (!ok) {
      std::printf("run %d failed: open a=%d b=%d\n", i, int(pair.a.open), int(pair.b.open));
      ++failures;
      // A failed run adds no time, so the percentiles cover successful runs only.
      continue;
    }
    setup.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  if (!setup.empty())
    std::printf(
        "setup (create -> data channel open on both sides), %zu runs: median %.1f ms, p95 %.1f ms, "
        "min %.1f ms, max %.1f ms, failures %d\n",
        setup.size(), percentile(setup, 0.5), percentile(setup, 0.95), percentile(setup, 0.0), percentile(setup, 1.0),
        failures);

  Pair pair;
  if (!pair.open()) {
    std::printf("throughput: connection failed\n");
    return 1;
  }
  const size_t messageSize = 64 * 1024;
  const uint64_t count = uint64_t(megabytes) * 1024 * 1024 / messageSize;
  std::string message(messageSize, 'x');
  auto start = Clock::now();
  for (uint64_t i = 0; i < count;) {
    if (rtcSendMessage(pair.a.dc, message.data(), int(message.size())) == 0)
      ++i;
    else if (!rtcIsOpen(pair.a.dc))
      break;
    else
      std::this_thread::sleep_for(100us);  // send backlog full: let it drain
  }
  // An accepted message may still be in the backlog, so the clock runs on until the receiver has
  // counted them all, or for 120 s at most.
  auto deadline = Clock::now() + 120s;
  while (pair.b.messages < count && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // For example, 268435456 bytes in 2 s are about 1074 Mbit/s.
  double mbit = double(pair.b.bytes.load()) * 8 / seconds / 1e6;
  std::printf(
      "throughput, both ends in this process (64 KiB messages, %llu sent, %llu received): "
      "%.0f Mbit/s over %.2f s\n",
      (unsigned long long)count, (unsigned long long)pair.b.messages.load(), mbit, seconds);
  // The exit status reflects this run alone, not the two-process one that follows.
  bool ok = pair.b.messages == count;
  twoProcessThroughput("/proc/self/exe", megabytes);
  return ok ? 0 : 1;
}
