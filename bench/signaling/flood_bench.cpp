// The LAN signaling host under a full-speed flood, in a network namespace of the harness's own
// (root needed). A child process sends junk message 1s (random cookies, 125 bytes, as fast as
// sendmmsg goes) from 100 addresses of its own to the host's port, while:
//   1. an established session (host and viewer, data channel) runs for `hold` seconds
//      (default 60), exchanging a message a second: does it survive, and did the data flow;
//   2. a fresh viewer dials 5 times, 3 s apart: time to connected on both ends.
// Reported as well: datagrams the flooder sent and the host read per second, and the host's
// cost per junk datagram (this process's CPU time over the datagrams its host read; the
// viewer's and the media threads' share is small beside the io thread's).
// Usage: bench_signaling_flood [hold_seconds=60]
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/media_paths/netns_util.h"
#include "../../tests/signaling/engine.h"
#include "../../tests/signaling/engine_internal.h"
#include "../../tests/signaling/raw_peer.h"
#include "signaling/limits.h"

namespace {

using namespace engine;

constexpr uint16_t kPort = 47600;
constexpr int kSources = 100;
constexpr int kDials = 5;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double since_ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The flooder: waits for a byte on `go`, then floods until killed. Writes its count of sent
// datagrams to `report` every second.
[[noreturn]] void flood(int go, int report) {
  char b;
  if (read(go, &b, 1) != 1) _exit(1);
  std::vector<int> fds;
  for (int i = 1; i <= kSources; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = raw::address(("127.0.30." + std::to_string(i)).c_str(), 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) _exit(1);
    fds.push_back(fd);
  }
  constexpr int kBatch = 64;
  std::vector<std::vector<uint8_t>> junk(kBatch, std::vector<uint8_t>(tkrtc_signaling::kM1LanLen));
  for (auto& d : junk) {
    RAND_bytes(d.data(), static_cast<int>(d.size()));
    d[0] = tkrtc_signaling::kDgM1;
  }
  sockaddr_in to = raw::address("127.0.0.1", kPort);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {junk[i].data(), junk[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
  }
  uint64_t sent = 0;
  auto last = Clock::now();
  for (size_t k = 0;; ++k) {
    const int n = sendmmsg(fds[k % fds.size()], msgs.data(), kBatch, 0);
    if (n > 0) sent += static_cast<uint64_t>(n);
    if (Clock::now() - last >= 1s) {
      last = Clock::now();
      if (write(report, &sent, sizeof sent) != sizeof sent) _exit(0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int hold = argc > 1 ? std::atoi(argv[1]) : 60;
  if (!media_e2e::enter_private_netns()) {
    std::fprintf(stderr, "needs root to create a network namespace\n");
    return 1;
  }
  int go[2], report[2];
  if (pipe(go) != 0 || pipe(report) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) flood(go[0], report[1]);
  close(go[0]);
  close(report[1]);

  const Identity host_id, viewer_id;
  End host(EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false});
  auto viewer = std::make_unique<End>(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
  if (!pair_up(host, *viewer, host_id, viewer_id) || !lan_endpoint(host, *viewer, "127.0.0.1", kPort) ||
      tkrtc_start(host.s) != TKRTC_OK || tkrtc_start(viewer->s) != TKRTC_OK || !all_connected({&host, viewer.get()})) {
    std::fprintf(stderr, "no session before the flood\n");
    kill(child, SIGKILL);
    return 1;
  }
  const SignalingTransport::Counters& c = *counters_of(host.s);

  // 1. The established session under the flood.
  if (write(go[1], "x", 1) != 1) return 1;
  const uint64_t received0 = c.received.load();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  int sent_msgs = 0;
  bool alive = true;
  while (Clock::now() - t0 < std::chrono::seconds(hold)) {
    const std::string msg = "tick " + std::to_string(sent_msgs);
    if (tkrtc_send_data(viewer->s, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == TKRTC_OK) ++sent_msgs;
    std::this_thread::sleep_for(1s);
    alive = alive && host.state() == TKRTC_STATE_CONNECTED && viewer->state() == TKRTC_STATE_CONNECTED;
  }
  const double secs = since_ms(t0) / 1000.0;
  const uint64_t received = c.received.load() - received0;
  const double cpu = cpu_seconds() - cpu0;
  // The flooder's latest count (it reports once a second; the pipe holds the earlier ones).
  uint64_t flooded = 0;
  fcntl(report[0], F_SETFL, O_NONBLOCK);
  for (uint64_t v; read(report[0], &v, sizeof v) == sizeof v;) flooded = v;
  size_t got = 0;
  {
    std::lock_guard<std::mutex> lock(host.ev.m);
    got = host.ev.data.size();
  }
  std::printf("established session, %d s of flood: %s; data messages %zu of %d arrived; host errors: %s\n", hold,
              alive ? "survived" : "ENDED", got, sent_msgs, alive ? "none" : host.ev.error_list().c_str());
  std::printf("junk stopped by the per-address check rate: %llu; by a full cookie check: %llu\n",
              static_cast<unsigned long long>(c.dropped_checks.load()),
              static_cast<unsigned long long>(c.cookies_sent.load()) + c.cookies_limited.load());
  std::printf("flooder sent %.0f datagrams/s; host read %.0f/s (%.0f%% of them); cookies sent %llu, held back %llu\n",
              static_cast<double>(flooded) / secs, static_cast<double>(received) / secs,
              100.0 * static_cast<double>(received) / static_cast<double>(flooded ? flooded : 1),
              static_cast<unsigned long long>(c.cookies_sent.load()),
              static_cast<unsigned long long>(c.cookies_limited.load()));
  std::printf("host cost per junk datagram read: %.2f us of CPU (process total %.1f s over %.0f s)\n",
              received ? cpu * 1e6 / static_cast<double>(received) : 0.0, cpu, secs);
  viewer.reset();

  // 2. Fresh dials under the same flood.
  int within_2s = 0;
  for (int i = 0; i < kDials; ++i) {
    End v(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
    tkrtc_set_viewer_identity(v.s, viewer_id.priv.data(), host_id.pub.data());
    tkrtc_set_signaling_endpoint(v.s, "127.0.0.1", kPort);
    const auto t = Clock::now();
    tkrtc_start(v.s);
    const bool ok = all_connected({&host, &v}, 60s);
    const double ms = since_ms(t);
    within_2s += ok && ms <= 2000 ? 1 : 0;
    std::printf("dial %d: %s in %.0f ms\n", i + 1, ok ? "connected" : "NOT connected", ms);
    v.destroy();
    // The host notices the viewer's close and waits for the next one. Dials start 3 s apart:
    // one address has 4 handshakes per 10 s.
    while (host.state() == TKRTC_STATE_CONNECTED) std::this_thread::sleep_for(10ms);
    while (Clock::now() - t < 3s) std::this_thread::sleep_for(10ms);
  }
  std::printf("dials connected within 2 s: %d of %d\n", within_2s, kDials);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return alive && within_2s == kDials ? 0 : 2;
}
