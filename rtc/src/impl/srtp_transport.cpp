/*
 * Connects a PeerConnection's media hooks to its tracks through one SrtpSession. Attach installs
 * the hooks, which then drive remoteMedia, srtpReady, received and connectionClosed; outgoing
 * packets enter through send. Until srtpReady has stored a session, send returns false and
 * received drops its input. The track list, remote SSRCs and session are shared under mMutex,
 * which is not recursive, so packets are handed to tracks only after it is released and a track
 * may call back in.
 */
#include "srtp_transport.hpp"
#include "peerconnection.hpp"
#include "rtp.hpp"
#include "srtp_session.hpp"
#include "track.hpp"

#include "log.hpp"

#include <algorithm>

namespace rtc::impl {

namespace {

std::mutex gAttachMutex;
// Keyed by address and held weakly, so the table keeps neither the connection nor the transport
// alive.
std::map<const PeerConnection *, std::weak_ptr<SrtpTransport>> gTransports;

std::mutex gDropMutex;
std::function<bool(const binary &)> gDropFilter;

// Tells RTCP from RTP by the second byte, which SRTP and SRTCP leave in the clear, so it works
// before decryption too. Masking the top bit maps RTCP types 192-223 to 64-95: a sender report,
// 200, becomes 72. RTP payload type 96 with the marker bit set stays 96 and counts as RTP.
bool looksLikeRtcp(const binary &d) {
  if (d.size() < 2)
    return false;
  const uint8_t pt = std::to_integer<uint8_t>(d[1]) & 0x7F;
  return pt >= 64 && pt <= 95;
}

} // namespace

// An empty function turns filtering off. The filter runs with gDropMutex held, so it must not call
// this method or send RTP itself.
void SrtpTransport::SetTestDropFilter(std::function<bool(const binary &)> filter) {
  std::lock_guard lock(gDropMutex);
  gDropFilter = std::move(filter);
}

// Later calls for the same connection return the existing transport without installing the hooks
// again.
std::shared_ptr<SrtpTransport> SrtpTransport::Attach(const std::shared_ptr<PeerConnection> &pc) {
  if (!pc)
    throw std::invalid_argument("no peer connection");
  std::shared_ptr<SrtpTransport> transport;
  {
    std::lock_guard lock(gAttachMutex);
    if (auto it = gTransports.find(pc.get()); it != gTransports.end())
      if (auto existing = it->second.lock())
        return existing;
    // Forget entries whose connection is gone (an address may be reused).
    for (auto it = gTransports.begin(); it != gTransports.end();)
      it = it->second.expired() ? gTransports.erase(it) : std::next(it);
    transport = std::make_shared<SrtpTransport>(pc);
    gTransports[pc.get()] = transport;
  }
  // The connection owns the transport through its hooks; the transport only points back weakly.
  pc->onRemoteMedia([transport](const Description::Media &remote, bool hasLocal) {
    transport->remoteMedia(remote, hasLocal);
  });
  pc->onSrtpReady([transport](const DtlsSrtpKeys &keys) { transport->srtpReady(keys); });
  pc->onMedia([transport](binary datagram) { transport->received(std::move(datagram)); });
  pc->onMediaClosed([transport] { transport->connectionClosed(); });
  // Covers a handshake that finished before the hook was installed. If the keys arrive both ways,
  // srtpReady keeps the first session.
  if (auto keys = pc->srtpKeys())
    transport->srtpReady(*keys);
  return transport;
}

SrtpTransport::SrtpTransport(std::weak_ptr<PeerConnection> pc) : mPc(std::move(pc)) {}

SrtpTransport::~SrtpTransport() = default;

bool SrtpTransport::isReady() const {
  std::lock_guard lock(mMutex);
  return mSrtp != nullptr;
}

bool SrtpTransport::remoteHasMid(const std::string &mid) const {
  std::lock_guard lock(mMutex);
  return mRemoteMids.count(mid) > 0;
}

// Throws when the connection is gone or the mid is taken, in both cases before the track is
// touched.
void SrtpTransport::addLocalTrack(const std::shared_ptr<Track> &track) {
  auto pc = mPc.lock();
  if (!pc)
    throw std::logic_error("peer connection is gone");
  const std::string mid = track->mid();
  if (pc->hasLocalMedia(mid))
    throw std::invalid_argument("a track with mid \"" + mid + "\" already exists");
  track->attachTransport(shared_from_this());
  {
    std::lock_guard lock(mMutex);
    mTracks.push_back(track);
  }
  // Snapshot for describing the m-line once the track is closed or destroyed. The callback holds
  // the track weakly, so registering it does not extend the track's life.
  auto fallback = std::make_shared<Description::Media>(track->description());
  pc->addLocalMedia(mid, [weak = std::weak_ptr<Track>(track), fallback]() {
    if (auto t = weak.lock(); t && !t->isClosed())
      return t->description();
    Description::Media removed = *fallback;
    removed.markRemoved();
    return removed;
  });
  // Renegotiation after SRTP is up: open once the remote side carries the mid.
  if (isReady() && remoteHasMid(mid))
    pc->post([track] { track->open(); });
}

// The pointer is only compared, never dereferenced. An unknown track is ignored.
void SrtpTransport::removeTrack(const Track *track) {
  std::string mid;
  {
    std::lock_guard lock(mMutex);
    auto it = std::find_if(mTracks.begin(), mTracks.end(), [&](const auto &w) { return w.lock().get() == track; });
    if (it == mTracks.end())
      return;
    mTracks.erase(it);
    for (auto l = mLearned.begin(); l != mLearned.end();)
      l = l->second.lock().get() == track || l->second.expired() ? mLearned.erase(l) : std::next(l);
  }
  // The m-line stays, marked removed, so later answers give it port 0.
}

// Returns strong references, so the tracks outlive the lock, and prunes expired entries on the
// way. The order of addition is kept, which decides payload type ties in routeRtp. Callers must
// not hold mMutex.
std::vector<std::shared_ptr<Track>> SrtpTransport::liveTracks() {
  std::lock_guard lock(mMutex);
  std::vector<std::shared_ptr<Track>> out;
  for (auto it = mTracks.begin(); it != mTracks.end();) {
    if (auto t = it->lock()) {
      out.push_back(std::move(t));
      ++it;
    } else {
      it = mTracks.erase(it);
    }
  }
  return out;
}

// The connection closed: every track closes with it (its closed callback fires here).
void SrtpTransport::connectionClosed() {
  for (auto &track : liveTracks())
    track->close();
}

// Records the mid before creating a track, because addLocalTrack checks remoteHasMid to decide
// whether to open it.
void SrtpTransport::remoteMedia(const Description::Media &remote, bool hasLocal) {
  const std::string mid = remote.mid();
  {
    std::lock_guard lock(mMutex);
    if (remote.isRemoved()) {
      mRemoteMids.erase(mid);
      mRemoteSsrcs.erase(mid);
    } else {
      mRemoteMids.insert(mid);
      auto ssrcs = remote.getSSRCs();
      // Replaces the set rather than merging, so SSRCs missing from the newer description no
      // longer match.
      mRemoteSsrcs[mid] = std::set<SSRC>(ssrcs.begin(), ssrcs.end());
    }
  }
  if (hasLocal || remote.isRemoved() || (remote.type() != "audio" && remote.type() != "video"))
    return;
  auto pc = mPc.lock();
  if (!pc)
    return;
  // A section the remote side offers and we have nothing for: a remote track, answered with
  // the reciprocal direction. The application sees it through the track callback, right here.
  auto track = std::make_shared<Track>(pc, remote.answerSection());
  addLocalTrack(track);
  pc->triggerTrack(track);
}

void SrtpTransport::srtpReady(const DtlsSrtpKeys &keys) {
  auto profile = SrtpSession::ProfileFromName(keys.profile);
  if (!profile) {
    RTC_LOG(RTC_LOG_ERROR) << "unsupported SRTP profile " << keys.profile;
    return;
  }
  std::shared_ptr<SrtpSession> session;
  try {
    session = std::make_shared<SrtpSession>(*profile, keys.material.data(), keys.material.size(), keys.isClient);
  } catch (const std::exception &e) {
    // mSrtp stays null after a failure, so no media flows in either direction.
    RTC_LOG(RTC_LOG_ERROR) << "SRTP keying failed: " << e.what();
    return;
  }
  {
    std::lock_guard lock(mMutex);
    if (mSrtp)
      return; // one association per connection
    mSrtp = session;
  }
  auto pc = mPc.lock();
  if (!pc)
    return;
  // The posted task holds a strong reference, keeping the track alive until it has run.
  for (auto &track : liveTracks())
    if (remoteHasMid(track->mid()))
      pc->post([track] { track->open(); });
}

bool SrtpTransport::send(const message_ptr &packet) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(mMutex);
    // Copying the pointer keeps the session alive while mMutex is free during encryption.
    srtp = mSrtp;
  }
  auto pc = mPc.lock();
  if (!srtp || !pc || !packet)
    return false;
  const bool rtcp = looksLikeRtcp(*packet);
  if (!rtcp) {
    std::lock_guard lock(gDropMutex);
    if (gDropFilter && gDropFilter(*packet))
      return true; // lost on the way, as far as anyone can tell
  }
  auto wire = rtcp ? srtp->protectRtcp(packet->data(), packet->size())
                   : srtp->protectRtp(packet->data(), packet->size());
  if (!wire)
    return false;
  return pc->sendMedia(wire->data(), wire->size());
}

void SrtpTransport::received(binary datagram) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(mMutex);
    srtp = mSrtp;
  }
  if (!srtp)
    return;
  // Anything that fails authentication, replay or size checks is dropped here.
  const bool rtcp = looksLikeRtcp(datagram);
  // Must come before peerAuthenticated, so that only packets that passed libsrtp's checks count as
  // a sign of the peer.
  if (!(rtcp ? srtp->unprotectRtcp(datagram) : srtp->unprotectRtp(datagram)))
    return;
  if (auto pc = mPc.lock())
    pc->peerAuthenticated(); // evidence for ICE consent
  if (rtcp)
    routeRtcp(make_message(std::move(datagram), Message::Control));
  else
    routeRtp(make_message(std::move(datagram), Message::Binary));
}

// Picks one track: a lone track takes any SSRC; otherwise the announced SSRCs are tried first,
// then learned ones, then the payload type. A packet that matches nothing is dropped.
void SrtpTransport::routeRtp(message_ptr packet) {
  if (!ParseRtp(*packet))
    return;
  const auto *h = reinterpret_cast<const RtpHeader *>(packet->data());
  const SSRC ssrc = h->ssrc();
  const int pt = h->payloadType();
  packet->stream = ssrc;
  auto tracks = liveTracks();
  std::shared_ptr<Track> target;
  if (tracks.size() == 1) {
    target = tracks.front();
  } else {
    std::lock_guard lock(mMutex);
    for (auto &t : tracks) {
      auto it = mRemoteSsrcs.find(t->mid());
      if (it != mRemoteSsrcs.end() && it->second.count(ssrc)) {
        target = t;
        break;
      }
    }
    // If the learned track has been destroyed, lock() gives null and the payload type match below
    // runs again and replaces the entry.
    if (!target)
      if (auto it = mLearned.find(ssrc); it != mLearned.end())
        target = it->second.lock();
    if (!target) {
      // An SSRC neither description announced: match the payload type once, then remember.
      for (auto &t : tracks) {
        // With two receiving tracks that both accept payload type 96, the one added first gets the
        // SSRC.
        if (t->direction() != Description::Direction::SendOnly && t->description().hasPayloadType(pt)) {
          target = t;
          mLearned[ssrc] = t;
          break;
        }
      }
    }
  }
  // Checked again because the earlier ways of choosing a target do not look at direction.
  if (target && target->direction() != Description::Direction::SendOnly)
    target->incoming(std::move(packet));
}

// A track's SSRCs are its local ones, which feedback on our sending refers to, plus the announced
// and learned remote ones. With several tracks, a compound that mentions none of them is dropped;
// a lone track gets every well-formed compound.
void SrtpTransport::routeRtcp(message_ptr packet) {
  auto mentioned = RtcpMentionedSsrcs(packet->data(), packet->size());
  if (mentioned.empty())
    return; // malformed compound
  auto tracks = liveTracks();
  std::vector<std::shared_ptr<Track>> targets;
  if (tracks.size() == 1) {
    targets = tracks;
  } else {
    for (auto &t : tracks) {
      std::set<SSRC> ssrcs = t->localSsrcs();
      {
        std::lock_guard lock(mMutex);
        if (auto it = mRemoteSsrcs.find(t->mid()); it != mRemoteSsrcs.end())
          ssrcs.insert(it->second.begin(), it->second.end());
        for (auto &[s, w] : mLearned)
          if (w.lock() == t)
            ssrcs.insert(s);
      }
      if (std::any_of(mentioned.begin(), mentioned.end(), [&](SSRC s) { return ssrcs.count(s) > 0; }))
        targets.push_back(t);
    }
  }
  // With three targets, two copies are made and the last gets the original, by which time no
  // further copy is needed.
  for (size_t i = 0; i < targets.size(); ++i) {
    // Each track gets its own copy: handlers may edit what they are given.
    auto copy = i + 1 == targets.size() ? packet : make_message(packet->begin(), packet->end(), Message::Control);
    targets[i]->incoming(std::move(copy));
  }
}

} // namespace rtc::impl
