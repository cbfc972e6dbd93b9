// Large access units between a host and a viewer session on loopback, on a busy machine: for
// keyframes of 300 KB, 1 MB and 1.5 MB sent at 30 fps, how many arrive whole, how many arrive
// damaged or not at all, how many waited for a resend, and what the kernel refused because a
// socket's queue was full: RcvbufErrors counts received datagrams dropped, SndbufErrors send
// calls refused (each loses the rest of its batch of datagrams). Both come from /proc/net/snmp
// in the bench's own namespace, so other work on the machine does not show in them.
//
// The load comes from separate processes: one CPU burner per core (forked before anything else
// starts), so the network thread and the frame callbacks have to compete for the CPU the way
// they do on a user's busy machine. --loss adds random loss of the viewer's datagrams
// (nftables), which only a resend can repair.
//
//   keyframe_burst_bench [--frames N] [--burners N] [--loss P] [--sizes KB,KB,...] [--log LEVEL]
//                        [--rate RATE]
//
// --rate (a tc rate such as 1gbit) makes loopback drain at a link's rate, so that a burst waits
// in front of the interface charged to the sending socket, as on a real network.
//
// Makes its own network namespace (run as root, as CI does); run it inside
// scripts/netns-run.sh otherwise.
#include "lossy_video.h"
#include "netns_util.h"
#include "session_pair.h"
#include "stall_meter.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace media_e2e;

namespace {

constexpr uint64_t kFrameUs = 33333;  // 30 fps

struct Options {
  int frames = 90;
  int burners = int(std::thread::hardware_concurrency());
  int loss_percent = 0;
  unsigned log_level = 0;  // tkrtc_set_log_level
  std::string rate;        // tc rate of a token bucket on loopback ("" none)
  std::vector<size_t> sizes_kb = {300, 1000, 1500};
};

struct Result {
  int sent = 0, whole = 0, damaged = 0, missing = 0, held = 0;
  long rcvbuf_errors = 0, sndbuf_errors = 0, rule_drops = 0;
  long long worst_stall_ms = 0;
  bool ok = false;
};

// A process that does nothing but keep one core busy until its parent goes away; its id, or
// -1 when it could not be started.
pid_t start_burner() {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);  // the parent went before the line above took effect
  volatile uint64_t spin = 0;
  for (;;) spin = spin + 1;
}

// The viewer's time for frame i: the RTP conversion truncates, so the match allows a little.
uint64_t expected_us(int i) { return (uint64_t(i) * kFrameUs * 90000 / 1000000) * 1000000 / 90000; }

Result run(const Options &o, size_t size) {
  Result r;
  Pair p(false);
  if (const char *failed = start_lossy_video(p, o.loss_percent)) {
    std::fprintf(stderr, "%s\n", failed);
    return r;
  }

  const long rcvbuf_before = udp_receive_buffer_drops();
  const long sndbuf_before = udp_send_buffer_drops();
  StallMeter stalls;
  auto next = Clock::now();
  for (int i = 1; i <= o.frames; ++i) {
    const auto frame = h264_keyframe(i, size);
    tkrtc_send_video_frame(p.host, frame.data(), frame.size(), uint64_t(i) * kFrameUs, true);
    next += std::chrono::microseconds(kFrameUs);
    std::this_thread::sleep_until(next);
  }
  // A second of small frames after the last keyframe: the viewer notices a lost packet only
  // when a later one arrives, and asks again only while packets keep coming. Not counted.
  for (int i = o.frames + 1; i <= o.frames + 30; ++i) {
    const auto tail = h264_delta(i, 2000);
    tkrtc_send_video_frame(p.host, tail.data(), tail.size(), uint64_t(i) * kFrameUs, false);
    next += std::chrono::microseconds(kFrameUs);
    std::this_thread::sleep_until(next);
  }
  const size_t expected = size_t(o.frames) + 31;
  p.viewer_end.wait([&] { return p.viewer_end.video.size() >= expected; }, 10s);
  r.worst_stall_ms = stalls.stop();
  r.rcvbuf_errors = udp_receive_buffer_drops() - rcvbuf_before;
  r.sndbuf_errors = udp_send_buffer_drops() - sndbuf_before;
  if (o.loss_percent > 0) {
    r.rule_drops = dropped_packets();
    stop_dropping();
  }

  std::lock_guard<std::mutex> lock(p.viewer_end.m);
  std::map<uint64_t, const VideoFrame *> by_time;
  for (const auto &f : p.viewer_end.video) by_time.emplace(f.ts_us, &f);
  for (int i = 1; i <= o.frames; ++i) {
    ++r.sent;
    const uint64_t t = expected_us(i);
    auto it = by_time.lower_bound(t > 2 ? t - 2 : 0);
    if (it == by_time.end() || it->first > t + 2) {
      ++r.missing;
      if (std::getenv("KEYFRAME_BENCH_DEBUG")) std::fprintf(stderr, "frame %d missing\n", i);
      continue;
    }
    r.held += it->second->held;
    if (it->second->bytes == h264_keyframe(i, size))
      ++r.whole;
    else
      ++r.damaged;
  }
  r.ok = true;
  return r;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string first;
  f >> first;
  return first.empty() ? "-" : first;
}

bool parse(int argc, char **argv, Options &o) {
  // Every option takes a value.
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char *v = argv[i + 1];
    if (a == "--frames")
      o.frames = std::atoi(v);
    else if (a == "--burners")
      o.burners = std::atoi(v);
    else if (a == "--loss")
      o.loss_percent = std::atoi(v);
    else if (a == "--log")
      o.log_level = unsigned(std::atoi(v));
    else if (a == "--rate") {
      o.rate = v;
      // It goes into a tc command line: a number and a unit, nothing else.
      if (o.rate.empty() || o.rate.find_first_not_of("0123456789.abcdefghijklmnopqrstuvwxyzKMGT") != std::string::npos)
        return false;
    } else if (a == "--sizes") {
      o.sizes_kb.clear();
      std::istringstream list(v);
      for (std::string item; std::getline(list, item, ',');) {
        const long kb = std::atol(item.c_str());
        if (kb <= 0) return false;
        o.sizes_kb.push_back(size_t(kb));
      }
    } else
      return false;
  }
  return o.frames > 0 && o.burners >= 0 && o.loss_percent >= 0 && o.loss_percent < 100 && !o.sizes_kb.empty();
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--frames N] [--burners N] [--loss P] [--sizes KB,KB,...] [--log LEVEL] [--rate RATE]\n",
                 argv[0]);
    return 2;
  }
  // The burners first: a fork before any thread exists copies nothing that could be locked.
  std::vector<pid_t> burners;
  for (int i = 0; i < o.burners; ++i)
    if (const pid_t pid = start_burner(); pid > 0) burners.push_back(pid);
  if (!enter_private_netns())
    std::fprintf(stderr, "note: no namespace of our own (not root?); run inside scripts/netns-run.sh\n");
  if (o.log_level > 0) tkrtc_set_log_level(o.log_level);
  if (!o.rate.empty()) {
    // Loopback then drains at a link's rate: a burst waits in the queue, still charged to the
    // sending socket, as it does in front of a real interface.
    const std::string tc = "tc qdisc add dev lo root tbf rate " + o.rate + " burst 256kb limit 64mb";
    if (std::system(tc.c_str()) != 0) {
      std::fprintf(stderr, "cannot limit loopback to %s\n", o.rate.c_str());
      return 1;
    }
  }

  std::printf("%d keyframes at 30 fps per size, %zu CPU burners, %d%% loss, loopback rate %s, load average %s\n",
              o.frames, burners.size(), o.loss_percent, o.rate.empty() ? "unlimited" : o.rate.c_str(),
              load_average().c_str());
  std::printf("%8s %6s %6s %8s %8s %6s %13s %13s %10s\n", "size", "sent", "whole", "damaged", "missing", "held",
              "RcvbufErrors", "SndbufErrors", "stall ms");
  for (size_t kb : o.sizes_kb) {
    const Result r = run(o, kb * 1000);
    if (!r.ok) continue;
    std::printf("%6zu K %6d %6d %8d %8d %6d %13ld %13ld %10lld\n", kb, r.sent, r.whole, r.damaged, r.missing, r.held,
                r.rcvbuf_errors, r.sndbuf_errors, r.worst_stall_ms);
    if (o.loss_percent > 0) std::printf("         (%ld datagrams dropped by the loss rule)\n", r.rule_drops);
    std::fflush(stdout);
  }
  for (pid_t pid : burners) kill(pid, SIGKILL);
  for (pid_t pid : burners) waitpid(pid, nullptr, 0);
  return 0;
}
