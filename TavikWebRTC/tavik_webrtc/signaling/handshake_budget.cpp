#include "signaling/handshake_budget.h"

#include <algorithm>
#include <cmath>

namespace tkrtc_lan {

namespace {

constexpr double kServedHalfLifeMs = 30000;
constexpr double kAskedHalfLifeMs = 10000;

void drop_old(std::deque<int64_t>& times, int64_t now_ms, int64_t window_ms) {
  while (!times.empty() && now_ms - times.front() >= window_ms) times.pop_front();
}

void decay(double& value, int64_t elapsed_ms, double half_life_ms) {
  if (elapsed_ms > 0 && value != 0) value *= std::exp2(-static_cast<double>(elapsed_ms) / half_life_ms);
}

}  // namespace

bool HandshakeBudget::is_trusted(uint32_t ip) const {
  return std::any_of(trusted_.begin(), trusted_.end(), [ip](const Trusted& t) { return t.ip == ip; });
}

void HandshakeBudget::trust(uint32_t ip, int64_t now_ms) {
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

HandshakeBudget::Source* HandshakeBudget::find(uint32_t ip) {
  for (Source& s : sources_)
    if (s.ip == ip) return &s;
  return nullptr;
}

HandshakeBudget::Source& HandshakeBudget::source(uint32_t ip, int64_t now_ms) {
  Source* s = find(ip);
  if (s == nullptr) {
    if (sources_.size() >= limits_.max_sources) {
      // Forget the source heard from longest ago that has no attempt waiting.
      auto victim = sources_.end();
      for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        const uint32_t vip = it->ip;
        const bool waits =
            std::any_of(waiting_.begin(), waiting_.end(), [vip](const Waiting& w) { return w.ip == vip; });
        if (!waits && (victim == sources_.end() || it->stamp_ms < victim->stamp_ms)) victim = it;
      }
      if (victim == sources_.end()) victim = sources_.begin();
      sources_.erase(victim);
    }
    sources_.push_back(Source{});
    s = &sources_.back();
    s->ip = ip;
    s->stamp_ms = now_ms;
  }
  decay(s->served, now_ms - s->stamp_ms, kServedHalfLifeMs);
  decay(s->asked, now_ms - s->stamp_ms, kAskedHalfLifeMs);
  s->stamp_ms = std::max(s->stamp_ms, now_ms);
  drop_old(s->spends, now_ms, limits_.window_ms);
  return *s;
}

bool HandshakeBudget::has_room(const Source& s, bool trusted) const {
  if (s.spends.size() >= limits_.per_source) return false;
  return trusted || tokens_ >= 1.0;
}

void HandshakeBudget::refill(int64_t now_ms) {
  if (now_ms > tokens_ms_) {
    const double per_ms = static_cast<double>(limits_.total) / static_cast<double>(limits_.window_ms);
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
  s.served += 1;
  if (!trusted) tokens_ -= 1.0;
}

void HandshakeBudget::expire(int64_t now_ms) {
  refill(now_ms);
  const auto old = std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&](const Waiting& w) { return now_ms - w.since_ms >= limits_.wait_ms; });
  dropped_ += static_cast<uint64_t>(waiting_.end() - old);
  waiting_.erase(old, waiting_.end());
}

bool HandshakeBudget::before(const Waiting& a, const Waiting& b) {
  const Source* sa = find(a.ip);
  const Source* sb = find(b.ip);
  const double served_a = sa ? sa->served : 0, served_b = sb ? sb->served : 0;
  if (served_a != served_b) return served_a < served_b;
  const double asked_a = sa ? sa->asked : 0, asked_b = sb ? sb->asked : 0;
  if (asked_a != asked_b) return asked_a < asked_b;
  return a.since_ms < b.since_ms;
}

bool HandshakeBudget::enqueue(uint32_t ip, int64_t now_ms, const uint8_t* m1, size_t len, const sockaddr_in& from,
                              uint32_t conn_id) {
  expire(now_ms);
  Source& s = source(ip, now_ms);
  s.asked += 1;
  if (s.spends.size() >= limits_.per_source) return false;

  Waiting w;
  w.ip = ip;
  w.since_ms = now_ms;
  w.attempt.from = from;
  w.attempt.conn_id = conn_id;
  w.attempt.m1.assign(m1, m1 + len);
  for (Waiting& old : waiting_) {
    if (old.ip == ip) {
      // The newest copy replaces the waiting one (a resend, or the source's next dial).
      old = std::move(w);
      return true;
    }
  }
  if (waiting_.size() >= limits_.max_waiting) {
    auto worst = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      if (before(*worst, *it)) worst = it;
    if (!before(w, *worst)) return false;
    waiting_.erase(worst);
    ++dropped_;
  }
  waiting_.push_back(std::move(w));
  return true;
}

bool HandshakeBudget::next(int64_t now_ms, Attempt& out) {
  if (waiting_.empty()) return false;
  expire(now_ms);
  auto best = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    Source& s = source(it->ip, now_ms);
    if (!has_room(s, is_trusted(it->ip))) continue;
    if (best == waiting_.end() || before(*it, *best)) best = it;
  }
  if (best == waiting_.end()) return false;
  const bool trusted = is_trusted(best->ip);
  spend(source(best->ip, now_ms), trusted, now_ms);
  out = std::move(best->attempt);
  waiting_.erase(best);
  return true;
}

uint64_t HandshakeBudget::take_dropped() {
  const uint64_t n = dropped_;
  dropped_ = 0;
  return n;
}

bool HandshakeBudget::allow(uint32_t ip, int64_t now_ms) {
  expire(now_ms);
  Source& s = source(ip, now_ms);
  s.asked += 1;
  const bool trusted = is_trusted(ip);
  if (!has_room(s, trusted)) return false;
  spend(s, trusted, now_ms);
  return true;
}

}  // namespace tkrtc_lan
