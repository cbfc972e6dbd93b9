// SCTP over DTLS with usrsctp (RFC 8261): one association per peer connection, messages
// carried on streams with their payload protocol identifiers. The data-channel protocol on
// top lives in datachannel.*; this layer only moves (stream, ppid, message) triples.
//
// Threads: usrsctp runs without its own threads; its timers and all input run on the network
// thread, and so do the receive and state callbacks. send() may be called from any thread:
// mSendMutex orders sends and the backlog of messages that did not fit the send buffer.
// usrsctp may call back into conn_output (and so into DTLS) from any thread that calls it,
// which is why DTLS never holds its lock while calling up here.
#pragma once

#include "common.hpp"
#include "netthread.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace rtc::impl {

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
public:
  enum class State { New, Connecting, Connected, Disconnected, Failed };

  // Payload protocol identifiers (RFC 8831).
  enum Ppid : uint32_t {
    PpidControl = 50,
    PpidString = 51,
    PpidBinaryPartial = 52,
    PpidBinary = 53,
    PpidStringPartial = 54,
    PpidStringEmpty = 56,
    PpidBinaryEmpty = 57,
  };

  struct Callbacks {
    std::function<void(State)> state;                                       // network thread
    std::function<void(uint16_t stream, uint32_t ppid, binary &&)> message; // network thread
    std::function<void(uint16_t stream)> incomingReset;                     // network thread
    std::function<bool(const uint8_t *, size_t)> sendPacket;                // to DTLS, any thread
    // Sends what sendPacket queued. Called off the network thread once a call's packets are
    // made (the network thread sends its own at the end of each wake-up).
    std::function<void()> flush;
  };

  struct SendOptions {
    bool unordered = false;
    int maxRetransmits = -1;    // >=0: partial reliability by retransmissions
    int maxPacketLifeTime = -1; // >=0: partial reliability by time (ms)
  };

  static constexpr uint16_t kDefaultPort = 5000;
  static constexpr uint16_t kMaxStreams = 1024;
  // Path MTU for usrsctp, which excludes the 12-byte common header: with DTLS overhead
  // every packet stays within a 1200-byte datagram.
  static constexpr uint32_t kPathMtu = 1151;

  SctpTransport(uint16_t localPort, uint16_t remotePort, size_t maxReceiveSize, Callbacks callbacks);
  ~SctpTransport();

  // Creates, binds and connects the socket on the network thread (simultaneous open).
  void start();
  // One decrypted DTLS record. Network thread.
  void incoming(const uint8_t *data, size_t size);
  // Queues one message; false when the association is gone. Any thread.
  bool send(uint16_t stream, uint32_t ppid, const uint8_t *data, size_t size, const SendOptions &options);
  // Resets our outgoing side of a stream (closes a data channel), after queued messages.
  void resetStream(uint16_t stream);
  // Flushes queued messages, shuts the association down gracefully (bounded wait) and
  // closes the socket. Must not be called on the network thread.
  void stop();

  State state() const { return mState; }
  size_t bufferedAmount() const;

private:
  struct Pending {
    uint16_t stream;
    uint32_t ppid; // 0 with reset = true
    std::vector<uint8_t> data;
    SendOptions options;
    bool reset = false;
  };

  static int onReceive(struct socket *sock, union sctp_sockstore addr, void *data, size_t len, struct sctp_rcvinfo info,
                       int flags, void *ulp);
  static int onSendSpace(struct socket *sock, uint32_t free, void *ulp);
  static int onConnOutput(void *addr, void *buffer, size_t length, uint8_t tos, uint8_t df);
  static std::shared_ptr<SctpTransport> lookup(void *token);

  void handleData(const uint8_t *data, size_t len, uint16_t stream, uint32_t ppid, int flags);
  void handleNotification(const uint8_t *data, size_t len);
  void changeState(State state);
  // Sends what it can from the backlog; caller holds mSendMutex.
  void flushLocked();
  bool trySendLocked(const Pending &p);
  // Sends one message from the caller's buffer: 1 sent (or dropped on error), 0 would block.
  int sendNowLocked(uint16_t stream, uint32_t ppid, const uint8_t *data, size_t size, const SendOptions &options);
  void doReset(uint16_t stream);
  void flushOutput();
  // Network thread only: closes the socket and makes usrsctp forget this transport.
  void releaseSocket();

  const uint16_t mLocalPort, mRemotePort;
  const size_t mMaxReceiveSize;
  Callbacks mCallbacks;
  uintptr_t mToken = 0;
  struct socket *mSocket = nullptr;

  mutable std::mutex mSendMutex;
  std::deque<Pending> mBacklog;
  bool mClosing = false; // set once stop() closes the socket
  size_t mBacklogBytes = 0;

  // Partial messages being joined, per stream (network thread only).
  std::map<uint16_t, binary> mPartial;
  std::map<uint16_t, bool> mPartialTooLarge;

  std::atomic<State> mState = State::New;
  std::mutex mStopMutex;
  std::condition_variable mStopCondition;
  bool mShutdownDone = false;
};

} // namespace rtc::impl
