// The host's budget of handshake attempts: how many message 1s that passed every cheap check
// may cost a Diffie-Hellman, per source address and in total, over a sliding window.
//
// The bound on work: each source at most `per_source` attempts in any window, and all untrusted
// sources together a token bucket that holds `total` attempts and refills at `total` per window:
// the same sustained rate as a count per window, with the same burst after a quiet spell, but
// under a steady flood its room comes back one attempt at a time instead of all at once when
// the window turns over.
//
// Trust goes first: an attempt from an address that completed a handshake runs at once when
// its own per-source budget has room. It waits in a lane of its own ahead of the strangers and
// takes nothing of their total, so a returning viewer never waits behind a flood.
//
// Among strangers the order is fair instead of first come, first served: an attempt that
// cannot run at once waits (one per source, newest copy kept) for a short while, and whenever
// there is room the waiting attempt of the least-served source runs first. "Least served" is
// judged by how often a source's attempts ran lately, then by how many it sent lately. A flood
// of attempts from many addresses of one attacker therefore keeps its own sources busy with
// each other, while a viewer that has just started dialing runs at the next free slot, within
// a fraction of a second.
//
// Every step is constant time, since the host takes one for each message 1 with a valid
// cookie: sources sit in a table under a keyed hash with a list in the order they were heard
// (the one heard from longest ago that has nothing waiting is forgotten first), the waiting
// strangers in a queue ordered by rank, and the decaying counts are kept so that two sources
// compare without decaying either.
//
// Relayed signaling has no addresses: every attempt is one source, whose own budget is sized so
// that a trickle of junk through the application's relay leaves room for the viewer's dial.
#ifndef TKRTC_SIGNALING_HANDSHAKE_BUDGET_H
#define TKRTC_SIGNALING_HANDSHAKE_BUDGET_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "signaling/keyed_hash.h"

namespace tkrtc_lan {

class HandshakeBudget {
 public:
  struct Limits {
    int64_t window_ms;
    size_t per_source;   // attempts of one source per window
    size_t total;        // bucket of all untrusted sources: its size and its refill per window
    size_t max_sources;  // sources whose history is kept (those with an attempt waiting come on top)
    size_t max_trusted;
    size_t max_waiting;  // attempts of strangers waiting for room, one per source
    int64_t wait_ms;     // how long an attempt may wait; a viewer resends message 1 every 0.5 s
  };
  // LAN: a few attempts per address per window, and a small bucket for all strangers together
  // (its sustained rate is total / window).
  static constexpr Limits kLan{.window_ms = 10000,
                               .per_source = 4,
                               .total = 32,
                               .max_sources = 256,
                               .max_trusted = 16,
                               .max_waiting = 64,
                               .wait_ms = 1000};
  // Relayed: one source whose own budget is the whole: a steady trickle of junk through the
  // relay (a quarter of per_source per second, say) leaves part of it to the viewer, and the
  // work stays within a few milliseconds a second.
  static constexpr Limits kRelayed{.window_ms = 10000,
                                   .per_source = 64,
                                   .total = 64,
                                   .max_sources = 1,
                                   .max_trusted = 0,
                                   .max_waiting = 1,
                                   .wait_ms = 1000};
  // Half-lives of the counts that rank strangers: attempts that ran, and attempts sent.
  static constexpr double kServedHalfLifeMs = 30000;
  static constexpr double kAskedHalfLifeMs = 10000;

  struct Attempt {
    sockaddr_in from{};
    uint32_t conn_id = 0;
    std::vector<uint8_t> m1;
  };

  explicit HandshakeBudget(const Limits& limits = kLan);
  HandshakeBudget(const HandshakeBudget&) = delete;
  HandshakeBudget& operator=(const HandshakeBudget&) = delete;

  // Queues an attempt of source ip (the four address bytes as one value, 0 when relayed) at
  // now_ms (steady milliseconds). False when it is dropped at once: its source used its own
  // budget, or (a stranger) every waiting place holds a source that ranks before it.
  bool enqueue(uint32_t ip, int64_t now_ms, const uint8_t* m1, size_t len, const sockaddr_in& from, uint32_t conn_id);
  // The waiting attempt that may run now, counted against the budget; false when none may.
  // Trusted attempts come first. `out` is overwritten (its buffer is reused).
  bool next(int64_t now_ms, Attempt& out);
  // Attempts that waited too long or were pushed out since the last call.
  uint64_t take_dropped();

  // An attempt that runs at once or not at all, first come, first served (benchmarks use it
  // to fill a source's budget).
  bool allow(uint32_t ip, int64_t now_ms);
  // Marks ip as having completed a handshake; beyond the limit the least recently trusted goes.
  void trust(uint32_t ip, int64_t now_ms);
  bool is_trusted(uint32_t ip) const;

  size_t waiting() const { return lane_.size() + ranked_.size(); }
  size_t sources() const { return sources_.size(); }
  // Room left in the bucket of untrusted sources (whole attempts).
  size_t room(int64_t now_ms);

 private:
  // A count that halves every half-life, kept as log2(count) + t / half-life. At any one time
  // the counts of two sources compare as these levels do, so nothing needs decaying when it
  // is read, and an order by level stays right as time passes.
  class Decaying {
   public:
    void add(int64_t now_ms, double half_life_ms);
    double level() const { return level_; }
    void clear() { level_ = -std::numeric_limits<double>::infinity(); }

   private:
    double level_ = -std::numeric_limits<double>::infinity();
  };

  using Slot = uint16_t;
  static constexpr Slot kNone = 0xffff;

  struct Source {
    uint32_t ip = 0;
    std::vector<int64_t> spends;  // inside the window, oldest first
    Decaying served;
    Decaying asked;
    Slot waiting = kNone;  // its attempt that waits, if any
    // Neighbours in the order sources were heard; a source with an attempt waiting is out of
    // that list (it cannot be forgotten) until the attempt runs or goes.
    Source* older = nullptr;
    Source* newer = nullptr;
  };
  struct Waiting {
    Source* source = nullptr;
    bool trusted = false;
    int64_t since_ms = 0;
    // The rank it stands at: its source's counts when it was queued or last changed.
    double served = 0;
    double asked = 0;
    Slot earlier = kNone;  // neighbours in the order of arrival, which is the order of expiry
    Slot later = kNone;
    Attempt attempt;
  };
  struct Trusted {
    uint32_t ip;
    int64_t last;
  };

  void expire(int64_t now_ms);
  void refill(int64_t now_ms);
  Source& source(uint32_t ip, int64_t now_ms);
  void link_newest(Source& s);
  void unlink(Source& s);
  bool has_room(const Source& s, bool trusted) const;
  void spend(Source& s, bool trusted, int64_t now_ms);
  // True when waiting slot a ranks before b: served less lately, then asked less lately, then
  // waits longer.
  bool before(Slot a, Slot b) const;
  void rank(Slot w);
  void unrank(Slot w);
  // Queues a new attempt of s in a free slot; kNone when there is none.
  Slot take_slot(Source& s, bool trusted, int64_t now_ms, const uint8_t* m1, size_t len, const sockaddr_in& from,
                 uint32_t conn_id);
  void refresh(Slot w, int64_t now_ms, const uint8_t* m1, size_t len, const sockaddr_in& from, uint32_t conn_id);
  // Moves s's waiting stranger to the rank its counts now give it.
  void rerank(Source& s);
  void release(Slot w);
  void run(Slot w, int64_t now_ms, Attempt& out);

  const Limits limits_;
  std::unordered_map<uint32_t, Source, AddressHash> sources_;
  Source* oldest_ = nullptr;  // the order sources were heard, of those with nothing waiting
  Source* newest_ = nullptr;
  double tokens_;          // room of the untrusted sources, in attempts
  int64_t tokens_ms_ = 0;  // when it was last refilled
  std::vector<Trusted> trusted_;

  std::vector<Waiting> slots_;  // one per waiting place: strangers' and the trusted lane's
  std::vector<Slot> free_;
  Slot first_ = kNone;  // the order of arrival
  Slot last_ = kNone;
  std::vector<Slot> lane_;    // trusted attempts, in order of arrival
  std::vector<Slot> ranked_;  // strangers' attempts, best first
  uint64_t dropped_ = 0;
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_HANDSHAKE_BUDGET_H
