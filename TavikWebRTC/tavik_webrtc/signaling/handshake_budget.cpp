/*
 * Rations handshake attempts by source and in total. enqueue records that a source asked, then
 * refuses the attempt, refreshes the source's waiting copy or gives it a slot; next picks a
 * waiting attempt, charges it through run and frees the slot. A used slot stands in the arrival
 * list and in either lane_ or ranked_, while its source is out of the list of sources that may be
 * forgotten; take_slot and release keep these in step. Callers pass times that do not go back, as
 * the lists are ordered by them, and must not overlap calls, since no lock is taken here.
 */
#include "signaling/handshake_budget.h"

#include <algorithm>
#include <cmath>

namespace tkrtc_lan {

namespace {

// Relies on `times` being oldest first, so it stops at the first one still inside. The window's
// end is exclusive: with 10000 ms, an attempt at 0 counts at 9999 and is gone at 10000.
void drop_old(std::vector<int64_t>& times, int64_t now_ms, int64_t window_ms) {
  size_t n = 0;
  while (n < times.size() && now_ms - times[n] >= window_ms) ++n;
  times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

void HandshakeBudget::Decaying::add(int64_t now_ms, double half_life_ms) {
  // log2(2^level + 2^(now / half-life)), computed from the larger term.
  const double x = static_cast<double>(now_ms) / half_life_ms;
  if (std::isinf(level_)) {
    level_ = x;
    return;
  }
  const double hi = std::max(level_, x);
  const double lo = std::min(level_, x);
  // Using only the difference keeps 2^(now / half-life) from overflowing as the clock grows.
  // Events at 0 and one half-life later give 1 + log2(1.5), about 1.585; less the 1 for the time
  // passed, that is log2 of a count of 1.5.
  level_ = hi + std::log2(1.0 + std::exp2(lo - hi));
}

HandshakeBudget::HandshakeBudget(const Limits& limits)
    : limits_(limits), tokens_(static_cast<double>(limits.total)), slots_(limits.max_waiting + limits.max_trusted) {
  sources_.reserve(limits.max_sources + slots_.size());
  // Pushed in descending order so that slot 0 is handed out first. Slot numbers must stay below
  // kNone.
  for (size_t i = slots_.size(); i > 0; --i) free_.push_back(static_cast<Slot>(i - 1));
  lane_.reserve(limits.max_trusted);
  ranked_.reserve(limits.max_waiting);
}

bool HandshakeBudget::is_trusted(uint32_t ip) const {
  return std::any_of(trusted_.begin(), trusted_.end(), [ip](const Trusted& t) { return t.ip == ip; });
}

void HandshakeBudget::trust(uint32_t ip, int64_t now_ms) {
  // Without this, a limit of 0 would reach the eviction below with an empty list and erase its
  // end.
  if (limits_.max_trusted == 0) return;
  for (Trusted& t : trusted_) {
    if (t.ip == ip) {
      t.last = now_ms;
      return;
    }
  }
  if (trusted_.size() >= limits_.max_trusted) {
    trusted_.erase(std::min_element(trusted_.begin(), trusted_.end(),
                                    [](const Trusted& a, const Trusted& b) { return a.last < b.last; }));
  }
  trusted_.push_back(Trusted{ip, now_ms});
}

void HandshakeBudget::link_newest(Source& s) {
  s.older = newest_;
  s.newer = nullptr;
  (newest_ != nullptr ? newest_->newer : oldest_) = &s;
  newest_ = &s;
}

// Only for a source that is in the list: on one already out, both neighbours are null and the two
// ends of the list would be cleared.
void HandshakeBudget::unlink(Source& s) {
  (s.older != nullptr ? s.older->newer : oldest_) = s.newer;
  (s.newer != nullptr ? s.newer->older : newest_) = s.older;
  s.older = s.newer = nullptr;
}

HandshakeBudget::Source& HandshakeBudget::source(uint32_t ip, int64_t now_ms) {
  auto it = sources_.find(ip);
  if (it == sources_.end()) {
    // When every known source has an attempt waiting, oldest_ is null and the table grows past
    // max_sources instead.
    if (sources_.size() >= limits_.max_sources && oldest_ != nullptr) {
      // Forget the source heard from longest ago that has no attempt waiting; its node
      // serves the new one.
      Source& victim = *oldest_;
      unlink(victim);
      auto node = sources_.extract(victim.ip);
      node.key() = ip;
      Source& s = node.mapped();
      s.spends.clear();
      s.served.clear();
      s.asked.clear();
      s.waiting = kNone;
      it = sources_.insert(std::move(node)).position;
    } else {
      it = sources_.try_emplace(ip).first;
    }
    it->second.ip = ip;
    // A waiting source skips both links: it is out of the list until release puts it back.
    link_newest(it->second);
  } else if (it->second.waiting == kNone) {
    unlink(it->second);
    link_newest(it->second);
  }
  Source& s = it->second;
  drop_old(s.spends, now_ms, limits_.window_ms);
  return s;
}

// Expects spends already pruned and the bucket already refilled for the current time.
bool HandshakeBudget::has_room(const Source& s, bool trusted) const {
  if (s.spends.size() >= limits_.per_source) return false;
  return trusted || tokens_ >= 1.0;
}

void HandshakeBudget::refill(int64_t now_ms) {
  if (now_ms > tokens_ms_) {
    const double per_ms = static_cast<double>(limits_.total) / static_cast<double>(limits_.window_ms);
    // kLan gains 32 / 10000 = 0.0032 attempts per ms, so one attempt comes back every 312.5 ms.
    // Fractions are kept between calls, and the cap stops a long quiet spell from saving up more
    // than one full bucket.
    tokens_ = std::min(static_cast<double>(limits_.total), tokens_ + per_ms * static_cast<double>(now_ms - tokens_ms_));
    tokens_ms_ = now_ms;
  }
}

size_t HandshakeBudget::room(int64_t now_ms) {
  refill(now_ms);
  return static_cast<size_t>(tokens_);
}

void HandshakeBudget::spend(Source& s, bool trusted, int64_t now_ms) {
  s.spends.push_back(now_ms);
  s.served.add(now_ms, kServedHalfLifeMs);
  if (!trusted) tokens_ -= 1.0;
}

// A source never served has level minus infinity and so ranks ahead of any served one. The slot
// number settles full ties, which makes the order strict and lets unrank find exactly the slot it
// looks for.
bool HandshakeBudget::before(Slot a, Slot b) const {
  const Waiting& x = slots_[a];
  const Waiting& y = slots_[b];
  if (x.served != y.served) return x.served < y.served;
  if (x.asked != y.asked) return x.asked < y.asked;
  if (x.since_ms != y.since_ms) return x.since_ms < y.since_ms;
  return a < b;
}

void HandshakeBudget::rank(Slot w) {
  const auto at = std::lower_bound(ranked_.begin(), ranked_.end(), w, [this](Slot a, Slot b) { return before(a, b); });
  ranked_.insert(at, w);
}

// Searches by the values stored in the slot, so it must run before served, asked or since_ms
// change; afterwards the search could miss the slot and leave it in the queue.
void HandshakeBudget::unrank(Slot w) {
  const auto at = std::lower_bound(ranked_.begin(), ranked_.end(), w, [this](Slot a, Slot b) { return before(a, b); });
  if (at != ranked_.end() && *at == w) ranked_.erase(at);
}

// The slot holds copies of its source's levels, so that ranked_ stays sorted when those move.
// Whoever changes the levels of a source that may be waiting has to bring the copies up to date.
void HandshakeBudget::rerank(Source& s) {
  if (s.waiting == kNone || slots_[s.waiting].trusted) return;
  Waiting& w = slots_[s.waiting];
  if (w.served == s.served.level() && w.asked == s.asked.level()) return;
  unrank(s.waiting);
  w.served = s.served.level();
  w.asked = s.asked.level();
  rank(s.waiting);
}

// The slot must be out of the arrival list when this is called, as its old neighbours are
// overwritten.
void HandshakeBudget::refresh(Slot w, int64_t now_ms, const uint8_t* m1, size_t len, const sockaddr_in& from,
                              uint32_t conn_id) {
  Waiting& x = slots_[w];
  x.since_ms = now_ms;
  x.attempt.from = from;
  x.attempt.conn_id = conn_id;
  x.attempt.m1.assign(m1, m1 + len);
  // Last in the order of arrival.
  x.earlier = last_;
  x.later = kNone;
  (last_ != kNone ? slots_[last_].later : first_) = w;
  last_ = w;
}

HandshakeBudget::Slot HandshakeBudget::take_slot(Source& s, bool trusted, int64_t now_ms, const uint8_t* m1, size_t len,
                                                 const sockaddr_in& from, uint32_t conn_id) {
  // Nothing has been changed yet, so the caller can simply report a refusal.
  if (free_.empty()) return kNone;
  const Slot w = free_.back();
  free_.pop_back();
  Waiting& x = slots_[w];
  x.source = &s;
  x.trusted = trusted;
  x.served = s.served.level();
  x.asked = s.asked.level();
  refresh(w, now_ms, m1, len, from, conn_id);
  if (trusted)
    lane_.push_back(w);
  else
    rank(w);
  s.waiting = w;
  // Out of the list, the source cannot be forgotten while the slot points to it.
  unlink(s);
  return w;
}

void HandshakeBudget::release(Slot w) {
  Waiting& x = slots_[w];
  (x.earlier != kNone ? slots_[x.earlier].later : first_) = x.later;
  (x.later != kNone ? slots_[x.later].earlier : last_) = x.earlier;
  if (x.trusted)
    lane_.erase(std::find(lane_.begin(), lane_.end(), w));
  else
    unrank(w);
  x.source->waiting = kNone;
  // The source goes back as the newest, however long its attempt waited.
  link_newest(*x.source);
  x.source = nullptr;
  free_.push_back(w);
}

void HandshakeBudget::expire(int64_t now_ms) {
  refill(now_ms);
  // The arrival list is in order of since_ms, so the first attempt still within its time ends the
  // search. With wait_ms 1000, one queued at 5000 goes at 6000.
  while (first_ != kNone && now_ms - slots_[first_].since_ms >= limits_.wait_ms) {
    release(first_);
    ++dropped_;
  }
}

bool HandshakeBudget::enqueue(uint32_t ip, int64_t now_ms, const uint8_t* m1, size_t len, const sockaddr_in& from,
                              uint32_t conn_id) {
  expire(now_ms);
  Source& s = source(ip, now_ms);
  // Counted before any refusal, so a source that keeps sending while over its budget still falls
  // in rank.
  s.asked.add(now_ms, kAskedHalfLifeMs);
  if (s.spends.size() >= limits_.per_source) {
    rerank(s);
    return false;
  }
  if (s.waiting != kNone) {
    // The newest copy replaces the waiting one (a resend, or the source's next dial).
    const Slot w = s.waiting;
    Waiting& x = slots_[w];
    // Leaves the ranking before refresh changes since_ms, and rejoins once all its values are new.
    // The wait starts afresh, and the slot stays in the lane or among the strangers as it was
    // first queued.
    if (!x.trusted) unrank(w);
    (x.earlier != kNone ? slots_[x.earlier].later : first_) = x.later;
    (x.later != kNone ? slots_[x.later].earlier : last_) = x.earlier;
    refresh(w, now_ms, m1, len, from, conn_id);
    x.served = s.served.level();
    x.asked = s.asked.level();
    if (!x.trusted) rank(w);
    return true;
  }
  if (is_trusted(ip)) return take_slot(s, true, now_ms, m1, len, from, conn_id) != kNone;

  if (ranked_.size() >= limits_.max_waiting) {
    // Full: the newcomer takes the place of the worst waiting one only if it ranks before it.
    // Its place would rank after every waiting one with the same counts (it waits least).
    const Slot worst = ranked_.back();
    const Waiting& y = slots_[worst];
    const double served = s.served.level(), asked = s.asked.level();
    // With served equal, a newcomer that asked once just now beats one that asked twice just now,
    // as its level is lower by 1. Equal counts leave the waiting one in place.
    const bool better = served != y.served ? served < y.served : asked < y.asked;
    if (!better) return false;
    release(worst);
    ++dropped_;
  }
  return take_slot(s, false, now_ms, m1, len, from, conn_id) != kNone;
}

void HandshakeBudget::run(Slot w, int64_t now_ms, Attempt& out) {
  Waiting& x = slots_[w];
  // Charged before release, which clears the slot's source pointer.
  spend(*x.source, x.trusted, now_ms);
  out.from = x.attempt.from;
  out.conn_id = x.attempt.conn_id;
  out.m1.assign(x.attempt.m1.begin(), x.attempt.m1.end());
  release(w);
}

bool HandshakeBudget::next(int64_t now_ms, Attempt& out) {
  if (waiting() == 0) return false;
  expire(now_ms);
  // The trusted lane first: each had room of its own when it queued and takes none of the
  // strangers' total.
  while (!lane_.empty()) {
    const Slot w = lane_.front();
    Source& s = *slots_[w].source;
    drop_old(s.spends, now_ms, limits_.window_ms);
    if (has_room(s, true)) {
      run(w, now_ms, out);
      return true;
    }
    // The source's budget was used up after it queued, by allow; the attempt is dropped so that it
    // does not hold up the lane.
    release(w);
    ++dropped_;
  }
  if (tokens_ < 1.0) return false;
  for (const Slot w : ranked_) {
    Source& s = *slots_[w].source;
    // A source over its own budget is passed over but keeps its place; it may run once its old
    // attempts leave the window, if its wait has not ended.
    drop_old(s.spends, now_ms, limits_.window_ms);
    if (has_room(s, false)) {
      // run takes the slot out of ranked_, which invalidates this loop's iterator, so the return
      // must follow.
      run(w, now_ms, out);
      return true;
    }
  }
  return false;
}

// Attempts that enqueue refused on arrival are not in this count; its false result reports those.
uint64_t HandshakeBudget::take_dropped() {
  const uint64_t n = dropped_;
  dropped_ = 0;
  return n;
}

bool HandshakeBudget::allow(uint32_t ip, int64_t now_ms) {
  expire(now_ms);
  Source& s = source(ip, now_ms);
  s.asked.add(now_ms, kAskedHalfLifeMs);
  const bool trusted = is_trusted(ip);
  const bool ok = has_room(s, trusted);
  if (ok) spend(s, trusted, now_ms);
  // The source may have another attempt waiting, whose rank has to follow the counts just changed.
  rerank(s);
  return ok;
}

}  // namespace tkrtc_lan
