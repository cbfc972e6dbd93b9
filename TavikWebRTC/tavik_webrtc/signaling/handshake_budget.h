// The host's budget of handshake attempts: how many message 1s that passed every cheap check
// may cost a Diffie-Hellman, per source address and in total, over a sliding window.
//
// The bound on work: each source at most `per_source` attempts in any window, and all untrusted
// sources together a token bucket that holds `total` attempts and refills at `total` per window:
// the same sustained rate as a count per window, with the same burst after a quiet spell, but
// under a steady flood its room comes back one attempt at a time instead of all at once when
// the window turns over.
//
// The order is fair instead of first come, first served: an attempt that cannot run at once
// waits (one per source, newest copy kept) for a short while, and whenever there is room the
// waiting attempt of the least-served source runs first. "Least served" is judged by how often
// a source's attempts ran lately, then by how many it sent lately. A flood of attempts from
// many addresses of one attacker therefore keeps its own sources busy with each other, while a
// viewer that has just started dialing runs at the next free slot, within a fraction of a
// second. Sources that completed a handshake are trusted and skip the total.
//
// Relayed signaling has no addresses: every attempt is one source, whose own budget is sized so
// that a trickle of junk through the application's relay leaves room for the viewer's dial.
#ifndef TKRTC_SIGNALING_HANDSHAKE_BUDGET_H
#define TKRTC_SIGNALING_HANDSHAKE_BUDGET_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace tkrtc_lan {

class HandshakeBudget {
 public:
  struct Limits {
    int64_t window_ms;
    size_t per_source;   // attempts of one source per window
    size_t total;        // bucket of all untrusted sources: its size and its refill per window
    size_t max_sources;  // sources whose history is kept
    size_t max_trusted;
    size_t max_waiting;  // attempts waiting for room, one per source
    int64_t wait_ms;     // how long an attempt may wait; a viewer resends message 1 every 0.5 s
  };
  // LAN: 4 per address per 10 s, 3.2 a second in all with a burst of 32.
  static constexpr Limits kLan{10000, 4, 32, 256, 16, 64, 1000};
  // Relayed: one source, 64 per 10 s: a steady 4 junk message 1s a second leave a third of it
  // to the viewer, and the work stays within a few milliseconds a second.
  static constexpr Limits kRelayed{10000, 64, 64, 1, 0, 1, 1000};

  struct Attempt {
    sockaddr_in from{};
    uint32_t conn_id = 0;
    std::vector<uint8_t> m1;
  };

  explicit HandshakeBudget(const Limits& limits = kLan) : limits_(limits), tokens_(static_cast<double>(limits.total)) {}

  // Queues an attempt of source ip (the four address bytes as one value, 0 when relayed) at
  // now_ms (steady milliseconds). False when it is dropped at once: its source used its own
  // budget, or every waiting place holds a source that ranks before it.
  bool enqueue(uint32_t ip, int64_t now_ms, const uint8_t* m1, size_t len, const sockaddr_in& from, uint32_t conn_id);
  // The waiting attempt that may run now, counted against the budget; false when none may.
  bool next(int64_t now_ms, Attempt& out);
  // Attempts that waited too long or were pushed out since the last call.
  uint64_t take_dropped();

  // An attempt that runs at once or not at all, first come, first served (benchmarks use it
  // to fill a source's budget).
  bool allow(uint32_t ip, int64_t now_ms);
  // Marks ip as having completed a handshake; beyond the limit the least recently trusted goes.
  void trust(uint32_t ip, int64_t now_ms);
  bool is_trusted(uint32_t ip) const;

  size_t waiting() const { return waiting_.size(); }
  // Room left in the bucket of untrusted sources (whole attempts).
  size_t room(int64_t now_ms);

 private:
  struct Source {
    uint32_t ip = 0;
    std::deque<int64_t> spends;  // inside the window, oldest first
    // Decaying counts: attempts that ran (half-life 30 s) and attempts sent (half-life 10 s).
    double served = 0;
    double asked = 0;
    int64_t stamp_ms = 0;  // when the counts were last decayed
  };
  struct Waiting {
    uint32_t ip = 0;
    int64_t since_ms = 0;
    Attempt attempt;
  };
  struct Trusted {
    uint32_t ip;
    int64_t last;
  };

  void expire(int64_t now_ms);
  Source& source(uint32_t ip, int64_t now_ms);
  Source* find(uint32_t ip);
  bool has_room(const Source& s, bool trusted) const;
  // True when a ranks before b: served less lately, then asked less lately, then waits longer.
  bool before(const Waiting& a, const Waiting& b);
  void spend(Source& s, bool trusted, int64_t now_ms);

  const Limits limits_;
  std::vector<Source> sources_;
  void refill(int64_t now_ms);
  double tokens_;          // room of the untrusted sources, in attempts
  int64_t tokens_ms_ = 0;  // when it was last refilled
  std::vector<Trusted> trusted_;
  std::vector<Waiting> waiting_;
  uint64_t dropped_ = 0;
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_HANDSHAKE_BUDGET_H
