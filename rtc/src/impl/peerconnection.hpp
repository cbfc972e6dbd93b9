// A peer connection: signalling (offer/answer, trickled candidates), and the transport
// stack it wires together: ICE -> DTLS -> SCTP (data channels) and DTLS-SRTP (media).
// It is the only class that knows all the layers.
//
// Threads and callbacks
// - Transport events arrive on the network thread. Everything the application sees is
//   posted to this connection's serial queue (mQueue) and runs on a worker, in order:
//   description, candidates, states, data channels, messages.
// - CLOSED is reported synchronously on the thread that closes (the caller of close(), or
//   the worker that runs the close scheduled after a failure or disconnection), exactly
//   once; every callback is reset afterwards.
// - close() must not be called on the network thread (it waits for it).
//
// Media
// - addTrack() creates a local track and its m-line. Offers list local tracks in creation
//   order before the application section; answers mirror the remote m-line order and take the
//   track whose mid matches; a remote media section with no local track becomes a remote track
//   (created synchronously inside setRemoteDescription, before the description is stored and
//   before any automatic answer, and announced through the track callback there). The BUNDLE
//   group lists every non-removed mid.
// - When the DTLS handshake completes the connection creates its DTLS-SRTP transport from the
//   exported keys. Tracks send through it; what it authenticates goes to the media router,
//   which hands it to the tracks. Tracks whose mid the remote side carries open then (on the
//   queue): for a media-only connection after CONNECTED, with data channels before it.
// - SSRC admission (ssrcadmission.hpp) follows the remote description.
#pragma once

#include "certificate.hpp"
#include "datachannel.hpp"
#include "description.hpp"
#include "dtlssrtptransport.hpp"
#include "dtlstransport.hpp"
#include "icetransport.hpp"
#include "mediarouter.hpp"
#include "sctptransport.hpp"
#include "ssrcadmission.hpp"
#include "threadpool.hpp"

#include <atomic>
#include <thread>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rtc::impl {

class Track;

struct Configuration {
  IceConfig ice;
  Certificate::Type certificateType = Certificate::Type::Ecdsa;
  std::optional<std::string> certificatePem, keyPem, keyPemPass;
  bool disableAutoNegotiation = false;
  bool forceMediaTransport = false;
  bool disableFingerprintVerification = false;
  int mtu = 1280;
  size_t maxMessageSize = 262144;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
  enum class State { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
  enum class SignalingState {
    Stable = 0,
    HaveLocalOffer = 1,
    HaveRemoteOffer = 2,
    HaveLocalPranswer = 3,
    HaveRemotePranswer = 4
  };

  explicit PeerConnection(Configuration config);
  ~PeerConnection();

  // ---- Signalling ------------------------------------------------------------------------
  // type: "offer", "answer", "pranswer", "rollback" or empty for automatic. Throws
  // std::logic_error when the type does not fit the signalling state or there is nothing
  // to negotiate.
  void setLocalDescription(const std::string &type);
  // Throws std::invalid_argument on malformed or unacceptable descriptions.
  void setRemoteDescription(const std::string &sdp, const std::string &type);
  // Throws std::invalid_argument when malformed, std::logic_error without a remote description.
  void addRemoteCandidate(const std::string &candidate, const std::string &mid);
  std::optional<std::string> localDescriptionSdp() const;
  // "local-address:port <-> remote-address:port" of the selected ICE pair, once there is one.
  std::optional<std::string> selectedPair() const;
  std::optional<Description> localDescription() const;
  std::optional<Description> remoteDescription() const;
  SignalingState signalingState() const { return mSignalingState; }
  State state() const { return mState; }

  std::shared_ptr<DataChannel> createDataChannel(const std::string &label);
  void close();
  bool isClosed() const { return mClosing; }
  // The largest message a data channel of this connection may send: this end's own limit, or
  // the peer's announced a=max-message-size when that is smaller (0 there means no limit).
  size_t dataMessageLimit() const;

  // Drops `pc` and, unless called from one of its own callbacks, waits until no other thread
  // holds it any more (a callback in flight, a task finishing), so that everything it owns,
  // OpenSSL state included, is freed when this returns: a program that deletes its last
  // connection and exits must not race OpenSSL's exit cleanup.
  static void releaseAndWait(std::shared_ptr<PeerConnection> pc);

  // ---- Application callbacks (run on the serial queue, CLOSED excepted) -------------------
  void onLocalDescription(std::function<void(const std::string &sdp, const std::string &type)> cb);
  void onLocalCandidate(std::function<void(const std::string &candidate, const std::string &mid)> cb);
  void onStateChange(std::function<void(State)> cb);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb);
  // Remote tracks: delivered synchronously by triggerTrack() when set, otherwise kept and
  // delivered through the queue once a callback is set.
  void onTrack(std::function<void(std::shared_ptr<Track>)> cb);
  void triggerTrack(std::shared_ptr<Track> track);
  // A barrier: returns once every callback of this connection, its channels and its tracks
  // that was due when it was called has returned (what the network thread was handling, then
  // the media inbox, then the serial queue). Throws std::logic_error on the network thread or
  // from one of this connection's queued callbacks, which it would wait for; it must not be
  // called from a media handler or frame callback of this connection either.
  void drainCallbacks();

  // ---- Media ---------------------------------------------------------------------------------
  // A local track for `media` (its mid must be new on this connection: std::invalid_argument).
  std::shared_ptr<Track> addTrack(Description::Media media);
  // Test hook: every plain RTP packet about to be protected is shown to `filter` and dropped
  // (as if lost on the wire) when it returns true. Takes effect for a DTLS-SRTP transport
  // created afterwards, so set it before the connection is set up.
  void setMediaSendFilter(DtlsSrtpTransport::SendFilter filter);
  // A datagram from the peer passed authentication (an SRTP or SRTCP packet that unprotected):
  // evidence for ICE consent. Any thread, cheap.
  void peerAuthenticated();
  void post(std::function<void()> task) { mQueue->post(std::move(task)); }
  const Configuration &config() const { return mConfig; }

private:
  Description buildLocalDescription(Description::Type type);
  bool negotiationNeeded() const;
  bool hasApplication(const std::optional<Description> &d) const;
  void startIce(bool controlling);
  void applyRemoteToIce();

  // Network-thread handlers.
  void iceStateChanged(IceTransport::State state);
  void iceCandidate(const std::string &candidate);
  void iceGathering(IceTransport::GatheringState state);

  // Remote objects for an application callback (data channels, tracks). setDelivery() sets the
  // callback and hands over what arrived before it; postDelivery() hands one over on the queue
  // to whatever callback is set by then. `after`, when given, runs on each one handed over.
  template <class T> using Delivery = std::function<void(std::shared_ptr<T>)>;
  template <class T> void setDelivery(Delivery<T> PeerConnection::*callback,
                                      std::vector<std::shared_ptr<T>> PeerConnection::*pending, Delivery<T> cb,
                                      void (T::*after)());
  template <class T>
  void postDelivery(Delivery<T> PeerConnection::*callback, std::shared_ptr<T> item, void (T::*after)());
  void iceReceive(const uint8_t *data, size_t size);
  void registerTrack(const std::shared_ptr<Track> &track);
  void remoteMediaSections(const Description &remote);
  void openTracks();
  // After an offer/answer: tells each track what the two ends agreed for its section.
  void agreeTracks(const Description &remote);
  void dtlsStateChanged(DtlsTransport::State state);
  void dtlsHandshakeDone(const DtlsSrtpKeys &keys);
  void maybeStartSctp();
  void sctpStateChanged(SctpTransport::State state);
  void sctpMessage(uint16_t stream, uint32_t ppid, binary &&data);
  void sctpIncomingReset(uint16_t stream);
  void openLocalChannels();
  std::optional<uint16_t> allocateStream();

  void changeState(State state);
  void scheduleClose();
  void releaseTransports(bool stop);
  size_t remoteMaxMessageSize() const;

  const Configuration mConfig;
  const std::shared_ptr<SerialQueue> mQueue;
  std::shared_ptr<Certificate> mCertificate;
  std::string mLocalUfrag, mLocalPwd;

  // mSignalMutex guards descriptions, signalling state and the media entry list.
  mutable std::recursive_mutex mSignalMutex;
  std::optional<Description> mLocalDescription, mRemoteDescription;
  std::optional<Description> mCurrentLocal; // last local description that was applied
  SignalingState mSignalingState = SignalingState::Stable;
  using MediaProvider = std::function<Description::Media()>;
  std::vector<std::pair<std::string, MediaProvider>> mLocalMedia; // m-lines of local tracks
  std::vector<std::pair<std::string, std::string>> mPendingRemoteCandidates;
  bool mIceStarted = false;
  std::optional<bool> mDtlsClient;
  std::string mRemoteUfrag;

  // Transports, created once; guarded by mTransportMutex for readers on other threads.
  mutable std::mutex mTransportMutex;
  std::shared_ptr<IceTransport> mIce;
  std::shared_ptr<DtlsTransport> mDtls;
  std::shared_ptr<SctpTransport> mSctp;
  std::shared_ptr<DtlsSrtpTransport> mDtlsSrtp;

  // Data channels by stream, and local ones not yet given a stream.
  mutable std::mutex mChannelMutex;
  std::map<uint16_t, std::weak_ptr<DataChannel>> mChannels;
  std::set<uint16_t> mUsedStreams; // streams our channels have used on this association
  std::vector<std::weak_ptr<DataChannel>> mUnassigned;
  std::vector<std::shared_ptr<DataChannel>> mAllChannels; // keeps channels until close

  // Application callbacks.
  mutable std::mutex mCallbackMutex;
  std::function<void(const std::string &, const std::string &)> mDescriptionCallback;
  std::function<void(const std::string &, const std::string &)> mCandidateCallback;
  std::function<void(State)> mStateCallback;
  std::function<void(std::shared_ptr<DataChannel>)> mDataChannelCallback;
  std::function<void(std::shared_ptr<Track>)> mTrackCallback;
  std::vector<std::shared_ptr<DataChannel>> mPendingDataChannels;
  std::vector<std::shared_ptr<Track>> mPendingTracks;

  // Media: tracks and where received packets go, and which SSRCs of the peer may hold state.
  MediaRouter mMedia;
  const std::shared_ptr<SsrcAdmission> mAdmission;
  DtlsSrtpTransport::SendFilter mMediaSendFilter; // guarded by mTransportMutex

  // When a datagram from the peer last passed authentication (steady clock, ms).
  std::atomic<int64_t> mLastAuthenticatedMs{0};

  std::atomic<State> mState = State::New;
  std::atomic<bool> mClosing = false;
  // close() runs once; other threads calling it meanwhile wait for it to finish.
  std::mutex mCloseMutex;
  std::condition_variable mCloseDone;
  std::thread::id mCloser;
  bool mCloseFinished = false;
  std::atomic<bool> mCloseScheduled = false;
};

} // namespace rtc::impl
