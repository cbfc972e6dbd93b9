// The media side of one peer connection: keys an SrtpSession when DTLS-SRTP completes,
// protects what tracks send, unprotects what arrives and routes it to tracks (BUNDLE: by SSRC
// from both descriptions, then by payload type; RTCP compounds whole to every track they
// mention), creates remote tracks for remote m-lines we have no entry for, and opens tracks
// once SRTP is up.
//
// Attach() installs the connection's media hooks; the connection then owns this object
// through them, and tracks reach it through a weak reference.
#pragma once

#include "common.hpp"
#include "description.hpp"
#include "message.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace rtc::impl {

class PeerConnection;
class SrtpSession;
class Track;
struct DtlsSrtpKeys;

class SrtpTransport : public std::enable_shared_from_this<SrtpTransport> {
public:
  // The transport of `pc`, created and hooked on first use. Call once when the connection is
  // created, so remote media can be received before any local track exists.
  static std::shared_ptr<SrtpTransport> Attach(const std::shared_ptr<PeerConnection> &pc);

  explicit SrtpTransport(std::weak_ptr<PeerConnection> pc);
  ~SrtpTransport();

  // A local track (rtcAddTrackEx): registers its m-line with the connection.
  void addLocalTrack(const std::shared_ptr<Track> &track);
  void removeTrack(const Track *track);

  // Protects and sends one RTP packet or RTCP compound. False when SRTP is not up or libsrtp
  // refused the packet.
  bool send(const message_ptr &packet);
  bool isReady() const;
  // Whether the remote description has a non-removed section with this mid.
  bool remoteHasMid(const std::string &mid) const;

  // Test hook: when set, every plain RTP packet about to be protected is shown to the filter
  // and dropped (as if lost on the wire) when it returns true. Process-wide; tests only.
  static void SetTestDropFilter(std::function<bool(const binary &packet)> filter);

private:
  void remoteMedia(const Description::Media &remote, bool hasLocal);
  void srtpReady(const DtlsSrtpKeys &keys);
  void received(binary datagram);
  void connectionClosed();
  std::vector<std::shared_ptr<Track>> liveTracks();
  void routeRtp(message_ptr packet);
  void routeRtcp(message_ptr packet);

  const std::weak_ptr<PeerConnection> mPc;
  mutable std::mutex mMutex; // guards everything below
  std::vector<std::weak_ptr<Track>> mTracks;
  std::map<std::string, std::set<SSRC>> mRemoteSsrcs; // by mid
  std::set<std::string> mRemoteMids;                  // non-removed sections of the remote side
  std::map<SSRC, std::weak_ptr<Track>> mLearned;      // SSRCs matched by payload type
  std::shared_ptr<SrtpSession> mSrtp;
};

} // namespace rtc::impl
