// End-to-end figures of the built-in signaling, in a network namespace of the harness's own
// (root needed): connect times over the LAN, through a zero-delay relay and over a LAN that
// loses 5% of all UDP datagrams (nftables), and how long tkrtc_stop takes in each state.
// Usage: bench_signaling_connect [runs=50]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/media_paths/netns_util.h"
#include "../../tests/signaling/engine.h"
#include "../../tests/signaling/raw_peer.h"
#include "../../tests/signaling/relay.h"

namespace {

using namespace engine;

constexpr uint16_t kPort = 47500;

// Times of the successful runs in milliseconds, with failures counted apart so that they do not
// distort the percentiles.
struct Stats {
  std::vector<double> ms;
  int failed = 0;

  void print(const char* name) {
    // Sorts in place; the ranks below and ms.back() as the maximum depend on it.
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
      std::printf("%-44s  no successful run (%d failed)\n", name, failed);
      return;
    }
    // Nearest rank, valid only for a list that is not empty. With 10 runs, p95 gives 0.95 * 9 +
    // 0.5 = 9.05, so index 9, which is the maximum itself.
    const auto at = [&](double q) {
      return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))];
    };
    std::printf("%-44s  runs %3zu  failed %d  median %7.1f ms  p95 %7.1f ms  max %7.1f ms\n", name, ms.size(), failed,
                at(0.5), at(0.95), ms.back());
  }
};

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One connect: fresh sessions, both started, until both report state 2.
void connect_once(int mode, Stats& st) {
  const Identity host_id, viewer_id;
  std::unique_ptr<Relay> relay;
  // Declared before the two ends, so it is destroyed after them on every way out.
  if (mode == TKRTC_SIGNALING_RELAY) relay = std::make_unique<Relay>(Relay::Faults{}, 1);
  End host(EndOptions{TKRTC_ROLE_HOST, mode, true}), viewer(EndOptions{TKRTC_ROLE_VIEWER, mode, true});
  if (!pair_up(host, viewer, host_id, viewer_id) || !lan_endpoint(host, viewer, "127.0.0.1", kPort)) {
    ++st.failed;
    return;
  }
  if (relay) relay->join(host, viewer);
  // Identities, pairing and the relay are ready by now, so only the time from the first
  // tkrtc_start is measured.
  const auto t0 = Clock::now();
  tkrtc_start(host.s);
  tkrtc_start(viewer.s);
  // A pair that does not connect holds the run for up to 60 s and counts as failed.
  if (all_connected({&host, &viewer}, 60s))
    st.ms.push_back(since(t0));
  else
    ++st.failed;
  tkrtc_stop(viewer.s);
  tkrtc_stop(host.s);
  // Stopped last, once neither end uses it any more.
  if (relay) relay->stop();
}

// Stop latency: brings a pair into a state, then times tkrtc_stop of one end.
using Reach = std::function<bool(End& host, End& viewer, const Identity& host_id, const Identity& viewer_id)>;

// Only the tkrtc_stop call is timed. The other end is left as `reach` put it, and a state that was
// not reached counts as a failure, not as a time.
void stop_once(const Reach& reach, bool stop_host, Stats& st) {
  const Identity host_id, viewer_id;
  End host(EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, true}),
      viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, true});
  if (!pair_up(host, viewer, host_id, viewer_id) || !lan_endpoint(host, viewer, "127.0.0.1", kPort) ||
      !reach(host, viewer, host_id, viewer_id)) {
    ++st.failed;
    return;
  }
  const auto t0 = Clock::now();
  tkrtc_stop(stop_host ? host.s : viewer.s);
  st.ms.push_back(since(t0));
}

bool started(End& e) { return tkrtc_start(e.s) == TKRTC_OK; }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  // Comes before any session exists: a thread inherits the network namespace of its creator, so
  // threads started earlier would stay in the old one.
  if (!media_e2e::enter_private_netns()) {
    std::fprintf(stderr, "needs root to create a network namespace\n");
    return 1;
  }

  {
    Stats lan_stats, relay_stats;
    for (int i = 0; i < runs; ++i) connect_once(TKRTC_SIGNALING_LAN, lan_stats);
    for (int i = 0; i < runs; ++i) connect_once(TKRTC_SIGNALING_RELAY, relay_stats);
    lan_stats.print("LAN connect (tkrtc_start -> state 2 on both)");
    relay_stats.print("relayed connect, zero-delay relay");
  }

  {
    // The && chain stops at the first failing command, so 0 means that the table, the chain and
    // the rule all exist. The rule draws 0 to 99 and drops on 0 to 4, which is 5%. Both ends are
    // in this namespace, so datagrams in both directions pass its input hook. The inner quotes
    // keep the shell from reading < as a redirection.
    const bool dropping =
        std::system(
            "nft add table inet tkrtc_loss && "
            "nft add chain inet tkrtc_loss input '{ type filter hook input priority 0; }' && "
            "nft add rule inet tkrtc_loss input meta l4proto udp numgen random mod 100 '<' 5 counter drop") == 0;
    if (dropping) {
      Stats lossy;
      for (int i = 0; i < runs; ++i) connect_once(TKRTC_SIGNALING_LAN, lossy);
      // Read while the rule is still there, since the counter belongs to it.
      const long dropped = media_e2e::dropped_packets();
      // Lifted here so that the stop cases below run without loss.
      media_e2e::stop_dropping();
      lossy.print("LAN connect, 5% of UDP datagrams dropped");
      std::printf("%-44s  %ld datagrams dropped by the rule\n", "", dropped);
    } else {
      std::printf("LAN connect under loss: nftables unavailable\n");
    }
  }

  // A fifth of the connect runs, but at least 5: the default 50 gives 10.
  const int stop_runs = std::max(5, runs / 5);
  // One stop case: the end to stop, and the step that brings a fresh pair into the wanted state.
  // `reach` returns false when the state is not reached.
  struct State {
    const char* name;
    bool stop_host;
    Reach reach;
  };
  const uint8_t secret[32] = {7, 7, 7};
  // Ten minutes from now in Unix seconds, computed once and shared by all runs of the enrollment
  // case.
  const int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      600;
  const std::vector<State> states = {
      {"stop: viewer dialing a host that is not there", false,
       [](End&, End& v, const Identity&, const Identity&) {
         if (!started(v)) return false;
         // The host is never started. The pause lets the viewer get into dialing before it is
         // stopped.
         std::this_thread::sleep_for(120ms);
         return true;
       }},
      {"stop: viewer in its backoff after a refusal", false,
       [](End& h, End& v, const Identity&, const Identity&) {
         // The empty list undoes what pair_up enrolled on the host, so the viewer is refused.
         // Waiting for its error ensures that the stop comes after the refusal.
         return enroll(h.s, {}) == TKRTC_OK && started(h) && started(v) &&
                v.ev.wait_error("pairing handshake failed (are these glasses enrolled on this Mac?)");
       }},
      {"stop: host awaiting an enrollment decision", true,
       [&](End& h, End& v, const Identity&, const Identity&) {
         // Captures `secret` and `later` by reference; both outlive `states`. The host is stopped
         // once it has recorded a request, which nothing here answers.
         return enroll(h.s, {}) == TKRTC_OK && tkrtc_set_enrollment(h.s, secret, later) == TKRTC_OK &&
                tkrtc_set_enrollment_code(v.s, secret) == TKRTC_OK && started(h) && started(v) &&
                h.ev.wait([&] { return !h.ev.enroll_requests.empty(); });
       }},
      {"stop: viewer connected", false,
       [](End& h, End& v, const Identity&, const Identity&) {
         return started(h) && started(v) && all_connected({&h, &v});
       }},
      {"stop: host connected", true,
       [](End& h, End& v, const Identity&, const Identity&) {
         return started(h) && started(v) && all_connected({&h, &v});
       }},
      {"stop: host holding 3 unconfirmed connections", true,
       [](End& h, End&, const Identity& hid, const Identity& vid) {
         // The viewer session stays idle, and raw sockets act for it with its private key.
         if (!started(h)) return false;
         const auto to_host = raw::address("127.0.0.1", kPort);
         for (int i = 0; i < 3; ++i) {
           const raw::Udp s(("127.0.11." + std::to_string(i + 1)).c_str());
           // Fetched first, because the first message has to carry it.
           const auto cookie = raw::fetch_cookie(s, to_host);
           if (!cookie) return false;
           s.send(to_host, raw::make_m1(raw::random_id(), cookie->data(), vid.priv, hid.pub,
                                        static_cast<uint64_t>(raw::unix_ms_now()))
                               .datagram);
           // The reply shows that the host has taken up this attempt. Nothing more is sent, so the
           // connection stays unconfirmed.
           if (!s.recv_type(tkrtc_signaling::kDgM2, 2000ms)) return false;
         }
         return true;
       }},
  };
  for (const State& s : states) {
    Stats st;
    for (int i = 0; i < stop_runs; ++i) stop_once(s.reach, s.stop_host, st);
    st.print(s.name);
  }
  return 0;
}
