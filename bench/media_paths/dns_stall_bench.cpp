// What a DNS server that never answers costs the sessions of a process: a viewer/host pair
// streams 60 fps video while other sessions, each given two STUN and two TURN servers by
// name, create their offers and stop. Prints how long tkrtc_create_offer, tkrtc_stop and
// tkrtc_session_destroy took for those sessions, and the largest gap between the pair's frames
// with and without them.
//
// Makes its own network and mount namespaces, where /etc/resolv.conf names a DNS server of its
// own on loopback (run as root, as CI does). Usage: dns_stall_bench [rounds, default 5]
#include "dns_sandbox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace media_e2e;

namespace {

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> offer, stop, destroy;
};

void print(const char *what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-24s median %8.2f ms   max %8.2f ms   (%zu runs)\n", what, v[v.size() / 2], v.back(), v.size());
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::unique_ptr<turnnet::TempDir> dir;
  const std::unique_ptr<DnsServer> own_dns = own_dns_or_say_why(dir);
  if (!own_dns) return 1;
  DnsServer &dns = *own_dns;
  dns.silent();

  Pair p(false);
  if (!p.ok || !p.connect()) {
    std::fprintf(stderr, "sessions did not connect\n");
    return 1;
  }
  Stream stream(p.host);
  if (!p.viewer_end.wait([&] { return p.viewer_end.video.size() >= 5; })) {
    std::fprintf(stderr, "no video\n");
    return 1;
  }

  // The same stretch of time without lookups, for comparison.
  const auto quiet = Clock::now();
  size_t seen;
  {
    std::lock_guard<std::mutex> lock(p.viewer_end.m);
    seen = p.viewer_end.video.size();
  }
  p.viewer_end.wait([&] { return p.viewer_end.video.size() >= seen + size_t(rounds) * 40; }, 120s);
  const long long quietGap = largest_gap_ms(p.viewer_end, quiet);

  Figures f;
  const auto busy = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = std::to_string(round);
    const std::vector<std::string> names = {"stun-a" + tag + ".dns.tavik.test", "stun-b" + tag + ".dns.tavik.test",
                                            "turn-a" + tag + ".dns.tavik.test", "turn-b" + tag + ".dns.tavik.test"};
    Single s({"stun:" + names[0], "stun:" + names[1], "turn:user:password@" + names[2] + "?transport=udp",
              "turn:user:password@" + names[3] + "?transport=tcp"});
    if (!s.ok) return 1;
    auto start = Clock::now();
    tkrtc_create_offer(s.session);
    f.offer.push_back(ms(Clock::now() - start));
    dns.waitQueried(names, 60s);
    // Streaming goes on while the lookups wait.
    {
      std::lock_guard<std::mutex> lock(p.viewer_end.m);
      seen = p.viewer_end.video.size();
    }
    p.viewer_end.wait([&] { return p.viewer_end.video.size() >= seen + 30; }, 120s);
    start = Clock::now();
    tkrtc_stop(s.session);
    f.stop.push_back(ms(Clock::now() - start));
    start = Clock::now();
    tkrtc_session_destroy(s.session);
    s.session = nullptr;
    f.destroy.push_back(ms(Clock::now() - start));
  }
  {
    std::lock_guard<std::mutex> lock(p.viewer_end.m);
    seen = p.viewer_end.video.size();
  }
  p.viewer_end.wait([&] { return p.viewer_end.video.size() >= seen + 10; }, 120s);
  stream.stop();
  const long long busyGap = largest_gap_ms(p.viewer_end, busy);

  std::printf("DNS server that never answers, 4 server names per session, %d sessions\n", rounds);
  print("tkrtc_create_offer", f.offer);
  print("tkrtc_stop", f.stop);
  print("tkrtc_session_destroy", f.destroy);
  std::printf("%-24s %lld ms without lookups, %lld ms with them\n", "largest frame gap", quietGap, busyGap);
  return 0;
}
