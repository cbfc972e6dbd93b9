// A data channel on the SCTP association, opened with the data-channel establishment
// protocol (RFC 8832). Either side may open one; the stream id parity follows the DTLS role.
//
// Callbacks: open/closed/error are "stored": an event that happened before its callback was
// set is replayed inside the setter. Messages are queued (at most kMaxQueued, newest dropped)
// until a message callback is set; setting it flushes the queue on the setter's thread.
// No lock is held while a callback runs, so a callback may use the channel, set its callbacks
// or wait for a thread that does. One thread at a time runs the channel's callbacks, in event
// order (open, then messages in arrival order, then closed); an event or a setter that finds
// another thread running them leaves the work to that thread (so the replay or flush happens
// there, once its current callback returns) instead of waiting for it. The one exception is
// close(), which reports closed on its own thread at once: a message callback already running
// elsewhere may then still be returning, but none starts afterwards.
#pragma once

#include "channel.hpp"
#include "common.hpp"
#include "message.hpp"
#include "sctptransport.hpp"
#include "threadpool.hpp"
#include "unlockedcall.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rtc::impl {

class DataChannel final : public Channel, public std::enable_shared_from_this<DataChannel> {
public:
  static constexpr size_t kMaxQueued = 1024;

  DataChannel(std::shared_ptr<SerialQueue> queue, std::string label, std::string protocol, Reliability reliability);
  ~DataChannel() override;

  std::string label() const { return mLabel; }
  std::string protocol() const { return mProtocol; }
  std::optional<uint16_t> stream() const;
  bool isOpen() const override { return mOpen && !mClosed; }
  bool isClosed() const { return mClosed; }
  size_t maxMessageSize() const { return mMaxMessageSize; }

  // Throws std::invalid_argument when larger than the negotiated maximum, std::runtime_error
  // when the channel cannot send (closed, or not yet given a stream).
  void send(const message_variant &data) override;
  // The same from a caller's buffer, without building a message first.
  void sendBytes(const void *data, size_t size, bool text);
  // Closes our side: resets the stream and fires the closed callback on this thread.
  void close() override;

  void onOpen(std::function<void()> cb) override;
  void onClosed(std::function<void()> cb) override;
  void onError(std::function<void(std::string)> cb) override;
  void onMessage(std::function<void(message_variant)> cb) override;
  void resetCallbacks() override;
  // Returns once no other thread runs this channel's callbacks.
  void waitCallbacks() override;

  // ---- Used by the peer connection -----------------------------------------------------
  // Binds the channel to an SCTP stream. `remote`: the peer opened it (already open).
  void attach(std::shared_ptr<SctpTransport> transport, uint16_t stream, size_t maxMessageSize, bool remote);
  void sendOpenRequest();
  void sendAck();
  // A message for this stream (network thread). Returns false for a malformed control message.
  void incoming(uint32_t ppid, binary &&data);
  // The peer reset its side of the stream (network thread).
  void remoteClosed();
  // The association is gone; the closed callback is queued on the connection's queue.
  void transportClosed();
  // Queues the open callback on the connection's queue (after the data-channel callback).
  void queueOpen();

  // DCEP parsing of an OPEN message: label, protocol, reliability; nullopt if malformed.
  struct OpenRequest {
    std::string label, protocol;
    Reliability reliability;
  };
  static std::optional<OpenRequest> parseOpen(const binary &data);

private:
  void triggerOpen();
  void triggerClosed();
  // Marks the channel closed and resets its stream, the first time only.
  void closeStream();
  void deliver(message_variant message);
  // Runs the callbacks that are due unless another thread does; called with mCallbackMutex
  // held, returns with it held.
  void runCallbacks(std::unique_lock<std::mutex> &lock);
  // The next due callback bound to its arguments, taken off the pending state; null when
  // nothing is due. Caller holds mCallbackMutex.
  std::function<void()> nextCall();
  // Marks closed as reported and drops what was still queued; returns the closed callback
  // (a no-op one, with the event kept for onClosed, when none is set). Caller holds
  // mCallbackMutex.
  std::function<void()> takeClosed();

  const std::shared_ptr<SerialQueue> mQueue;
  const std::string mLabel, mProtocol;
  const Reliability mReliability;

  mutable std::mutex mTransportMutex;
  std::weak_ptr<SctpTransport> mTransport;
  std::optional<uint16_t> mStream;
  std::atomic<size_t> mMaxMessageSize{65536};

  std::atomic<bool> mOpen = false;
  std::atomic<bool> mClosed = false;
  std::atomic<bool> mClosedFired = false; // closed is decided; no message is taken any more
  bool mOpenRequested = false;

  std::mutex mCallbackMutex; // guards what follows; never held while a callback runs
  std::function<void()> mOpenCallback, mClosedCallback;
  std::function<void(std::string)> mErrorCallback;
  std::function<void(message_variant)> mMessageCallback;
  bool mOpenFired = false;                           // reported open: messages may go out
  bool mClosedReported = false;                      // closed went to its callback or waits for one
  bool mOpenPending = false, mClosedPending = false; // happened, waiting for a callback
  std::optional<std::string> mErrorPending;
  std::deque<message_variant> mQueued;
  CallbackTurn mTurn;
};

} // namespace rtc::impl
