// Which track received media belongs to. BUNDLE carries every track of a connection on one
// transport: an RTP packet is matched by its SSRC to the remote section that announces it,
// then (for an SSRC no description announces) by payload type, once, and remembered; an RTCP
// compound goes whole to every track whose SSRCs, ours or the peer's, it mentions.
//
// Owned by the peer connection, which adds its tracks and tells it about the remote
// description; the DTLS-SRTP transport's authenticated packets come here, and leave through
// the connection's media inbox to the tracks. Thread-safe.
#pragma once

#include "description.hpp"
#include "mediainbox.hpp"
#include "message.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace rtc::impl {

class Track;

class MediaRouter {
public:
  // Remembered SSRC-to-track matches; only admitted SSRCs arrive here, so this bound is a
  // second line of defence.
  static constexpr size_t kMaxLearned = 64;

  void addTrack(const std::shared_ptr<Track> &track);
  // Tracks that are still open for business, in the order they were added.
  std::vector<std::shared_ptr<Track>> tracks();

  // A remote media section (or its removal) from a remote description.
  void remoteSection(const Description::Media &remote);
  bool remoteHasMid(const std::string &mid) const;

  // Hands an authenticated RTP packet or RTCP compound (Message::Control) to its track(s).
  void route(message_ptr packet);

  const MediaInbox &inbox() const { return *mInbox; }
  // Runs `marker` once everything routed before it has reached its track (see MediaInbox).
  void pushMarker(std::function<void()> marker) { mInbox->pushMarker(std::move(marker)); }

private:
  void routeRtp(message_ptr packet);
  void routeRtcp(message_ptr packet);

  const std::shared_ptr<MediaInbox> mInbox = std::make_shared<MediaInbox>();
  mutable std::mutex mMutex; // guards everything below
  std::vector<std::weak_ptr<Track>> mTracks;
  std::map<std::string, std::set<SSRC>> mRemoteSsrcs; // by mid
  std::set<std::string> mRemoteMids;                  // non-removed sections of the remote side
  std::map<SSRC, std::weak_ptr<Track>> mLearned;      // SSRCs matched by payload type
};

} // namespace rtc::impl
