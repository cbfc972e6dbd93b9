#include "peerconnection.hpp"
#include "track.hpp"
#include "unlockedcall.hpp"

#include "log.hpp"
#include "sdp/sdputil.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace rtc::impl {

namespace {

std::string randomIceString(size_t length) {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(length);
  if (RAND_bytes(bytes.data(), int(length)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  std::string out;
  for (auto b : bytes)
    out += chars[b % 64];
  return out;
}

// The remote max-message-size when the peer states none (RFC 8841, section 6).
constexpr size_t kDefaultRemoteMaxMessageSize = 65536;

} // namespace

PeerConnection::PeerConnection(Configuration config)
    : mConfig(std::move(config)), mQueue(std::make_shared<SerialQueue>()),
      mAdmission(std::make_shared<SsrcAdmission>()) {
  if (mConfig.certificatePem && mConfig.keyPem)
    mCertificate = Certificate::fromPem(*mConfig.certificatePem, *mConfig.keyPem, mConfig.keyPemPass.value_or(""));
  else
    mCertificate = Certificate::generate(mConfig.certificateType);
  mLocalUfrag = randomIceString(8);
  mLocalPwd = randomIceString(24);
}

PeerConnection::~PeerConnection() { releaseTransports(false); }

void PeerConnection::releaseAndWait(std::shared_ptr<PeerConnection> pc) {
  if (!pc)
    return;
  // A callback of this connection that deletes it holds it itself until it returns.
  const bool ownCallback = pc->mQueue->inQueue();
  std::weak_ptr<PeerConnection> weak = pc;
  pc.reset();
  if (ownCallback)
    return;
  // Others hold it only for as long as a callback or task of theirs runs.
  constexpr auto kBound = std::chrono::seconds(10);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() > deadline) {
      LOG_WARNING << "a deleted peer connection is still held after " << kBound.count() << " s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Transports are dropped on the network thread, never inside one of their own callbacks; from
// another thread this waits until they are gone, so their DTLS state is freed when it returns
// (a program that deletes its last connection and exits must not race OpenSSL's cleanup).
void PeerConnection::releaseTransports(bool stop) {
  std::shared_ptr<IceTransport> ice;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpTransport> sctp;
  if (stop) {
    {
      std::lock_guard lock(mTransportMutex);
      ice = mIce;
      dtls = mDtls;
      sctp = mSctp;
    }
    // In this order, with the layers still reachable from each other: SCTP's shutdown and
    // DTLS's close_notify go down through them to the peer.
    if (sctp)
      sctp->stop();
    if (dtls)
      dtls->stop();
    if (ice)
      ice->stop();
  }
  {
    std::lock_guard lock(mTransportMutex);
    ice = std::move(mIce);
    dtls = std::move(mDtls);
    sctp = std::move(mSctp);
  }
  if (ice || dtls || sctp)
    NetThread::instance().dispose([ice = std::move(ice), dtls = std::move(dtls), sctp = std::move(sctp)]() mutable {
      sctp.reset();
      dtls.reset();
      ice.reset();
    });
}

// ---- Callbacks ------------------------------------------------------------------------------

void PeerConnection::onLocalDescription(std::function<void(const std::string &, const std::string &)> cb) {
  std::lock_guard lock(mCallbackMutex);
  mDescriptionCallback = std::move(cb);
}

void PeerConnection::onLocalCandidate(std::function<void(const std::string &, const std::string &)> cb) {
  std::lock_guard lock(mCallbackMutex);
  mCandidateCallback = std::move(cb);
}

void PeerConnection::onStateChange(std::function<void(State)> cb) {
  std::lock_guard lock(mCallbackMutex);
  mStateCallback = std::move(cb);
}

template <class T> void PeerConnection::setDelivery(Delivery<T> PeerConnection::*callback,
                                                    std::vector<std::shared_ptr<T>> PeerConnection::*pending,
                                                    Delivery<T> cb, void (T::*after)()) {
  std::vector<std::shared_ptr<T>> waiting;
  {
    std::lock_guard lock(mCallbackMutex);
    this->*callback = std::move(cb);
    if (this->*callback)
      waiting.swap(this->*pending);
  }
  for (auto &item : waiting)
    postDelivery(callback, std::move(item), after);
}

template <class T>
void PeerConnection::postDelivery(Delivery<T> PeerConnection::*callback, std::shared_ptr<T> item, void (T::*after)()) {
  mQueue->post([weak = weak_from_this(), callback, item = std::move(item), after] {
    auto self = weak.lock();
    if (!self)
      return;
    callUnlocked(self->mCallbackMutex, (*self).*callback, item);
    if (after)
      ((*item).*after)();
  });
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  setDelivery(&PeerConnection::mDataChannelCallback, &PeerConnection::mPendingDataChannels, std::move(cb),
              &DataChannel::queueOpen);
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> cb) {
  setDelivery<Track>(&PeerConnection::mTrackCallback, &PeerConnection::mPendingTracks, std::move(cb), nullptr);
}

void PeerConnection::triggerTrack(std::shared_ptr<Track> track) {
  std::function<void(std::shared_ptr<Track>)> cb;
  {
    std::lock_guard lock(mCallbackMutex);
    cb = mTrackCallback;
    if (!cb) {
      mPendingTracks.push_back(std::move(track));
      return;
    }
  }
  cb(track);
}

void PeerConnection::drainCallbacks() {
  if (NetThread::instance().onThread() || mQueue->inQueue())
    throw std::logic_error("a connection's callbacks cannot be drained from inside one of them");
  // What the network thread is handling now reaches the inbox and the queue first.
  NetThread::instance().run([] {});
  auto passMarker = [](const std::function<void(std::function<void()>)> &post) {
    auto passed = std::make_shared<std::promise<void>>();
    auto future = passed->get_future();
    post([passed] { passed->set_value(); });
    future.wait();
  };
  // Media handlers may post to the queue, so the inbox goes first.
  passMarker([this](std::function<void()> marker) { mMedia.pushMarker(std::move(marker)); });
  passMarker([this](std::function<void()> marker) { mQueue->post(std::move(marker)); });
  // A channel or track hands what is due to the thread already running its callbacks, which
  // may be an application thread setting a callback: wait for that one too.
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mChannelMutex);
    channels = mAllChannels;
  }
  for (auto &dc : channels)
    dc->waitCallbacks();
  for (auto &track : mMedia.tracks())
    track->waitCallbacks();
}

// ---- Media ------------------------------------------------------------------------------------

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media media) {
  if (mClosing)
    throw std::logic_error("peer connection is closed");
  auto track = std::make_shared<Track>(weak_from_this(), std::move(media));
  registerTrack(track);
  return track;
}

void PeerConnection::registerTrack(const std::shared_ptr<Track> &track) {
  const std::string mid = track->mid();
  {
    std::lock_guard lock(mSignalMutex);
    if (std::any_of(mLocalMedia.begin(), mLocalMedia.end(), [&](auto &e) { return e.first == mid; }))
      throw std::invalid_argument("a track with mid \"" + mid + "\" already exists");
    // A closed track keeps its m-line, marked removed, so later descriptions give it port 0.
    auto fallback = std::make_shared<Description::Media>(track->description());
    mLocalMedia.emplace_back(mid, [weak = std::weak_ptr<Track>(track), fallback]() {
      if (auto t = weak.lock(); t && !t->isClosed())
        return t->description();
      Description::Media removed = *fallback;
      removed.markRemoved();
      return removed;
    });
  }
  mMedia.addTrack(track);
  // Added after DTLS-SRTP came up (renegotiation): it opens once the remote side carries it.
  openTracks();
}

void PeerConnection::setMediaSendFilter(DtlsSrtpTransport::SendFilter filter) {
  std::lock_guard lock(mTransportMutex);
  mMediaSendFilter = std::move(filter);
}

void PeerConnection::peerAuthenticated() {
  mLastAuthenticatedMs.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count(),
      std::memory_order_relaxed);
}

// Opens, on the queue, every track the remote side carries once DTLS-SRTP is up.
void PeerConnection::openTracks() {
  std::shared_ptr<DtlsSrtpTransport> srtp;
  {
    std::lock_guard lock(mTransportMutex);
    srtp = mDtlsSrtp;
  }
  if (!srtp || mClosing)
    return;
  for (auto &track : mMedia.tracks())
    if (mMedia.remoteHasMid(track->mid()) && !track->isRefused() && track->attachTransport(srtp))
      mQueue->post([track] { track->open(); });
}

// An answer settles, for each section both ends carry, which codecs and payload types the track
// takes; the answerer's own answer was built from the same agreement.
void PeerConnection::agreeTracks(const Description &remote) {
  for (auto &track : mMedia.tracks()) {
    auto section = std::dynamic_pointer_cast<Description::Media>(remote.entryByMid(track->mid()));
    if (!section || section->isRemoved())
      continue;
    auto local = track->description();
    if (!local.isRemoved())
      track->setAgreement(local.agreement(*section));
  }
  openTracks();
}

// The media sections of a remote description, before it is stored: the router learns their
// SSRCs, SSRC admission follows them, and a section we have no track for becomes a remote
// track that the application sees through the track callback, right here. Called without
// mSignalMutex held, so the callback may call back in.
void PeerConnection::remoteMediaSections(const Description &remote) {
  std::set<SSRC> announced;
  std::set<int> openPayloadTypes;
  std::vector<std::shared_ptr<Description::Media>> sections;
  for (const auto &entry : remote.entries())
    if (auto media = std::dynamic_pointer_cast<Description::Media>(entry)) {
      sections.push_back(media);
      if (media->isRemoved())
        continue;
      auto ssrcs = media->getSSRCs();
      announced.insert(ssrcs.begin(), ssrcs.end());
      if (ssrcs.empty())
        for (int pt : media->payloadTypes())
          openPayloadTypes.insert(pt);
    }
  mAdmission->update(announced, openPayloadTypes);

  for (const auto &media : sections) {
    mMedia.remoteSection(*media);
    if (media->isRemoved() || (media->type() != "audio" && media->type() != "video"))
      continue;
    bool hasLocal;
    {
      std::lock_guard lock(mSignalMutex);
      hasLocal = std::any_of(mLocalMedia.begin(), mLocalMedia.end(), [&](auto &e) { return e.first == media->mid(); });
    }
    if (hasLocal)
      continue;
    // Answered with the reciprocal direction, and only with what this stack implements.
    auto track = std::make_shared<Track>(weak_from_this(), media->answerSection());
    registerTrack(track);
    triggerTrack(track);
  }
}

// ---- Signalling ---------------------------------------------------------------------------------

bool PeerConnection::hasApplication(const std::optional<Description> &d) const {
  if (!d)
    return false;
  auto app = d->application();
  return app && !app->isRemoved();
}

Description PeerConnection::buildLocalDescription(Description::Type type) {
  // Offers are always actpass; an answer makes us the DTLS client unless the offerer insists
  // on being it.
  Description::Role role = Description::Role::ActPass;
  if (type == Description::Type::Answer || type == Description::Type::Pranswer)
    role = mRemoteDescription && mRemoteDescription->role() == Description::Role::Active ? Description::Role::Passive
                                                                                         : Description::Role::Active;
  Description desc(type, role);
  desc.setIceAttributes(mLocalUfrag, mLocalPwd);
  desc.setFingerprint("sha-256", mCertificate->fingerprint());

  bool wantChannels;
  {
    std::lock_guard lock(mChannelMutex);
    wantChannels = !mAllChannels.empty();
  }

  auto makeApplication = [&](const std::string &mid, const Description::Application *remote) {
    auto app = std::make_shared<Description::Application>(mid);
    // Our SCTP port is 5000; with no channel of our own we echo the offerer's.
    app->setSctpPort(remote && !wantChannels ? remote->sctpPort().value_or(SctpTransport::kDefaultPort)
                                             : SctpTransport::kDefaultPort);
    if (remote && remote->isLegacy())
      app->setLegacy(true); // answer a legacy offer in its own form
    app->setMaxMessageSize(mConfig.maxMessageSize);
    return app;
  };

  if (type == Description::Type::Answer || type == Description::Type::Pranswer) {
    // Mirror the offer's sections in order.
    for (const auto &remoteEntry : mRemoteDescription->entries()) {
      if (auto remoteApp = std::dynamic_pointer_cast<Description::Application>(remoteEntry)) {
        auto app = makeApplication(remoteApp->mid(), remoteApp.get());
        if (remoteApp->isRemoved())
          app->markRemoved();
        desc.addEntry(app);
        continue;
      }
      MediaProvider provider;
      for (auto &[mid, p] : mLocalMedia)
        if (mid == remoteEntry->mid())
          provider = p;
      auto remoteMedia = std::dynamic_pointer_cast<Description::Media>(remoteEntry);
      // A section we take no part in: rejected, naming only what the offer named.
      auto reject = [&] {
        auto media = std::make_shared<Description::Media>(remoteMedia->reciprocate());
        media->setDirection(Description::Direction::Inactive);
        media->markRemoved();
        desc.addEntry(media);
      };
      if (provider) {
        auto media = std::make_shared<Description::Media>(provider());
        if (remoteEntry->isRemoved()) {
          media->markRemoved();
        } else if (remoteMedia && !media->isRemoved()) {
          // An answer names only codecs the offer named (RFC 3264, JSEP); a track whose codecs
          // the offer lacks altogether has its section rejected rather than answered with a
          // codec the offerer would take for another.
          if (auto agreed = media->agreement(*remoteMedia)) {
            if (agreed->codecs.empty()) {
              reject();
              continue;
            }
            for (int pt : media->payloadTypes())
              if (const auto *map = media->rtpMap(pt);
                  map && !map->format.empty() && !agreed->codecs.count(map->codec()))
                media->removeRtpMap(pt);
          }
        }
        desc.addEntry(media);
      } else if (remoteMedia) {
        reject();
      } else {
        // An unknown kind of section: reject it, echoing the m-line.
        auto entry = std::make_shared<Description::Entry>(remoteEntry->type() + " 0 " + remoteEntry->description(),
                                                          remoteEntry->mid(), Description::Direction::Inactive);
        entry->markRemoved();
        desc.addEntry(entry);
      }
    }
    return desc;
  }

  // Offer: media entries in creation order, then the application section, keeping the
  // mids and order of a previous negotiation.
  std::set<std::string> used;
  for (auto &[mid, provider] : mLocalMedia) {
    desc.addEntry(std::make_shared<Description::Media>(provider()));
    used.insert(mid);
  }
  std::optional<std::string> previousAppMid;
  if (mCurrentLocal)
    if (auto app = mCurrentLocal->application())
      previousAppMid = app->mid();
  if (wantChannels || previousAppMid || hasApplication(mRemoteDescription)) {
    std::string mid;
    if (previousAppMid) {
      mid = *previousAppMid;
    } else {
      for (int i = 0;; ++i)
        if (!used.count(std::to_string(i))) {
          mid = std::to_string(i);
          break;
        }
    }
    desc.addEntry(makeApplication(mid, nullptr));
  }
  return desc;
}

void PeerConnection::setLocalDescription(const std::string &typeString) {
  if (mClosing)
    throw std::logic_error("peer connection is closed");
  std::unique_lock lock(mSignalMutex);
  Description::Type type = Description::stringToType(typeString);
  if (type == Description::Type::Unspec)
    type = mSignalingState == SignalingState::HaveRemoteOffer ? Description::Type::Answer : Description::Type::Offer;

  if (type == Description::Type::Rollback) {
    if (mSignalingState == SignalingState::HaveLocalOffer) {
      mLocalDescription = mCurrentLocal;
      mSignalingState = SignalingState::Stable;
    }
    return;
  }

  if (type == Description::Type::Offer) {
    if (mSignalingState == SignalingState::HaveLocalOffer) {
      LOG_WARNING << "an offer is already pending; nothing to do";
      return;
    }
    if (mSignalingState == SignalingState::HaveRemoteOffer)
      throw std::logic_error("cannot offer while a remote offer is pending");
    bool hasChannels;
    {
      std::lock_guard cl(mChannelMutex);
      hasChannels = !mAllChannels.empty();
    }
    if (mLocalMedia.empty() && !hasChannels && !hasApplication(mRemoteDescription))
      throw std::logic_error("nothing to negotiate: add a track or a data channel first");
  } else {
    if (mSignalingState != SignalingState::HaveRemoteOffer && mSignalingState != SignalingState::HaveLocalPranswer)
      throw std::logic_error("cannot answer without a remote offer");
  }

  Description desc = buildLocalDescription(type);
  // Candidates gathered so far belong to the new description as well.
  if (mLocalDescription) {
    for (const auto &c : mLocalDescription->candidates())
      desc.addCandidate(c.candidate, desc.bundleMid());
    if (mLocalDescription->ended())
      desc.endCandidates();
  }
  if (type == Description::Type::Offer) {
    mSignalingState = SignalingState::HaveLocalOffer;
  } else {
    mSignalingState = type == Description::Type::Pranswer ? SignalingState::HaveLocalPranswer : SignalingState::Stable;
    mDtlsClient = desc.role() == Description::Role::Active;
  }
  mLocalDescription = desc;
  mCurrentLocal = desc;

  std::string sdp = desc.generateSdp("\r\n", false);
  std::string typeName = desc.typeString();
  mQueue->post([weak = weak_from_this(), sdp, typeName] {
    auto self = weak.lock();
    if (!self || self->mClosing)
      return;
    callUnlocked(self->mCallbackMutex, self->mDescriptionCallback, sdp, typeName);
  });

  bool startNow = !mIceStarted;
  mIceStarted = true;
  bool answered = type != Description::Type::Offer;
  std::optional<Description> offer;
  if (answered)
    offer = mRemoteDescription;
  lock.unlock();

  if (offer)
    agreeTracks(*offer);

  if (startNow)
    startIce(type == Description::Type::Offer);
  // The peer may already have answered and trickled (our description callback can run
  // before startIce returns): hand ICE whatever arrived meanwhile.
  applyRemoteToIce();
  if (answered) {
    // The answer may have completed the negotiation of data channels on a live connection.
    NetThread::instance().post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->maybeStartSctp();
    });
    if (!mConfig.disableAutoNegotiation && negotiationNeeded())
      setLocalDescription("offer");
  }
}

bool PeerConnection::negotiationNeeded() const {
  std::lock_guard lock(mSignalMutex);
  if (mSignalingState != SignalingState::Stable)
    return false;
  bool hasChannels;
  {
    std::lock_guard cl(mChannelMutex);
    hasChannels = !mAllChannels.empty();
  }
  if (hasChannels && !(hasApplication(mCurrentLocal) && hasApplication(mRemoteDescription)))
    return true;
  for (const auto &[mid, provider] : mLocalMedia)
    if (!mCurrentLocal || !mCurrentLocal->entryByMid(mid))
      return true;
  return false;
}

void PeerConnection::setRemoteDescription(const std::string &sdp, const std::string &typeString) {
  if (mClosing)
    throw std::logic_error("peer connection is closed");
  Description::Type type = Description::stringToType(typeString);
  if (type == Description::Type::Rollback) {
    std::lock_guard lock(mSignalMutex);
    if (mSignalingState == SignalingState::HaveRemoteOffer)
      mSignalingState = SignalingState::Stable;
    return;
  }
  Description remote(sdp, type);
  {
    std::lock_guard lock(mSignalMutex);
    if (remote.type() == Description::Type::Unspec)
      remote.hintType(mSignalingState == SignalingState::HaveLocalOffer ? Description::Type::Answer
                                                                        : Description::Type::Offer);
  }
  type = remote.type();

  if (!remote.iceUfrag() || !remote.icePwd())
    throw std::invalid_argument("remote description has no ICE credentials");
  if (!remote.fingerprint())
    throw std::invalid_argument("remote description has no DTLS fingerprint");
  if (!remote.hasActiveEntry())
    throw std::invalid_argument("remote description has no active media section");
  if ((type == Description::Type::Answer || type == Description::Type::Pranswer) &&
      remote.role() == Description::Role::ActPass)
    throw std::invalid_argument("an answer must not use setup:actpass");

  std::unique_lock lock(mSignalMutex);
  if (type == Description::Type::Offer) {
    if (mSignalingState == SignalingState::HaveLocalOffer) {
      // Glare: drop our offer and take theirs.
      mLocalDescription = std::nullopt;
      mSignalingState = SignalingState::Stable;
    } else if (mSignalingState != SignalingState::Stable && mSignalingState != SignalingState::HaveRemoteOffer) {
      throw std::logic_error("unexpected remote offer");
    }
  } else {
    if (mSignalingState != SignalingState::HaveLocalOffer && mSignalingState != SignalingState::HaveRemotePranswer)
      throw std::logic_error("unexpected remote answer");
    // Roles must complement: one active, one passive.
    if (mLocalDescription && mLocalDescription->role() != Description::Role::ActPass &&
        mLocalDescription->role() == remote.role())
      throw std::invalid_argument("DTLS role clash between offer and answer");
  }
  if (!mRemoteUfrag.empty() && *remote.iceUfrag() != mRemoteUfrag)
    throw std::logic_error("ICE restart is not supported");
  if (mRemoteDescription && mRemoteDescription->fingerprint() != remote.fingerprint())
    throw std::logic_error("the remote certificate cannot change");

  // Media sections first, synchronously, so remote tracks exist (and the application has
  // seen them) before anything else happens.
  lock.unlock();
  remoteMediaSections(remote);
  lock.lock();

  if (type == Description::Type::Offer) {
    mSignalingState = SignalingState::HaveRemoteOffer;
  } else {
    mSignalingState = type == Description::Type::Pranswer ? SignalingState::HaveRemotePranswer : SignalingState::Stable;
    // We offered actpass; the answer decides. Active there makes us the DTLS server.
    mDtlsClient = remote.role() != Description::Role::Active;
  }
  mRemoteUfrag = *remote.iceUfrag();
  mRemoteDescription = remote;
  for (const auto &c : remote.candidates())
    mPendingRemoteCandidates.emplace_back(c.candidate, c.mid);
  bool iceStarted = mIceStarted;
  lock.unlock();

  if (iceStarted)
    applyRemoteToIce();
  if (type != Description::Type::Offer)
    agreeTracks(remote);
  // Renegotiation on a live connection: tracks the remote side now carries can open.
  openTracks();

  if (type == Description::Type::Offer) {
    if (!mConfig.disableAutoNegotiation)
      setLocalDescription("answer");
  } else {
    NetThread::instance().post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->maybeStartSctp();
    });
    if (!mConfig.disableAutoNegotiation && negotiationNeeded())
      setLocalDescription("offer");
  }
}

void PeerConnection::addRemoteCandidate(const std::string &candidate, const std::string &mid) {
  if (mClosing)
    throw std::logic_error("peer connection is closed");
  std::string text(sdp::trim(candidate));
  if (text.substr(0, 2) == "a=")
    text.erase(0, 2);
  if (text.substr(0, 10) != "candidate:")
    text = "candidate:" + text;
  if (!sdp::parseCandidate(text))
    throw std::invalid_argument("malformed candidate");
  std::unique_lock lock(mSignalMutex);
  if (!mRemoteDescription)
    throw std::logic_error("no remote description");
  if (mRemoteDescription->hasCandidate(text))
    return; // duplicate
  mRemoteDescription->addCandidate(text, mid.empty() ? mRemoteDescription->bundleMid() : mid);
  mPendingRemoteCandidates.emplace_back(text, mid);
  bool iceStarted = mIceStarted;
  lock.unlock();
  if (iceStarted)
    applyRemoteToIce();
}

std::optional<std::string> PeerConnection::localDescriptionSdp() const {
  std::lock_guard lock(mSignalMutex);
  if (!mLocalDescription)
    return std::nullopt;
  return mLocalDescription->generateSdp("\r\n", true);
}

std::optional<std::string> PeerConnection::selectedPair() const {
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard lock(mTransportMutex);
    ice = mIce;
  }
  return ice ? ice->selectedPair() : std::nullopt;
}

std::optional<Description> PeerConnection::localDescription() const {
  std::lock_guard lock(mSignalMutex);
  return mLocalDescription;
}

std::optional<Description> PeerConnection::remoteDescription() const {
  std::lock_guard lock(mSignalMutex);
  return mRemoteDescription;
}

// ---- ICE -------------------------------------------------------------------------------------

void PeerConnection::startIce(bool controlling) {
  auto weak = weak_from_this();
  IceTransport::Callbacks callbacks;
  callbacks.candidate = [weak](const std::string &c) {
    if (auto self = weak.lock())
      self->iceCandidate(c);
  };
  callbacks.gathering = [weak](IceTransport::GatheringState s) {
    if (auto self = weak.lock())
      self->iceGathering(s);
  };
  callbacks.state = [weak](IceTransport::State s) {
    if (auto self = weak.lock())
      self->iceStateChanged(s);
  };
  callbacks.receive = [weak](const uint8_t *data, size_t size) {
    if (auto self = weak.lock())
      self->iceReceive(data, size);
  };
  callbacks.lastAuthenticated = [weak]() -> int64_t {
    auto self = weak.lock();
    return self ? self->mLastAuthenticatedMs.load(std::memory_order_relaxed) : 0;
  };
  auto ice = std::make_shared<IceTransport>(mConfig.ice, mLocalUfrag, mLocalPwd, std::move(callbacks));
  {
    std::lock_guard lock(mTransportMutex);
    mIce = ice;
  }
  ice->start(controlling);
}

void PeerConnection::applyRemoteToIce() {
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard lock(mTransportMutex);
    ice = mIce;
  }
  if (!ice)
    return;
  std::vector<std::pair<std::string, std::string>> candidates;
  std::string ufrag, pwd;
  bool ended = false;
  {
    std::lock_guard lock(mSignalMutex);
    if (!mRemoteDescription)
      return;
    ufrag = *mRemoteDescription->iceUfrag();
    pwd = *mRemoteDescription->icePwd();
    ended = mRemoteDescription->ended();
    candidates.swap(mPendingRemoteCandidates);
  }
  ice->setRemoteCredentials(ufrag, pwd);
  for (const auto &[candidate, mid] : candidates)
    if (!ice->addRemoteCandidate(candidate))
      LOG_DEBUG << "ICE could not use remote candidate " << candidate;
  if (ended)
    ice->remoteGatheringDone();
}

void PeerConnection::iceCandidate(const std::string &candidate) {
  std::string mid;
  {
    std::lock_guard lock(mSignalMutex);
    if (!mLocalDescription)
      return;
    mid = mLocalDescription->bundleMid();
    mLocalDescription->addCandidate(candidate, mid);
    if (mCurrentLocal)
      mCurrentLocal->addCandidate(candidate, mid);
  }
  mQueue->post([weak = weak_from_this(), candidate, mid] {
    auto self = weak.lock();
    if (!self || self->mClosing)
      return;
    callUnlocked(self->mCallbackMutex, self->mCandidateCallback, candidate, mid);
  });
}

void PeerConnection::iceGathering(IceTransport::GatheringState state) {
  if (state != IceTransport::GatheringState::Complete)
    return;
  std::lock_guard lock(mSignalMutex);
  if (mLocalDescription)
    mLocalDescription->endCandidates();
  if (mCurrentLocal)
    mCurrentLocal->endCandidates();
}

void PeerConnection::iceStateChanged(IceTransport::State state) {
  switch (state) {
  case IceTransport::State::Checking:
    changeState(State::Connecting);
    break;
  case IceTransport::State::Connected:
  case IceTransport::State::Completed: {
    std::shared_ptr<DtlsTransport> dtls;
    {
      std::lock_guard lock(mTransportMutex);
      if (mDtls || mClosing)
        return;
      std::optional<bool> client;
      std::string algorithm, fingerprint;
      {
        std::lock_guard sl(mSignalMutex);
        client = mDtlsClient;
        if (mRemoteDescription) {
          algorithm = mRemoteDescription->fingerprintAlgorithm().value_or("sha-256");
          fingerprint = mRemoteDescription->fingerprint().value_or("");
        }
      }
      if (!client || fingerprint.empty()) {
        LOG_WARNING << "ICE connected before the negotiation finished";
        return;
      }
      auto weak = weak_from_this();
      DtlsTransport::Callbacks callbacks;
      callbacks.state = [weak](DtlsTransport::State s) {
        if (auto self = weak.lock())
          self->dtlsStateChanged(s);
      };
      callbacks.receive = [weak](const uint8_t *data, size_t size) {
        std::shared_ptr<SctpTransport> sctp;
        if (auto self = weak.lock()) {
          self->peerAuthenticated(); // a record that decrypted
          std::lock_guard lock(self->mTransportMutex);
          sctp = self->mSctp;
        }
        if (sctp)
          sctp->incoming(data, size);
      };
      callbacks.send = [ice = std::weak_ptr<IceTransport>(mIce)](const Datagram *datagrams, size_t count) {
        auto transport = ice.lock();
        return transport && transport->send(datagrams, count);
      };
      callbacks.handshakeDone = [weak](const DtlsSrtpKeys &keys) {
        if (auto self = weak.lock())
          self->dtlsHandshakeDone(keys);
      };
      dtls = std::make_shared<DtlsTransport>(mCertificate, *client, algorithm, fingerprint,
                                             !mConfig.disableFingerprintVerification, std::move(callbacks));
      mDtls = dtls;
    }
    LOG_DEBUG << "ICE connected, starting DTLS as " << (dtls->isClient() ? "client" : "server");
    dtls->start();
    break;
  }
  case IceTransport::State::Failed:
    LOG_INFO << "ICE failed";
    changeState(State::Failed);
    break;
  case IceTransport::State::Disconnected:
    changeState(State::Disconnected);
    break;
  default:
    break;
  }
}

void PeerConnection::iceReceive(const uint8_t *data, size_t size) {
  if (size == 0)
    return;
  uint8_t first = data[0];
  // RFC 7983 demultiplexing: DTLS 20..63, RTP/RTCP 128..191; STUN is handled by libnice.
  if (first >= 20 && first <= 63) {
    std::shared_ptr<DtlsTransport> dtls;
    {
      std::lock_guard lock(mTransportMutex);
      dtls = mDtls;
    }
    if (dtls)
      dtls->incoming(data, size);
  } else if (first >= 128 && first <= 191) {
    std::shared_ptr<DtlsSrtpTransport> srtp;
    {
      std::lock_guard lock(mTransportMutex);
      srtp = mDtlsSrtp;
    }
    if (srtp)
      srtp->incoming(data, size);
  }
}

// ---- DTLS ------------------------------------------------------------------------------------

void PeerConnection::dtlsHandshakeDone(const DtlsSrtpKeys &keys) {
  auto weak = weak_from_this();
  DtlsSrtpTransport::Callbacks callbacks;
  callbacks.send = [weak](const Datagram *datagrams, size_t count) {
    std::shared_ptr<IceTransport> ice;
    if (auto self = weak.lock(); self && !self->mClosing) {
      std::lock_guard lock(self->mTransportMutex);
      ice = self->mIce;
    }
    return ice && ice->send(datagrams, count);
  };
  callbacks.receive = [weak](message_ptr packet) {
    if (auto self = weak.lock()) {
      self->peerAuthenticated(); // evidence for ICE consent
      self->mMedia.route(std::move(packet));
    }
  };
  std::shared_ptr<DtlsSrtpTransport> srtp;
  {
    std::lock_guard lock(mTransportMutex);
    try {
      srtp = std::make_shared<DtlsSrtpTransport>(keys, mAdmission, std::move(callbacks), mMediaSendFilter);
    } catch (const std::exception &e) {
      RTC_LOG(RTC_LOG_ERROR) << "SRTP keying failed: " << e.what();
    }
    mDtlsSrtp = srtp;
  }
  bool channels = hasApplication(localDescription()) && hasApplication(remoteDescription());
  // Media-only: CONNECTED is queued before the tracks open. With data channels the tracks
  // open first and CONNECTED waits for SCTP.
  if (!channels)
    changeState(State::Connected);
  openTracks();
}

void PeerConnection::dtlsStateChanged(DtlsTransport::State state) {
  switch (state) {
  case DtlsTransport::State::Connected: {
    peerAuthenticated(); // the peer's Finished checked out
    bool channels = hasApplication(localDescription()) && hasApplication(remoteDescription());
    if (channels)
      maybeStartSctp();
    else
      changeState(State::Connected); // no-op when the handshake hook already did it
    break;
  }
  case DtlsTransport::State::Failed:
    LOG_INFO << "DTLS failed";
    changeState(State::Failed);
    break;
  case DtlsTransport::State::Closed:
    changeState(State::Disconnected);
    break;
  default:
    break;
  }
}

// ---- SCTP ------------------------------------------------------------------------------------

size_t PeerConnection::remoteMaxMessageSize() const {
  auto remote = remoteDescription();
  if (!remote)
    return kDefaultRemoteMaxMessageSize;
  auto app = remote->application();
  if (!app || !app->maxMessageSize())
    return kDefaultRemoteMaxMessageSize;
  return *app->maxMessageSize(); // 0 means unlimited
}

size_t PeerConnection::dataMessageLimit() const {
  const size_t remote = remoteMaxMessageSize();
  return std::min(remote == 0 ? SIZE_MAX : remote, mConfig.maxMessageSize);
}

void PeerConnection::maybeStartSctp() {
  if (mClosing)
    return;
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mTransportMutex);
    if (mSctp || !mDtls || mDtls->state() != DtlsTransport::State::Connected)
      return;
    auto local = localDescription();
    auto remote = remoteDescription();
    if (!hasApplication(local) || !hasApplication(remote))
      return;
    uint16_t remotePort = remote->application()->sctpPort().value_or(SctpTransport::kDefaultPort);
    auto weak = weak_from_this();
    SctpTransport::Callbacks callbacks;
    callbacks.state = [weak](SctpTransport::State s) {
      if (auto self = weak.lock())
        self->sctpStateChanged(s);
    };
    callbacks.message = [weak](uint16_t stream, uint32_t ppid, binary &&data) {
      if (auto self = weak.lock())
        self->sctpMessage(stream, ppid, std::move(data));
    };
    callbacks.incomingReset = [weak](uint16_t stream) {
      if (auto self = weak.lock())
        self->sctpIncomingReset(stream);
    };
    // SCTP packets are queued as DTLS records and leave in batches (dtlstransport.hpp).
    callbacks.sendPacket = [dtls = std::weak_ptr<DtlsTransport>(mDtls)](const uint8_t *data, size_t size) {
      auto transport = dtls.lock();
      return transport && transport->queue(data, size);
    };
    callbacks.flush = [dtls = std::weak_ptr<DtlsTransport>(mDtls)] {
      if (auto transport = dtls.lock())
        transport->flush();
    };
    sctp = std::make_shared<SctpTransport>(SctpTransport::kDefaultPort, remotePort, mConfig.maxMessageSize,
                                           std::move(callbacks));
    mSctp = sctp;
  }
  try {
    sctp->start();
  } catch (const std::exception &e) {
    LOG_ERROR << "SCTP start failed: " << e.what();
    changeState(State::Failed);
  }
}

std::optional<uint16_t> PeerConnection::allocateStream() {
  // Caller holds mChannelMutex. DTLS client even, server odd (RFC 8832, section 6). A stream
  // that carried a channel is not reused while others are free: its reset may still be in
  // flight, and an OPEN racing it would be taken for the old channel's.
  bool client = mDtlsClient.value_or(true);
  for (uint32_t s = client ? 0 : 1; s < SctpTransport::kMaxStreams; s += 2)
    if (!mUsedStreams.count(uint16_t(s)) && !mChannels.count(uint16_t(s)))
      return uint16_t(s);
  for (uint32_t s = client ? 0 : 1; s < SctpTransport::kMaxStreams; s += 2) {
    auto it = mChannels.find(uint16_t(s));
    if (it == mChannels.end() || it->second.expired())
      return uint16_t(s);
  }
  return std::nullopt;
}

void PeerConnection::openLocalChannels() {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mTransportMutex);
    sctp = mSctp;
  }
  if (!sctp || sctp->state() != SctpTransport::State::Connected)
    return;
  const size_t max = dataMessageLimit();
  std::vector<std::shared_ptr<DataChannel>> toOpen;
  {
    std::lock_guard lock(mChannelMutex);
    for (auto &weak : mUnassigned) {
      auto dc = weak.lock();
      if (!dc || dc->isClosed())
        continue;
      auto stream = allocateStream();
      if (!stream) {
        LOG_WARNING << "no SCTP stream left for data channel " << dc->label();
        continue;
      }
      mChannels[*stream] = dc;
      mUsedStreams.insert(*stream);
      dc->attach(sctp, *stream, max, false);
      toOpen.push_back(dc);
    }
    mUnassigned.clear();
  }
  for (auto &dc : toOpen)
    dc->sendOpenRequest();
}

void PeerConnection::sctpStateChanged(SctpTransport::State state) {
  switch (state) {
  case SctpTransport::State::Connected:
    openLocalChannels();
    changeState(State::Connected);
    break;
  case SctpTransport::State::Failed:
    changeState(State::Failed);
    break;
  case SctpTransport::State::Disconnected:
    changeState(State::Disconnected);
    break;
  default:
    break;
  }
}

void PeerConnection::sctpMessage(uint16_t stream, uint32_t ppid, binary &&data) {
  std::shared_ptr<DataChannel> dc;
  {
    std::lock_guard lock(mChannelMutex);
    auto it = mChannels.find(stream);
    if (it != mChannels.end()) {
      dc = it->second.lock();
      // A closed channel's stream may be reused by the peer for a new channel.
      if (dc && dc->isClosed() && ppid == SctpTransport::PpidControl) {
        mChannels.erase(it);
        dc.reset();
      }
    }
  }
  if (dc) {
    dc->incoming(ppid, std::move(data));
    return;
  }
  if (ppid != SctpTransport::PpidControl)
    return; // nothing open on this stream: drop
  auto request = DataChannel::parseOpen(data);
  if (!request) {
    LOG_DEBUG << "dropping malformed data-channel control message on stream " << stream;
    return;
  }
  // A peer must open on the streams of its own parity.
  bool client = mDtlsClient.value_or(true);
  if ((stream % 2 == 0) == client) {
    LOG_WARNING << "peer opened a data channel on a stream of the wrong parity";
  }
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mTransportMutex);
    sctp = mSctp;
  }
  if (!sctp)
    return;
  const size_t max = dataMessageLimit();
  dc = std::make_shared<DataChannel>(mQueue, request->label, request->protocol, request->reliability);
  {
    std::lock_guard lock(mChannelMutex);
    mChannels[stream] = dc;
    mAllChannels.push_back(dc);
  }
  dc->attach(sctp, stream, max, true);
  dc->sendAck();

  std::lock_guard lock(mCallbackMutex);
  if (!mDataChannelCallback) {
    mPendingDataChannels.push_back(dc);
    return;
  }
  postDelivery(&PeerConnection::mDataChannelCallback, dc, &DataChannel::queueOpen);
}

void PeerConnection::sctpIncomingReset(uint16_t stream) {
  std::shared_ptr<DataChannel> dc;
  {
    std::lock_guard lock(mChannelMutex);
    auto it = mChannels.find(stream);
    if (it != mChannels.end()) {
      dc = it->second.lock();
      mChannels.erase(it);
    }
  }
  if (dc)
    dc->remoteClosed();
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(const std::string &label) {
  if (mClosing)
    throw std::logic_error("peer connection is closed");
  if (label.size() > 0xFFFF)
    throw std::invalid_argument("data channel label too long");
  auto dc = std::make_shared<DataChannel>(mQueue, label, "", Reliability{});
  {
    std::lock_guard lock(mChannelMutex);
    // Channels closed since are forgotten here, so creating and deleting many stays bounded.
    mAllChannels.erase(
        std::remove_if(mAllChannels.begin(), mAllChannels.end(), [](const auto &c) { return c->isClosed(); }),
        mAllChannels.end());
    for (auto it = mChannels.begin(); it != mChannels.end();)
      it = it->second.expired() ? mChannels.erase(it) : std::next(it);
    mAllChannels.push_back(dc);
    mUnassigned.push_back(dc);
  }
  // Already connected: open it right away on the network thread.
  NetThread::instance().post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->openLocalChannels();
  });
  if (!mConfig.disableAutoNegotiation && negotiationNeeded())
    setLocalDescription("offer");
  return dc;
}

// ---- State and closing -------------------------------------------------------------------------

void PeerConnection::changeState(State state) {
  State previous = mState.load();
  do {
    if (previous == state || previous == State::Closed)
      return;
    // DISCONNECTED and FAILED are terminal: only CLOSED may follow.
    if ((previous == State::Disconnected || previous == State::Failed) && state != State::Closed)
      return;
    // Nothing goes back to CONNECTING once connected.
    if (previous == State::Connected && state == State::Connecting)
      return;
  } while (!mState.compare_exchange_weak(previous, state));

  if (state == State::Closed)
    return; // reported synchronously by close()
  mQueue->post([weak = weak_from_this(), state] {
    auto self = weak.lock();
    if (!self || self->mClosing)
      return;
    callUnlocked(self->mCallbackMutex, self->mStateCallback, state);
  });
  if (state == State::Failed || state == State::Disconnected)
    scheduleClose();
}

void PeerConnection::scheduleClose() {
  if (mCloseScheduled.exchange(true))
    return;
  // Runs after the FAILED/DISCONNECTED report on the same queue, so CLOSED follows it.
  mQueue->post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->close();
  });
}

void PeerConnection::close() {
  if (mClosing.exchange(true)) {
    // Closing on another thread already (the close scheduled after a failure, say): wait for
    // it, so that this caller too finds the transports gone when it returns. The closing
    // thread itself (a callback that closes again) returns at once.
    std::unique_lock lock(mCloseMutex);
    if (mCloser != std::this_thread::get_id())
      mCloseDone.wait(lock, [this] { return mCloseFinished; });
    return;
  }
  {
    std::lock_guard lock(mCloseMutex);
    mCloser = std::this_thread::get_id();
  }
  auto stateCb = copyUnderLock(mCallbackMutex, mStateCallback);

  // The transports go now rather than with the last reference to this connection (a callback
  // in flight on a worker may hold one).
  releaseTransports(true);

  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mChannelMutex);
    channels.swap(mAllChannels);
    mChannels.clear();
    mUnassigned.clear();
  }
  for (auto &dc : channels)
    dc->transportClosed();
  for (auto &track : mMedia.tracks())
    track->close(); // tracks close here, like the channels above

  mState = State::Closed;
  if (stateCb) {
    try {
      stateCb(State::Closed);
    } catch (...) {
    }
  }
  std::lock_guard lock(mCallbackMutex);
  mDescriptionCallback = nullptr;
  mCandidateCallback = nullptr;
  mStateCallback = nullptr;
  mDataChannelCallback = nullptr;
  mTrackCallback = nullptr;
  mPendingDataChannels.clear();
  mPendingTracks.clear();
  {
    std::lock_guard closeLock(mCloseMutex);
    mCloseFinished = true;
  }
  mCloseDone.notify_all();
}

} // namespace rtc::impl
