/*
 * Turns SCTP messages for one stream into open, message and closed callbacks, and application data
 * into SCTP sends. Arriving data is posted to the connection's queue, where it becomes pending
 * state that `nextCall` hands out one callback at a time; setters and `close` feed the same
 * mechanism from their own threads. `mTransportMutex` covers the stream binding and
 * `mCallbackMutex` the callback state, and the two are not held together. A channel must be
 * attached before it can send, and a locally opened one counts as open only once the peer has
 * answered.
 */
#include "datachannel.hpp"

#include "log.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace rtc::impl {

namespace {

// DCEP message types and channel types (RFC 8832).
constexpr uint8_t kMessageAck = 0x02;
constexpr uint8_t kMessageOpen = 0x03;
constexpr uint8_t kChannelReliable = 0x00;
constexpr uint8_t kChannelPartialRexmit = 0x01;
constexpr uint8_t kChannelPartialTimed = 0x02;
// A flag on top of the three types above: 0x81 is partial reliability by retransmit count,
// unordered.
constexpr uint8_t kChannelUnorderedBit = 0x80;
// Type (1), channel type (1), priority (2), reliability parameter (4), label length (2), protocol
// length (2).
constexpr size_t kOpenHeaderSize = 12;

// High byte first, as the wire format wants: 0x1234 becomes 12 34.
void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}

uint16_t get16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t *p) { return (uint32_t(get16(p)) << 16) | get16(p + 2); }

// If both limits are set the retransmit count wins. `sendOpenRequest` uses the same precedence, so
// the peer is told the policy that is really applied.
SctpTransport::SendOptions optionsFor(const Reliability &r) {
  SctpTransport::SendOptions o;
  o.unordered = r.unordered;
  if (r.maxRetransmits)
    o.maxRetransmits = int(*r.maxRetransmits);
  else if (r.maxPacketLifeTime)
    o.maxPacketLifeTime = int(r.maxPacketLifeTime->count());
  return o;
}

} // namespace

DataChannel::DataChannel(std::shared_ptr<SerialQueue> queue, std::string label, std::string protocol,
                         Reliability reliability)
    : mQueue(std::move(queue)), mLabel(std::move(label)), mProtocol(std::move(protocol)), mReliability(reliability) {}

DataChannel::~DataChannel() = default;

std::optional<uint16_t> DataChannel::stream() const {
  std::lock_guard lock(mTransportMutex);
  return mStream;
}

// The label starts at byte 12 and the protocol follows directly, neither with a terminator. Bytes
// 2 and 3, the priority, are not read, and bytes after the protocol are tolerated.
std::optional<DataChannel::OpenRequest> DataChannel::parseOpen(const binary &bytes) {
  const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
  const size_t size = bytes.size();
  if (size < kOpenHeaderSize || data[0] != kMessageOpen)
    return std::nullopt;
  uint8_t channelType = data[1];
  uint32_t param = get32(&data[4]);
  size_t labelLength = get16(&data[8]);
  size_t protocolLength = get16(&data[10]);
  // Both lengths come from the peer, so they are checked before anything is copied. A 4-byte label
  // and an empty protocol need 16 bytes. The sum is at most 12 + 2 * 65535 and cannot wrap.
  if (kOpenHeaderSize + labelLength + protocolLength > size)
    return std::nullopt;
  OpenRequest req;
  req.label.assign(reinterpret_cast<const char *>(&data[kOpenHeaderSize]), labelLength);
  req.protocol.assign(reinterpret_cast<const char *>(&data[kOpenHeaderSize + labelLength]), protocolLength);
  req.reliability.unordered = (channelType & kChannelUnorderedBit) != 0;
  // With the order bit masked off, 0x82 and 0x02 both select the lifetime case; an unknown type
  // rejects the whole request.
  switch (channelType & ~kChannelUnorderedBit) {
  case kChannelReliable:
    break;
  case kChannelPartialRexmit:
    req.reliability.maxRetransmits = param;
    break;
  case kChannelPartialTimed:
    req.reliability.maxPacketLifeTime = std::chrono::milliseconds(param);
    break;
  default:
    return std::nullopt;
  }
  return req;
}

void DataChannel::attach(std::shared_ptr<SctpTransport> transport, uint16_t stream, size_t maxMessageSize,
                         bool remote) {
  {
    std::lock_guard lock(mTransportMutex);
    mTransport = transport;
    mStream = stream;
  }
  mMaxMessageSize = maxMessageSize;
  // Set without queueing the open event, and `incoming` will then not queue it either because it
  // finds the flag already true. The event has to come from a separate `queueOpen` call; until
  // then messages wait in `mQueued`.
  if (remote)
    mOpen = true;
}

void DataChannel::sendOpenRequest() {
  std::shared_ptr<SctpTransport> transport;
  uint16_t stream;
  {
    std::lock_guard lock(mTransportMutex);
    transport = mTransport.lock();
    // The flag is set only when there is a transport and a stream, so a call made too early does
    // not use up the one request.
    if (!transport || !mStream || mOpenRequested)
      return;
    mOpenRequested = true;
    stream = *mStream;
  }
  uint8_t channelType = kChannelReliable;
  uint32_t param = 0;
  if (mReliability.maxRetransmits) {
    channelType = kChannelPartialRexmit;
    param = *mReliability.maxRetransmits;
  } else if (mReliability.maxPacketLifeTime) {
    channelType = kChannelPartialTimed;
    param = uint32_t(mReliability.maxPacketLifeTime->count());
  }
  if (mReliability.unordered)
    channelType |= kChannelUnorderedBit;
  std::vector<uint8_t> open;
  open.push_back(kMessageOpen);
  open.push_back(channelType);
  put16(open, 0); // priority
  put32(open, param);
  // The length fields hold 16 bits. The same clamp is applied to the bytes below, so header and
  // body agree: a 70000-byte label goes out as its first 65535 bytes.
  put16(open, uint16_t(std::min<size_t>(mLabel.size(), 0xFFFF)));
  put16(open, uint16_t(std::min<size_t>(mProtocol.size(), 0xFFFF)));
  open.insert(open.end(), mLabel.begin(), mLabel.begin() + std::min<size_t>(mLabel.size(), 0xFFFF));
  open.insert(open.end(), mProtocol.begin(), mProtocol.begin() + std::min<size_t>(mProtocol.size(), 0xFFFF));
  // The establishment messages are always reliable and ordered.
  transport->send(stream, SctpTransport::PpidControl, open.data(), open.size(), {});
}

void DataChannel::sendAck() {
  std::shared_ptr<SctpTransport> transport;
  uint16_t stream;
  {
    std::lock_guard lock(mTransportMutex);
    transport = mTransport.lock();
    if (!transport || !mStream)
      return;
    stream = *mStream;
  }
  uint8_t ack = kMessageAck;
  transport->send(stream, SctpTransport::PpidControl, &ack, 1, {});
}

void DataChannel::incoming(uint32_t ppid, binary &&data) {
  if (mClosed)
    return;
  switch (ppid) {
  case SctpTransport::PpidControl:
    if (!data.empty() && uint8_t(data[0]) == kMessageAck) {
      // The exchange lets only the first sign of life queue the open event, whether that is the
      // ACK or a message that overtook it.
      if (!mOpen.exchange(true))
        queueOpen();
    }
    // A repeated OPEN on our stream is ignored.
    return;
  case SctpTransport::PpidString:
  case SctpTransport::PpidStringPartial:
  case SctpTransport::PpidStringEmpty: {
    std::string text;
    // SCTP cannot carry an empty message, so the PPID alone says it is empty and any body bytes
    // are placeholder.
    if (ppid != SctpTransport::PpidStringEmpty)
      text.assign(reinterpret_cast<const char *>(data.data()), data.size());
    // Any message from the peer implies it got our OPEN (RFC 8832, section 6).
    if (!mOpen.exchange(true))
      queueOpen();
    // The task holds a reference, so the channel outlives its owner's release until the message
    // has been handled.
    mQueue->post([self = shared_from_this(), text = std::move(text)]() mutable { self->deliver(std::move(text)); });
    return;
  }
  case SctpTransport::PpidBinary:
  case SctpTransport::PpidBinaryPartial:
  case SctpTransport::PpidBinaryEmpty: {
    binary bin;
    if (ppid != SctpTransport::PpidBinaryEmpty)
      bin = std::move(data);
    if (!mOpen.exchange(true))
      queueOpen();
    mQueue->post([self = shared_from_this(), bin = std::move(bin)]() mutable { self->deliver(std::move(bin)); });
    return;
  }
  default:
    LOG_DEBUG << "dropping message with unknown PPID " << ppid;
    return;
  }
}

void DataChannel::queueOpen() {
  mQueue->post([self = shared_from_this()] { self->triggerOpen(); });
}

void DataChannel::triggerOpen() {
  std::unique_lock lock(mCallbackMutex);
  // A channel closed before this task ran never reports open, and a second queued open does
  // nothing.
  if (mClosed || mOpenFired)
    return;
  mOpenFired = true;
  mOpenPending = true; // until an open callback takes it
  runCallbacks(lock);
}

void DataChannel::deliver(message_variant message) {
  std::unique_lock lock(mCallbackMutex);
  // Tests `mClosedFired`, not `mClosed`: messages posted before the peer's reset are still
  // accepted although `mClosed` may already be set.
  if (mClosedFired)
    return;
  if (mQueued.size() >= kMaxQueued) {
    LOG_WARNING << "data channel receive queue full, dropping message";
    return;
  }
  mQueued.push_back(std::move(message));
  runCallbacks(lock);
}

// Due, in this order: the open event, messages in arrival order once the channel was reported
// open, the closed event (which drops what no callback took), replays of stored events.
void DataChannel::runCallbacks(std::unique_lock<std::mutex> &lock) {
  mTurn.run(lock, [this] { return nextCall(); });
}

// Each branch clears its pending state before returning, so an event cannot be handed out twice,
// and returns a copy of the callback, so a setter may replace it while it runs. With open pending,
// two messages queued, closed decided and all callbacks set, successive calls give open, first
// message, second message, closed, then null.
std::function<void()> DataChannel::nextCall() {
  if (mOpenPending && mOpenCallback) {
    mOpenPending = false;
    return mOpenCallback;
  }
  // Depends on open having been reported, not on an open callback being set, so a user who never
  // sets one still gets messages.
  if (mOpenFired && mMessageCallback && !mQueued.empty()) {
    auto message = std::move(mQueued.front());
    mQueued.pop_front();
    return [cb = mMessageCallback, message = std::move(message)]() mutable { cb(std::move(message)); };
  }
  if (mClosedFired && !mClosedReported)
    return takeClosed();
  if (mClosedPending && mClosedCallback) {
    mClosedPending = false;
    return mClosedCallback;
  }
  if (mErrorPending && mErrorCallback) {
    auto error = std::move(*mErrorPending);
    mErrorPending.reset();
    return [cb = mErrorCallback, error = std::move(error)]() mutable { cb(std::move(error)); };
  }
  return nullptr;
}

std::function<void()> DataChannel::takeClosed() {
  mClosedReported = true;
  mQueued.clear(); // nothing is delivered after closed
  if (!mClosedCallback) {
    mClosedPending = true;
    // Not null, which would tell the loop that nothing is due and keep it from looking at what
    // comes after closed.
    return [] {};
  }
  return mClosedCallback;
}

void DataChannel::send(const message_variant &data) {
  if (auto *bin = std::get_if<binary>(&data))
    sendBytes(bin->data(), bin->size(), false);
  else {
    const auto &text = std::get<std::string>(data);
    sendBytes(text.data(), text.size(), true);
  }
}

// Requires a stream but not `mOpen`, so the opening side can send before the peer's ACK arrives.
void DataChannel::sendBytes(const void *data, size_t size, bool text) {
  if (mClosed)
    throw std::runtime_error("data channel is closed");
  std::shared_ptr<SctpTransport> transport;
  uint16_t stream;
  {
    std::lock_guard lock(mTransportMutex);
    transport = mTransport.lock();
    if (!transport || !mStream)
      throw std::runtime_error("data channel is not open");
    stream = *mStream;
  }
  uint32_t ppid = text ? (size ? SctpTransport::PpidString : SctpTransport::PpidStringEmpty)
                       : (size ? SctpTransport::PpidBinary : SctpTransport::PpidBinaryEmpty);
  size_t max = mMaxMessageSize;
  // Zero means no limit. A message of exactly `max` bytes passes: with 65536, 65537 is the first
  // size refused.
  if (max != 0 && size > max)
    throw std::invalid_argument("message larger than the maximum message size " + std::to_string(max));
  if (!transport->send(stream, ppid, static_cast<const uint8_t *>(data), size, optionsFor(mReliability)))
    throw std::runtime_error("data channel transport is not connected");
}

// The exchange makes one caller do the reset, however many of `close` and `remoteClosed` run. The
// transport is called after the lock is released.
void DataChannel::closeStream() {
  if (mClosed.exchange(true))
    return;
  std::shared_ptr<SctpTransport> transport;
  std::optional<uint16_t> stream;
  {
    std::lock_guard lock(mTransportMutex);
    transport = mTransport.lock();
    stream = mStream;
  }
  if (transport && stream)
    transport->resetStream(*stream);
}

void DataChannel::close() {
  closeStream();
  std::unique_lock lock(mCallbackMutex);
  // Whoever flips this first, here or in `triggerClosed`, reports closed; the other returns.
  if (mClosedFired.exchange(true))
    return;
  // With no callback running, the normal order applies: messages that can be delivered go out
  // first, then closed.
  if (!mTurn.held()) {
    runCallbacks(lock);
    return;
  }
  // Another callback of this channel is running, on this thread (closing from inside it) or on
  // another one, which may be waiting for this very call: report closed here and now all the
  // same. The running loop delivers nothing more once it is reported.
  auto closed = takeClosed();
  // The callback may call back into the channel, which would deadlock on this mutex.
  lock.unlock();
  closed();
}

void DataChannel::remoteClosed() {
  // Answer the peer's reset with ours so the stream can be reused.
  closeStream();
  // Posted rather than run here, so messages already posted by `incoming` are handled before
  // closed is decided.
  mQueue->post([self = shared_from_this()] { self->triggerClosed(); });
}

void DataChannel::transportClosed() {
  // Set directly because there is no association left to reset a stream on; a later `close` then
  // skips the reset too.
  mClosed = true;
  mQueue->post([self = shared_from_this()] { self->triggerClosed(); });
}

void DataChannel::triggerClosed() {
  std::unique_lock lock(mCallbackMutex);
  if (mClosedFired.exchange(true))
    return;
  // Unlike `close`, this leaves the report to another thread if that one is already running
  // callbacks.
  runCallbacks(lock);
}

void DataChannel::onOpen(std::function<void()> cb) {
  std::unique_lock lock(mCallbackMutex);
  mOpenCallback = std::move(cb);
  runCallbacks(lock);
}

void DataChannel::onClosed(std::function<void()> cb) {
  std::unique_lock lock(mCallbackMutex);
  mClosedCallback = std::move(cb);
  runCallbacks(lock);
}

void DataChannel::onError(std::function<void(std::string)> cb) {
  std::unique_lock lock(mCallbackMutex);
  mErrorCallback = std::move(cb);
  runCallbacks(lock);
}

// Setting the callback delivers what is queued, up to `kMaxQueued` messages, provided open has
// been reported.
void DataChannel::onMessage(std::function<void(message_variant)> cb) {
  std::unique_lock lock(mCallbackMutex);
  mMessageCallback = std::move(cb);
  runCallbacks(lock);
}

void DataChannel::waitCallbacks() {
  std::unique_lock lock(mCallbackMutex);
  mTurn.waitIdle(lock);
}

// Neither waits for a running callback, which continues on its own copy, nor clears pending
// events: those not yet taken go to a callback set later.
void DataChannel::resetCallbacks() {
  std::lock_guard lock(mCallbackMutex);
  mOpenCallback = nullptr;
  mClosedCallback = nullptr;
  mErrorCallback = nullptr;
  mMessageCallback = nullptr;
}

} // namespace rtc::impl
