#include "track.hpp"
#include "peerconnection.hpp"
#include "rtp.hpp"
#include "dtlssrtptransport.hpp"
#include "unlockedcall.hpp"

#include "log.hpp"

#include <algorithm>
#include <stdexcept>

namespace rtc::impl {

Track::Track(std::weak_ptr<PeerConnection> pc, Description::Media description)
    : mPc(std::move(pc)), mDescription(std::move(description)) {
  // Nobody reads what a send-only track receives (RTCP for its handlers): do not queue it.
  if (mDescription.direction() == Description::Direction::SendOnly)
    mMessageCallback = [](message_variant) {};
}

Track::~Track() = default;

std::string Track::mid() const {
  std::lock_guard lock(mMutex);
  return mDescription.mid();
}

Description::Direction Track::direction() const {
  std::lock_guard lock(mMutex);
  return mDescription.direction();
}

Description::Media Track::description() const {
  std::lock_guard lock(mMutex);
  return mDescription;
}

void Track::setDescription(Description::Media desc) {
  std::shared_ptr<MediaHandler> handler;
  {
    std::lock_guard lock(mMutex);
    if (desc.mid() != mDescription.mid())
      throw std::invalid_argument("a track's mid cannot change");
    mDescription = desc;
    handler = mHandler;
  }
  if (handler)
    handler->mediaChain(desc);
}

// ---- Callbacks ----------------------------------------------------------------------------

void Track::onOpen(std::function<void()> cb) {
  {
    std::lock_guard lock(mMutex);
    mOpenCallback = cb;
  }
  // A missed open is replayed inside the setter.
  if (cb && mOpenFired && !mClosed)
    cb();
}

void Track::onClosed(std::function<void()> cb) {
  {
    std::lock_guard lock(mMutex);
    mClosedCallback = cb;
  }
  if (cb && mClosedFired)
    cb();
}

void Track::onError(std::function<void(std::string)> cb) {
  std::lock_guard lock(mMutex);
  mErrorCallback = std::move(cb);
}

void Track::onMessage(std::function<void(message_variant)> cb) {
  {
    std::lock_guard lock(mMutex);
    mMessageCallback = std::move(cb);
  }
  message_vector none;
  deliver(none); // flushes what waited for a callback, on this thread
}

void Track::onFrame(std::function<void(binary, FrameInfo)> cb) {
  {
    std::lock_guard lock(mMutex);
    mFrameCallback = std::move(cb);
  }
  message_vector none;
  deliver(none);
}

void Track::waitCallbacks() {
  std::unique_lock lock(mMutex);
  mTurn.waitIdle(lock);
}

void Track::resetCallbacks() {
  std::lock_guard lock(mMutex);
  mOpenCallback = nullptr;
  mClosedCallback = nullptr;
  mErrorCallback = nullptr;
  mMessageCallback = nullptr;
  mFrameCallback = nullptr;
  mQueue.clear();
}

// ---- State --------------------------------------------------------------------------------

bool Track::isOpen() const {
  if (!mOpen || mClosed || mRefused)
    return false;
  auto pc = mPc.lock();
  return pc && !pc->isClosed();
}

void Track::open() {
  if (mClosed || mOpen.exchange(true))
    return;
  mOpenFired = true;
  fire(&Track::mOpenCallback);
  message_vector none;
  deliver(none);
}

void Track::setAgreement(const std::optional<Description::Media::Agreement> &agreement) {
  std::string mid;
  {
    std::lock_guard lock(mMutex);
    mAgreed = agreement.has_value();
    mAgreedPayloadTypes.reset();
    if (agreement)
      for (int pt : agreement->payloadTypes)
        if (pt >= 0 && pt < int(mAgreedPayloadTypes.size()))
          mAgreedPayloadTypes.set(size_t(pt));
    mid = mDescription.mid();
  }
  const bool refused = agreement && agreement->codecs.empty();
  if (refused && !mRefused)
    RTC_LOG(RTC_LOG_WARNING) << "track " << mid
                             << ": the two ends name no codec in common; it takes no part in the connection";
  mRefused = refused;
}

void Track::close() {
  if (mClosed.exchange(true))
    return;
  mOpen = false;
  mClosedFired = true;
  fire(&Track::mClosedCallback);
}

void Track::fire(std::function<void()> Track::*callback) { callUnlocked(mMutex, this->*callback); }

size_t Track::maxMessageSize() const {
  auto pc = mPc.lock();
  const int mtu = pc ? pc->config().mtu : 1280;
  return size_t(mtu > 60 ? mtu - 60 : 0);
}

// ---- Handlers -----------------------------------------------------------------------------

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
  Description::Media desc = description();
  if (handler)
    handler->mediaChain(desc);
  std::lock_guard lock(mMutex);
  mHandler = std::move(handler);
}

void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler) {
  if (!handler)
    throw std::invalid_argument("null media handler");
  handler->mediaChain(description());
  std::lock_guard lock(mMutex);
  if (mHandler)
    mHandler->addToChain(std::move(handler));
  else
    mHandler = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
  std::lock_guard lock(mMutex);
  return mHandler;
}

void Track::setRtpConfig(std::shared_ptr<RtpPacketizationConfig> config) {
  std::lock_guard lock(mMutex);
  mRtpConfig = std::move(config);
}

std::shared_ptr<RtpPacketizationConfig> Track::rtpConfig() const {
  std::lock_guard lock(mMutex);
  return mRtpConfig;
}

std::set<SSRC> Track::localSsrcs() const {
  std::lock_guard lock(mMutex);
  auto v = mDescription.getSSRCs();
  return std::set<SSRC>(v.begin(), v.end());
}

bool Track::requestKeyframe(SSRC ssrc, bool retransmit) {
  auto handler = getMediaHandler();
  if (!handler)
    return false;
  std::vector<SSRC> ssrcs;
  if (ssrc != 0)
    ssrcs.push_back(ssrc);
  return handler->requestKeyframe(ssrcs, retransmit, sendCallback());
}

bool Track::requestBitrate(unsigned int bitrate) {
  auto handler = getMediaHandler();
  if (!handler)
    return false;
  return handler->requestBitrate(bitrate, sendCallback());
}

// ---- Send path ----------------------------------------------------------------------------

bool Track::attachTransport(const std::shared_ptr<DtlsSrtpTransport> &transport) {
  std::lock_guard lock(mMutex);
  if (mTransportAttached)
    return false;
  mTransport = transport;
  mTransportAttached = true;
  return true;
}

std::shared_ptr<DtlsSrtpTransport> Track::transport() {
  std::lock_guard lock(mMutex);
  return mTransport.lock();
}

message_callback Track::sendCallback() {
  return [weak = weak_from_this()](message_ptr message) {
    if (auto self = weak.lock())
      self->transportSend(std::move(message));
  };
}

void Track::markDscp(Message &message) {
  if (message.dscp == 0)
    message.dscp = mDescription.type() == "audio" ? 46 : 36;
}

bool Track::transportSend(message_ptr message) {
  if (!message || mClosed)
    return false;
  auto srtp = transport();
  if (!srtp)
    return false;
  {
    std::lock_guard lock(mMutex);
    markDscp(*message);
  }
  return srtp->send(message);
}

void Track::send(const message_variant &data) {
  binary bytes = std::visit(
      [](const auto &v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, binary>)
          return v;
        else
          return binary(reinterpret_cast<const byte *>(v.data()), reinterpret_cast<const byte *>(v.data()) + v.size());
      },
      data);
  sendMessage(make_message(std::move(bytes)));
}

bool Track::sendMessage(message_ptr message) {
  if (mClosed)
    throw std::runtime_error("track is closed");
  if (!isOpen())
    throw std::runtime_error("track is not open");
  auto handler = getMediaHandler();
  const auto dir = direction();
  const bool isRtcp = !handler && IsRtcp(*message);
  // RTCP may always go out; media only when our side sends.
  if (!isRtcp && (dir == Description::Direction::RecvOnly || dir == Description::Direction::Inactive)) {
    RTC_LOG(RTC_LOG_WARNING) << "track " << mid() << " does not send in its direction; message dropped";
    return false;
  }
  if (!handler) {
    if (isRtcp)
      message->type = Message::Control;
    transportSend(std::move(message));
    return true;
  }
  message_vector messages{std::move(message)};
  auto send = sendCallback();
  handler->outgoingChain(messages, send);
  // A frame's packets leave together, in as few system calls as the path allows.
  auto srtp = transport();
  if (!srtp || mClosed)
    return true;
  {
    std::lock_guard lock(mMutex);
    for (auto &m : messages)
      if (m)
        markDscp(*m);
  }
  srtp->send(messages.data(), messages.size());
  return true;
}

// ---- Receive path -------------------------------------------------------------------------

void Track::receive(message_vector &messages) {
  if (mClosed)
    return;
  std::lock_guard serial(mIncomingMutex);
  dropUnagreed(messages);
  auto handler = getMediaHandler();
  if (handler)
    handler->incomingChain(messages, sendCallback());
  deliver(messages);
}

// RTP of a payload type the two ends did not agree on would reach a depacketizer for another
// codec, which would hand the application frames it cannot decode.
void Track::dropUnagreed(message_vector &messages) {
  std::bitset<128> agreed;
  {
    std::lock_guard lock(mMutex);
    if (!mAgreed)
      return;
    agreed = mAgreedPayloadTypes;
  }
  messages.erase(std::remove_if(messages.begin(), messages.end(),
                                [&](const message_ptr &m) {
                                  if (!m || m->type == Message::Control)
                                    return false;
                                  return m->size() < 2 || !agreed.test(std::to_integer<size_t>((*m)[1]) & 0x7F);
                                }),
                 messages.end());
}

// Hands received messages to the application: frames to the frame callback, everything else
// to the message callback. Messages wait (at most MaxQueuedMessages, oldest kept) while the
// track is not open or has no callback for them. One thread at a time delivers them, in
// arrival order and without the lock (see CallbackTurn): a callback may wait for a thread
// that uses this track, and one that sets a callback sees the next message go to the new one.
void Track::deliver(message_vector &messages) {
  std::unique_lock lock(mMutex);
  for (auto &m : messages) {
    if (!m)
      continue;
    if (mQueue.size() < MaxQueuedMessages)
      mQueue.push_back(std::move(m));
  }
  mTurn.run(lock, [this] { return nextDelivery(); });
}

std::function<void()> Track::nextDelivery() {
  while (mOpen && !mClosed && !mQueue.empty() && (mFrameCallback || mMessageCallback)) {
    auto m = std::move(mQueue.front());
    mQueue.pop_front();
    if (m->frameInfo) {
      // Frames go to the frame callback only; a message callback never sees them.
      // The depacketizer's frame has no other owner: hand its bytes over without a copy.
      if (auto cb = mFrameCallback)
        return [cb = std::move(cb), m = std::move(m)] {
          FrameInfo info = *m->frameInfo;
          cb(std::move(static_cast<binary &>(*m)), info);
        };
    } else if (auto cb = mMessageCallback) {
      return [cb = std::move(cb), m = std::move(m)] { cb(binary(m->begin(), m->end())); };
    }
    // Non-frame data with only a frame callback is dropped, and so is a frame with only a
    // message callback.
  }
  return nullptr;
}

} // namespace rtc::impl
