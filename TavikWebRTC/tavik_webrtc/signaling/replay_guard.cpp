#include "signaling/replay_guard.h"

#include <cstring>
#include <limits>
#include <utility>

#include "noise/noise.h"

namespace tkrtc_lan {

bool ReplayGuard::KeyEqual::operator()(const Key& a, const Key& b) const {
  return tkrtc_noise::equal(a.data(), b.data(), a.size());
}

ReplayGuard::ReplayGuard() {
  entries_.reserve(kMaxEntries);
  by_expiry_.reserve(kMaxEntries);
  index_.reserve(kMaxEntries);
}

void ReplayGuard::place(size_t i) { entries_[by_expiry_[i]].heap_at = static_cast<Slot>(i); }

void ReplayGuard::sift_up(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!earlier(i, parent)) break;
    std::swap(by_expiry_[i], by_expiry_[parent]);
    place(i);
    i = parent;
  }
  place(i);
}

void ReplayGuard::sift_down(size_t i) {
  const size_t n = by_expiry_.size();
  for (;;) {
    size_t least = i;
    for (size_t child : {2 * i + 1, 2 * i + 2})
      if (child < n && earlier(child, least)) least = child;
    if (least == i) break;
    std::swap(by_expiry_[i], by_expiry_[least]);
    place(i);
    i = least;
  }
  place(i);
}

void ReplayGuard::remove(Slot s) {
  Entry& x = entries_[s];
  // Out of the order of insertion.
  (x.older != kNone ? entries_[x.older].newer : oldest_) = x.newer;
  (x.newer != kNone ? entries_[x.newer].older : newest_) = x.older;
  // Out of the heap: the last element takes its place and moves whichever way it must.
  const size_t at = x.heap_at;
  by_expiry_[at] = by_expiry_.back();
  by_expiry_.pop_back();
  if (at < by_expiry_.size()) {
    if (at > 0 && earlier(at, (at - 1) / 2))
      sift_up(at);
    else
      sift_down(at);
  }
  // Out of the table.
  const auto it = index_.find(x.e);
  if (it != index_.end() && --it->second == 0) index_.erase(it);
  free_.push_back(s);
  --size_;
}

void ReplayGuard::expire(int64_t now_ms) {
  while (!by_expiry_.empty() && entries_[by_expiry_.front()].expiry_ms < now_ms) remove(by_expiry_.front());
}

bool ReplayGuard::seen(const uint8_t e[tkrtc_signaling::kKeyLen], int64_t now_ms) {
  expire(now_ms);
  Key k;
  std::memcpy(k.data(), e, k.size());
  return index_.find(k) != index_.end();
}

void ReplayGuard::remember(const uint8_t e[tkrtc_signaling::kKeyLen], int64_t ts_ms, int64_t now_ms) {
  expire(now_ms);
  if (size_ >= kMaxEntries) remove(oldest_);
  Slot s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
  } else {
    s = static_cast<Slot>(entries_.size());
    entries_.emplace_back();
  }
  Entry& x = entries_[s];
  std::memcpy(x.e.data(), e, x.e.size());
  // The timestamp comes from the peer; saturate rather than overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  x.expiry_ms = ts_ms > kMax - kProtectMs ? kMax : ts_ms + kProtectMs;
  x.older = newest_;
  x.newer = kNone;
  (newest_ != kNone ? entries_[newest_].newer : oldest_) = s;
  newest_ = s;
  by_expiry_.push_back(s);
  sift_up(by_expiry_.size() - 1);
  ++index_[x.e];
  ++size_;
}

}  // namespace tkrtc_lan
