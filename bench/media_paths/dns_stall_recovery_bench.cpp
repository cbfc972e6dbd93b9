// How soon a server name that DNS answers at once is used after a storm of lookups that DNS
// never answers: 150 sessions, each given two STUN and two TURN servers by names the DNS server
// ignores, create their offers and are destroyed at once, as a viewer re-dialing while its DNS
// server is down does. Then a session given one TURN server by a name the DNS server answers
// in 9 ms creates its offer, and the time until its agent's first request reaches that
// server's address is measured: before the storm, at its end (the ignored lookups still
// pending) and 20 s and 60 s after it. Also prints the process's threads at those times.
//
// Two shapes of storm: every session with the same four names (a re-dialing viewer), and every
// session with four names of its own.
//
// Makes its own network and mount namespaces, where /etc/resolv.conf names a DNS server of its
// own on loopback (run as root, as CI does).
// Usage: dns_stall_recovery_bench [same|distinct|both, default both] [sessions, default 150]
#include "dns_sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace media_e2e;
using namespace std::chrono_literals;

namespace {

const std::string kGoodName = "good.recovery.tavik.test";
constexpr auto kAnswerDelay = 9ms;
// Longer than the lookup deadline of a connection: past this the name was not used at all.
constexpr auto kGiveUp = 15s;

// One session given the good name as its TURN server: how long until its agent's first request
// reached the server's address, in milliseconds, or -1 when none came within kGiveUp.
double timeToUse(uint16_t port) {
  dnsnet::ServerStandIn server(dnsnet::kOwnAddress, port);
  if (!server.ok()) return -2;
  Single s({"turn:user:password@" + kGoodName + ":" + std::to_string(port) + "?transport=udp"});
  if (!s.ok) return -2;
  const auto start = Clock::now();
  if (tkrtc_create_offer(s.session) != TKRTC_OK) return -2;
  const auto used = server.firstDatagram(std::chrono::duration_cast<std::chrono::milliseconds>(kGiveUp));
  if (!used) return -1;
  return std::chrono::duration<double, std::milli>(*used - start).count();
}

std::string show(double ms) {
  if (ms == -2) return "error";
  if (ms < 0) return "not used within " + std::to_string(kGiveUp.count()) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

void storm(bool sameNames, int sessions, uint16_t &port) {
  std::printf("\n%d sessions x 4 names never answered, %s\n", sessions,
              sameNames ? "the same 4 names every session (re-dialing)" : "4 names of its own every session");
  std::printf("  %-28s used after %-26s threads %zu\n", "before the storm", show(timeToUse(port++)).c_str(),
              dnsnet::threadCount());
  const auto begin = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    const std::string tag = sameNames ? "" : std::to_string(i);
    const std::string zone = ".storm.tavik.test";
    Single s({"stun:stun-a" + tag + zone, "stun:stun-b" + tag + zone + ":3478",
              "turn:user:password@turn-a" + tag + zone + "?transport=udp",
              "turn:user:password@turn-b" + tag + zone + ":3478?transport=tcp"});
    if (!s.ok || tkrtc_create_offer(s.session) != TKRTC_OK) {
      std::fprintf(stderr, "session %d failed\n", i);
      return;
    }
  }
  const auto end = Clock::now();
  std::printf("  storm took %.0f ms, threads at its end %zu\n",
              std::chrono::duration<double, std::milli>(end - begin).count(), dnsnet::threadCount());
  for (const auto after : {0s, 20s, 60s}) {
    std::this_thread::sleep_until(end + after);
    const std::string when = after == 0s ? "at the storm's end" : std::to_string(after.count()) + " s after";
    const double took = timeToUse(port++);
    std::printf("  %-28s used after %-26s threads %zu\n", when.c_str(), show(took).c_str(), dnsnet::threadCount());
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::string shape = argc > 1 ? argv[1] : "both";
  const int sessions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 150;
  if (shape != "same" && shape != "distinct" && shape != "both") {
    std::fprintf(stderr, "usage: dns_stall_recovery_bench [same|distinct|both] [sessions]\n");
    return 2;
  }
  std::unique_ptr<turnnet::TempDir> dir;
  const std::unique_ptr<DnsServer> own_dns = own_dns_or_say_why(dir);
  if (!own_dns) return 1;
  DnsServer &dns = *own_dns;
  dns.answeringOnly(kAnswerDelay, {{kGoodName, dnsnet::kOwnAddress}});
  std::printf(
      "A name answered in %lld ms, used as a TURN server: time from tkrtc_create_offer to the agent's\n"
      "first request at the server's address\n",
      static_cast<long long>(kAnswerDelay.count()));
  uint16_t port = 3478;  // each measurement its own, so no earlier session's requests count
  if (shape != "distinct") storm(true, sessions, port);
  if (shape != "same") storm(false, sessions, port);
  return 0;
}
