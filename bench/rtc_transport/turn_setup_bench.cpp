// Connection setup through a TURN server: this process and a far peer in network namespaces
// with no route between them, Debian's coturn in a third one (tests/rtc_transport/
// turn_topology.hpp). From the offer to the data channel open on this side, per run:
//   direct      the far peer in this process's namespace, host candidates (the reference);
//   turn/udp    this end relay-only through coturn over UDP, the far peer in its namespace;
//   turn/tcp    both ends relay-only through coturn over TCP.
// Needs root and coturn.
//   build/release/bench/rtc_transport/rtc_turn_setup_bench [runs=20]
#include "rtc_transport/turn_topology.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

static int run(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  // Before anything starts a thread: the stack's network thread must live in this namespace.
  if (!turnnet::enterOwnNamespace()) {
    std::fprintf(stderr, "needs root to make network namespaces\n");
    return 1;
  }
  turnnet::Topology topology;
  turnnet::TempDir dir;
  if (!topology.build()) {
    std::fprintf(stderr, "could not build the namespaces\n");
    return 1;
  }
  turnnet::Coturn::Options options;
  options.user = "bench";
  options.password = "bench-password";
  turnnet::Coturn server(topology.turn, dir, options);
  if (!server.waitReady(false)) {
    std::fprintf(stderr, "coturn did not start (is it installed?)\n");
    return 1;
  }
  const std::string peer = TKRTC_PEER_BIN;
  auto url = [](const std::string &host, const char *transport) {
    return "turn:bench:bench-password@" + host + ":" + std::to_string(turnnet::kTurnPort) + "?transport=" + transport;
  };
  struct Case {
    const char *name;
    std::vector<std::string> prefix, local, far;
    bool relayOnly;
  };
  const std::vector<Case> cases = {
      {"direct", {}, {}, {}, false},
      {"turn/udp", topology.far.enter(), {url(turnnet::kTa, "udp")}, {}, true},
      {"turn/tcp", topology.far.enter(), {url(turnnet::kTa, "tcp")}, {"--relay", url(turnnet::kTb, "tcp")}, true},
  };
  std::printf("setup, offer to data channel open, %d runs each, the cases taking turns (ms)\n", runs);
  std::vector<std::vector<double>> ms(cases.size());
  std::vector<int> failures(cases.size(), 0);
  // Round by round, so a busy moment of the machine falls on every case alike.
  for (int i = 0; i < runs; ++i)
    for (size_t k = 0; k < cases.size(); ++k) {
      const auto &c = cases[k];
      auto o = turnnet::connectToFarPeer(c.prefix, peer, c.local, c.far, c.relayOnly, std::chrono::seconds(20));
      if (o.connected)
        ms[k].push_back(o.seconds * 1000.0);
      else
        ++failures[k];
    }
  for (size_t k = 0; k < cases.size(); ++k) {
    if (ms[k].empty()) {
      std::printf("%-9s no run connected\n", cases[k].name);
      continue;
    }
    std::printf("%-9s median %7.1f  p95 %7.1f  min %7.1f  (%zu ok, %d failed)\n", cases[k].name, percentile(ms[k], 0.5),
                percentile(ms[k], 0.95), *std::min_element(ms[k].begin(), ms[k].end()), ms[k].size(), failures[k]);
  }
  return 0;
}

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {  // a namespace, coturn or a peer process could not be set up
    std::fprintf(stderr, "turn_setup_bench: %s\n", e.what());
    return 1;
  }
}
