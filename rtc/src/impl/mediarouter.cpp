/*
 * Sorts received packets onto tracks and pushes them into the inbox. Both the RTP and the RTCP
 * path start from a fresh snapshot of the live tracks, then consult the SSRC tables filled by
 * remoteSection() and by earlier payload type matches. The mutex guards those tables and is not
 * recursive, so tracks() has to be called before it is taken; it is released again before a packet
 * is pushed.
 */
#include "mediarouter.hpp"

#include "rtp.hpp"
#include "track.hpp"

#include <algorithm>

namespace rtc::impl {

void MediaRouter::addTrack(const std::shared_ptr<Track> &track) {
  std::lock_guard lock(mMutex);
  mTracks.push_back(track);
}

std::vector<std::shared_ptr<Track>> MediaRouter::tracks() {
  std::lock_guard lock(mMutex);
  std::vector<std::shared_ptr<Track>> out;
  for (auto it = mTracks.begin(); it != mTracks.end();) {
    auto t = it->lock();
    if (!t || t->isClosed()) {
      it = mTracks.erase(it);
      continue;
    }
    out.push_back(std::move(t));
    ++it;
  }
  // Dropping matches to closed tracks frees room under kMaxLearned and lets such an SSRC be
  // matched afresh.
  for (auto it = mLearned.begin(); it != mLearned.end();) {
    auto t = it->second.lock();
    it = !t || t->isClosed() ? mLearned.erase(it) : std::next(it);
  }
  return out;
}

void MediaRouter::remoteSection(const Description::Media &remote) {
  const std::string mid = remote.mid();
  std::lock_guard lock(mMutex);
  if (remote.isRemoved()) {
    mRemoteMids.erase(mid);
    mRemoteSsrcs.erase(mid);
    return;
  }
  mRemoteMids.insert(mid);
  auto ssrcs = remote.getSSRCs();
  // Replaces the whole set, so an SSRC missing from a newer description no longer matches here.
  mRemoteSsrcs[mid] = std::set<SSRC>(ssrcs.begin(), ssrcs.end());
}

bool MediaRouter::remoteHasMid(const std::string &mid) const {
  std::lock_guard lock(mMutex);
  return mRemoteMids.count(mid) > 0;
}

void MediaRouter::route(message_ptr packet) {
  if (!packet)
    return;
  if (packet->type == Message::Control)
    routeRtcp(std::move(packet));
  else
    routeRtp(std::move(packet));
}

void MediaRouter::routeRtp(message_ptr packet) {
  if (!ParseRtp(*packet))
    return;
  const auto *h = reinterpret_cast<const RtpHeader *>(packet->data());
  const SSRC ssrc = h->ssrc();
  const int pt = h->payloadType();
  packet->stream = ssrc;
  auto live = tracks();
  std::shared_ptr<Track> target;
  // A lone live track takes the packet whatever its SSRC or payload type; only the direction check
  // at the end still applies.
  if (live.size() == 1) {
    target = live.front();
  } else {
    std::lock_guard lock(mMutex);
    for (auto &t : live) {
      auto it = mRemoteSsrcs.find(t->mid());
      if (it != mRemoteSsrcs.end() && it->second.count(ssrc)) {
        target = t;
        break;
      }
    }
    if (!target)
      if (auto it = mLearned.find(ssrc); it != mLearned.end())
        target = it->second.lock();
    if (!target) {
      // An SSRC neither description announced: match the payload type once, then remember.
      for (auto &t : live) {
        if (t->direction() != Description::Direction::SendOnly && t->description().hasPayloadType(pt)) {
          target = t;
          // Once the table is full, a new SSRC still reaches its track, but the payload type
          // search repeats for each of its packets.
          if (mLearned.size() < kMaxLearned)
            mLearned[ssrc] = t;
          break;
        }
      }
    }
  }
  if (target && target->direction() != Description::Direction::SendOnly)
    mInbox->push(std::move(target), std::move(packet));
}

void MediaRouter::routeRtcp(message_ptr packet) {
  auto mentioned = RtcpMentionedSsrcs(packet->data(), packet->size());
  if (mentioned.empty())
    return; // malformed compound
  auto live = tracks();
  std::vector<std::shared_ptr<Track>> targets;
  if (live.size() == 1) {
    targets = live;
  } else {
    for (auto &t : live) {
      std::set<SSRC> ssrcs = t->localSsrcs();
      {
        std::lock_guard lock(mMutex);
        if (auto it = mRemoteSsrcs.find(t->mid()); it != mRemoteSsrcs.end())
          ssrcs.insert(it->second.begin(), it->second.end());
        // An expired entry locks to null and so never equals t, which is a live track.
        for (auto &[s, w] : mLearned)
          if (w.lock() == t)
            ssrcs.insert(s);
      }
      if (std::any_of(mentioned.begin(), mentioned.end(), [&](SSRC s) { return ssrcs.count(s) > 0; }))
        targets.push_back(t);
    }
  }
  // The last target receives the original packet, so three targets cost two copies and a single
  // one costs none.
  for (size_t i = 0; i < targets.size(); ++i) {
    // Each track gets its own copy: handlers may edit what they are given.
    auto copy = i + 1 == targets.size() ? packet : make_message(packet->begin(), packet->end(), Message::Control);
    mInbox->push(std::move(targets[i]), std::move(copy));
  }
}

} // namespace rtc::impl
