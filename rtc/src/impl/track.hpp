// A media track inside a peer connection: one m= section, its media-handler chain, and the
// send and receive paths between the application and the connection's DTLS-SRTP transport.
//
// Send path (caller's thread, synchronous): chain outgoing -> DTLS-SRTP -> ICE, the packets of
// one call as one batch.
// Receive path: DTLS-SRTP -> media router (network thread) -> the connection's media inbox ->
// chain incoming -> frame/message callbacks (a pool worker, one batch at a time).
// Callbacks run without any track lock held, so they may call back into the track (or delete
// it through the flat API).
#pragma once

#include "channel.hpp"
#include "description.hpp"
#include "frameinfo.hpp"
#include "mediahandler.hpp"
#include "message.hpp"
#include "rtppacketizationconfig.hpp"
#include "unlockedcall.hpp"

#include <atomic>
#include <bitset>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace rtc::impl {

class DtlsSrtpTransport;
class PeerConnection;

class Track final : public Channel, public std::enable_shared_from_this<Track> {
public:
  static constexpr size_t MaxQueuedMessages = 1024;

  Track(std::weak_ptr<PeerConnection> pc, Description::Media description);
  ~Track() override;

  std::string mid() const;
  Description::Direction direction() const;
  Description::Media description() const;
  // Same mid only (std::invalid_argument otherwise); re-runs the handlers' media().
  void setDescription(Description::Media description);

  // ---- Channel ---------------------------------------------------------------------------
  void onOpen(std::function<void()> cb) override;
  void onClosed(std::function<void()> cb) override;
  void onError(std::function<void(std::string)> cb) override;
  // Decrypted RTP and whole RTCP compounds that carry no frame (always binary).
  void onMessage(std::function<void(message_variant)> cb) override;
  // Strings are sent as their bytes. Throws std::runtime_error when closed or not open;
  // returns normally (dropping the data) when the track's direction forbids sending.
  void send(const message_variant &data) override;
  bool isOpen() const override;
  void close() override;
  void resetCallbacks() override;
  void waitCallbacks() override;

  bool isClosed() const { return mClosed; }

  // The outcome of an offer/answer for this track's section (Description::Media::agreement):
  // from then on only RTP of the agreed payload types is received, and when the two ends share
  // no codec the track is refused: it does not open, and sending on it fails. nullopt (nothing
  // could be told) lets everything through, as before any agreement.
  void setAgreement(const std::optional<Description::Media::Agreement> &agreement);
  bool isRefused() const { return mRefused; }
  // Returns false when the data was dropped because of the direction.
  bool sendMessage(message_ptr message);
  void onFrame(std::function<void(binary data, FrameInfo info)> cb);

  bool requestKeyframe(SSRC ssrc, bool retransmit);
  bool requestBitrate(unsigned int bitrate);

  void setMediaHandler(std::shared_ptr<MediaHandler> handler);
  void chainMediaHandler(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> getMediaHandler() const;

  // The RTP sender state shared by the flat packetizer setters, the SR reporter and
  // rtcSetTrackRtpTimestamp; null until a packetizer is set through the flat API.
  void setRtpConfig(std::shared_ptr<RtpPacketizationConfig> config);
  std::shared_ptr<RtpPacketizationConfig> rtpConfig() const;

  size_t maxMessageSize() const;

  // ---- Used by the peer connection -------------------------------------------------------
  // The connection's DTLS-SRTP transport, once it is up; true the first time.
  bool attachTransport(const std::shared_ptr<DtlsSrtpTransport> &transport);
  void open(); // DTLS-SRTP is up and the remote side has our mid
  // Unprotected RTP packets and RTCP compounds, in arrival order; runs the chain and the
  // callbacks. Called by the connection's media inbox, one batch at a time.
  void receive(message_vector &messages);
  // Sends straight to DTLS-SRTP, skipping the chain and the direction check.
  bool transportSend(message_ptr message);
  std::set<SSRC> localSsrcs() const;

private:
  void deliver(message_vector &messages);
  // The next message's callback call, taken off mQueue; null when none can go now. Caller
  // holds mMutex.
  std::function<void()> nextDelivery();
  // Drops the RTP packets whose payload type the agreement does not name.
  void dropUnagreed(message_vector &messages);
  message_callback sendCallback();
  std::shared_ptr<DtlsSrtpTransport> transport();
  // Sets the DSCP a packet of this track asks for when the chain left it unset.
  void markDscp(Message &message);
  // Runs the open or closed callback as set now, outside the lock.
  void fire(std::function<void()> Track::*callback);

  const std::weak_ptr<PeerConnection> mPc;
  mutable std::mutex mMutex; // guards everything below but the atomics
  Description::Media mDescription;
  std::shared_ptr<MediaHandler> mHandler;
  std::shared_ptr<RtpPacketizationConfig> mRtpConfig;
  std::weak_ptr<DtlsSrtpTransport> mTransport;
  bool mTransportAttached = false;
  std::function<void()> mOpenCallback, mClosedCallback;
  std::function<void(std::string)> mErrorCallback;
  std::function<void(message_variant)> mMessageCallback;
  std::function<void(binary, FrameInfo)> mFrameCallback;
  std::deque<message_ptr> mQueue; // received while no callback could take it
  // Two threads delivering mQueue (the inbox worker, a setter flushing) would reorder
  // messages, so the second leaves its part to the first.
  CallbackTurn mTurn;
  bool mAgreed = false; // an agreement restricts what is received
  std::bitset<128> mAgreedPayloadTypes;
  std::atomic<bool> mOpen = false;
  std::atomic<bool> mClosed = false;
  std::atomic<bool> mOpenFired = false;
  std::atomic<bool> mClosedFired = false;
  std::atomic<bool> mRefused = false;
  // Serialises the receive path so a chain never runs twice at once.
  std::mutex mIncomingMutex;
};

} // namespace rtc::impl
