/*
 * Answers admission queries from two sets that never overlap: update() takes newly announced SSRCs
 * out of the bounded set, and admitted() adds only unannounced ones.
 */
#include "ssrcadmission.hpp"

namespace rtc::impl {

void SsrcAdmission::update(const std::set<SSRC> &announced, const std::set<int> &openPayloadTypes) {
  std::lock_guard lock(mMutex);
  mAnnounced = std::unordered_set<SSRC>(announced.begin(), announced.end());
  mOpenPayloadTypes = openPayloadTypes;
  // An SSRC the peer announces now no longer needs one of the bounded places.
  for (auto it = mUnannounced.begin(); it != mUnannounced.end();)
    it = mAnnounced.count(*it) ? mUnannounced.erase(it) : std::next(it);
}

bool SsrcAdmission::mayAdmit(SSRC ssrc, bool rtcp, int pt) const {
  std::lock_guard lock(mMutex);
  // Known sources pass before the limit is checked, so a full set still lets its own 16 members
  // through.
  if (mAnnounced.count(ssrc) || mUnannounced.count(ssrc))
    return true;
  if (mUnannounced.size() >= kMaxUnannounced)
    return false;
  return rtcp || mOpenPayloadTypes.count(pt) > 0;
}

void SsrcAdmission::admitted(SSRC ssrc) {
  std::lock_guard lock(mMutex);
  // The lock is released after mayAdmit(), so with 15 places taken two candidates can pass there,
  // but only one is inserted here.
  if (!mAnnounced.count(ssrc) && mUnannounced.size() < kMaxUnannounced)
    mUnannounced.insert(ssrc);
}

bool SsrcAdmission::isAdmitted(SSRC ssrc) const {
  std::lock_guard lock(mMutex);
  return mAnnounced.count(ssrc) || mUnannounced.count(ssrc);
}

size_t SsrcAdmission::unannouncedCount() const {
  std::lock_guard lock(mMutex);
  return mUnannounced.size();
}

} // namespace rtc::impl
