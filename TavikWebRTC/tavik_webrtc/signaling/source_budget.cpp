#include "signaling/source_budget.h"

#include <algorithm>

namespace tkrtc_lan {

namespace {

void drop_old(std::deque<int64_t>& times, int64_t now_ms) {
  while (!times.empty() && now_ms - times.front() >= SourceBudget::kWindowMs) times.pop_front();
}

}  // namespace

bool SourceBudget::is_trusted(uint32_t ip) const {
  return std::any_of(trusted_.begin(), trusted_.end(), [ip](const Trusted& t) { return t.ip == ip; });
}

bool SourceBudget::allow(uint32_t ip, int64_t now_ms) {
  drop_old(recent_, now_ms);
  for (Source& s : sources_) drop_old(s.times, now_ms);
  sources_.erase(std::remove_if(sources_.begin(), sources_.end(), [](const Source& s) { return s.times.empty(); }),
                 sources_.end());

  auto it = std::find_if(sources_.begin(), sources_.end(), [ip](const Source& s) { return s.ip == ip; });
  if (it != sources_.end() && it->times.size() >= kPerSource) return false;
  const bool trusted = is_trusted(ip);
  if (!trusted && recent_.size() >= kGlobal) return false;

  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) {
      // Evict the source that has been quiet longest; the first one wins a tie.
      auto victim = std::min_element(sources_.begin(), sources_.end(),
                                     [](const Source& a, const Source& b) { return a.times.back() < b.times.back(); });
      sources_.erase(victim);
    }
    sources_.push_back(Source{ip, {}});
    it = sources_.end() - 1;
  }
  it->times.push_back(now_ms);
  if (!trusted) recent_.push_back(now_ms);
  return true;
}

void SourceBudget::trust(uint32_t ip, int64_t now_ms) {
  for (Trusted& t : trusted_) {
    if (t.ip == ip) {
      t.last = now_ms;
      return;
    }
  }
  if (trusted_.size() >= kMaxTrusted) {
    auto victim = std::min_element(trusted_.begin(), trusted_.end(),
                                   [](const Trusted& a, const Trusted& b) { return a.last < b.last; });
    trusted_.erase(victim);
  }
  trusted_.push_back(Trusted{ip, now_ms});
}

}  // namespace tkrtc_lan
