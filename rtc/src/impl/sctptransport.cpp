/*
 * Runs one SCTP association over a packet callback instead of an IP socket, using usrsctp's
 * AF_CONN mode. Outgoing messages go from send() straight into usrsctp, or wait in mBacklog until
 * usrsctp reports room; the packets it builds leave through onConnOutput(). The peer's packets
 * enter through incoming() and surface as message, reset and state callbacks. usrsctp holds an
 * integer token rather than a pointer, and lookup() turns it into a live transport or null.
 * start() creates socket and token on the network thread, and stop() drains, shuts down and
 * releases them there, with mSendMutex keeping senders off a released socket.
 */
#include "sctptransport.hpp"

#include "log.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace rtc::impl {

namespace {

// Per-socket send and receive buffers; the receive one is the window the peer may fill. Between
// two processes on loopback 4 MB moved 64 KiB messages 15-25% faster than 1 MB on a busy
// machine. Both are limits, not allocations.
constexpr int kBufferSize = 4 * 1024 * 1024;
// usrsctp calls onSendSpace() once this much of the send buffer is free: 4 MiB / 4 = 1 MiB, so one
// flush can move many messages.
constexpr uint32_t kSendSpaceThreshold = kBufferSize / 4;
constexpr auto kTimerTick = std::chrono::milliseconds(10);
constexpr auto kShutdownWait = std::chrono::milliseconds(1000);
// Bounds what waits in mBacklog, on top of what usrsctp's own send buffer holds.
constexpr size_t kMaxBacklogBytes = 64 * 1024 * 1024;

// The network thread lives as long as the process and is never joined, so it can still release
// a transport while static objects are destroyed at exit: the registry and its lock are never
// destroyed.
std::mutex &gTransportsMutex = *new std::mutex;
// Weak pointers, so that being registered does not keep a transport alive and a late usrsctp
// callback simply finds nothing.
std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>> &gTransports =
    *new std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>>;
// Starts at 1 because an mToken of 0 means "not registered". Counting up instead of using the
// object's address keeps a stale token from reaching a newer transport. Guarded by
// gTransportsMutex.
uintptr_t gNextToken = 1;

void debugPrint(const char *format, ...) {
  if (!log::enabled(RTC_LOG_VERBOSE))
    return;
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  LOG_VERBOSE << "usrsctp: " << buf;
}

// usrsctp is initialised once, without threads; its clock is driven from the network thread.
void initGlobal(int (*output)(void *, void *, size_t, uint8_t, uint8_t)) {
  static std::once_flag once;
  // These settings are process-wide: the first transport applies them, and later calls do nothing,
  // whatever `output` they pass.
  std::call_once(once, [output] {
    usrsctp_init_nothreads(0, output, debugPrint);
    // Every SCTP packet travels inside a DTLS record, whose authentication already rejects
    // any damage: usrsctp checks no checksum on input and leaves the one on output to us.
    usrsctp_enable_crc32c_offload();
    // Packets here carry no IP header, so there is no ECN mark to read or set.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Needed for the retransmission and lifetime limits that sendNowLocked() attaches to messages.
    usrsctp_sysctl_set_sctp_pr_enable(1);
    // Needed for the stream resets that doReset() requests.
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(SctpTransport::kMaxStreams);
    usrsctp_sysctl_set_sctp_nr_incoming_streams_default(SctpTransport::kMaxStreams);
    usrsctp_sysctl_set_sctp_sendspace(kBufferSize);
    usrsctp_sysctl_set_sctp_recvspace(kBufferSize);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
    // Faster recovery than the defaults tuned for the open Internet of the 2000s.
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    // A heartbeat every 5 s keeps answered traffic on an idle association: ICE consent counts
    // it as the peer's answer.
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(5000);

    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    static auto *timer = new NetThread::Timer(); // runs for the life of the process
    NetThread::instance().post([last] {
      NetThread::instance().schedule(*timer, kTimerTick, [last] {
        auto now = std::chrono::steady_clock::now();
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last);
        // `last` moves on by the whole milliseconds reported, not to `now`, so fractions are not
        // lost. With ticks 10.7 ms apart, the first reports 10 and carries 0.7; the second sees
        // 11.4 and reports 11.
        if (elapsed.count() > 0) {
          *last += elapsed;
          usrsctp_handle_timers(uint32_t(elapsed.count()));
        }
        return true;
      });
    });
  });
}

} // namespace

SctpTransport::SctpTransport(uint16_t localPort, uint16_t remotePort, size_t maxReceiveSize, Callbacks callbacks)
    : mLocalPort(localPort), mRemotePort(remotePort), mMaxReceiveSize(maxReceiveSize),
      mCallbacks(std::move(callbacks)) {
  initGlobal(onConnOutput);
}

// By now the registry's weak pointer has expired, so packets produced by closing here find no
// transport and are not sent. stop() releases while the object is alive, so its closing packets
// can still leave.
SctpTransport::~SctpTransport() {
  // stop() normally ran already; make sure usrsctp forgets us.
  if (mSocket || mToken) {
    NetThread::instance().run([this] { releaseSocket(); });
  }
}

// Runs on the network thread. The socket is closed while the token is still registered, because
// closing may emit an abort that onConnOutput() must look up. Both fields are zeroed, so a second
// call does nothing.
void SctpTransport::releaseSocket() {
  if (mSocket) {
    usrsctp_close(mSocket);
    mSocket = nullptr;
  }
  if (mToken) {
    usrsctp_deregister_address(reinterpret_cast<void *>(mToken));
    std::lock_guard lock(gTransportsMutex);
    gTransports.erase(mToken);
    mToken = 0;
  }
}

// Returns an owning pointer, so the transport cannot be destroyed while a usrsctp callback is
// using it. Null for an unknown token or a transport already being destroyed.
std::shared_ptr<SctpTransport> SctpTransport::lookup(void *token) {
  std::lock_guard lock(gTransportsMutex);
  auto it = gTransports.find(reinterpret_cast<uintptr_t>(token));
  return it != gTransports.end() ? it->second.lock() : nullptr;
}

void SctpTransport::start() {
  auto self = shared_from_this();
  NetThread::instance().run([this, self] {
    if (mSocket)
      return;
    {
      // The token must be registered before connecting: usrsctp_connect() sends the first packet
      // through onConnOutput(), which finds the transport by it.
      std::lock_guard lock(gTransportsMutex);
      mToken = gNextToken++;
      gTransports.emplace(mToken, weak_from_this());
    }
    void *token = reinterpret_cast<void *>(mToken);
    usrsctp_register_address(token);
    // The token serves twice: as the AF_CONN address passed to onConnOutput() and as the user
    // pointer passed to onReceive() and onSendSpace(). SOCK_STREAM gives a one-to-one socket, with
    // a single association.
    mSocket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, onReceive, onSendSpace, kSendSpaceThreshold, token);
    if (!mSocket)
      throw std::runtime_error("usrsctp_socket failed");
    // Lets connect return at once with EINPROGRESS, and lets a send into a full buffer report
    // EWOULDBLOCK, which sendNowLocked() turns into "wait".
    usrsctp_set_non_blocking(mSocket, 1);

    // A refused option is logged and setup goes on; failures of socket, bind and connect throw.
    auto setopt = [this](int level, int name, const void *value, socklen_t len, const char *what) {
      if (usrsctp_setsockopt(mSocket, level, name, value, len) != 0)
        LOG_WARNING << "SCTP option " << what << " failed: " << strerror(errno);
    };
    // Closing aborts at once: the graceful part is done before, in stop().
    struct linger lingerOpt {
      1, 0
    };
    setopt(SOL_SOCKET, SO_LINGER, &lingerOpt, sizeof(lingerOpt), "SO_LINGER");
    int bufferSize = kBufferSize;
    setopt(SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize), "SO_SNDBUF");
    setopt(SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize), "SO_RCVBUF");
    int on = 1;
    setopt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on), "SCTP_RECVRCVINFO");
    // Turns off Nagle-style bundling delay, so small messages are not held back waiting for more
    // data.
    setopt(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on), "SCTP_NODELAY");
    struct sctp_assoc_value reset {};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    setopt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset), "SCTP_ENABLE_STREAM_RESET");
    // These events arrive through onReceive() flagged MSG_NOTIFICATION. Without the subscription
    // the transport would not learn that it connected, lost its peer or had a stream reset.
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT, SCTP_SENDER_DRY_EVENT,
                          SCTP_PARTIAL_DELIVERY_EVENT}) {
      struct sctp_event event {};
      event.se_assoc_id = SCTP_ALL_ASSOC;
      event.se_on = 1;
      event.se_type = type;
      setopt(IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event), "SCTP_EVENT");
    }
    struct sctp_initmsg init {};
    // A proposal: the number of streams in use is the smaller of what one end asks for and what
    // the other accepts.
    init.sinit_num_ostreams = kMaxStreams;
    init.sinit_max_instreams = kMaxStreams;
    setopt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init), "SCTP_INITMSG");
    struct sctp_paddrparams params {};
    // AF_CONN has no IP route from which to learn a packet size, so discovery is off and usrsctp
    // cuts messages to fit kPathMtu.
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kPathMtu;
    setopt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof(params), "SCTP_PEER_ADDR_PARAMS");
    struct sctp_sack_info sack {};
    sack.sack_assoc_id = SCTP_ALL_ASSOC;
    sack.sack_delay = 20;
    // Acknowledge every second packet, or after 20 ms when no second one comes.
    sack.sack_freq = 2;
    setopt(IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof(sack), "SCTP_DELAYED_SACK");

    struct sockaddr_conn local {};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(mLocalPort);
    local.sconn_addr = token;
    if (usrsctp_bind(mSocket, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0)
      throw std::runtime_error(std::string("usrsctp_bind failed: ") + strerror(errno));
    struct sockaddr_conn remote {};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(mRemotePort);
    remote.sconn_addr = token;
    // Set before connecting, so that a result arriving during or just after the call is not
    // overwritten by Connecting.
    changeState(State::Connecting);
    int ret = usrsctp_connect(mSocket, reinterpret_cast<struct sockaddr *>(&remote), sizeof(remote));
    // EINPROGRESS is the normal outcome on a non-blocking socket; the real result comes later as
    // SCTP_ASSOC_CHANGE.
    if (ret != 0 && errno != EINPROGRESS)
      throw std::runtime_error(std::string("usrsctp_connect failed: ") + strerror(errno));
  });
}

// Packets that come before start() or after the release are dropped, because mToken is 0 then.
void SctpTransport::incoming(const uint8_t *data, size_t size) {
  if (!mToken || size == 0)
    return;
  usrsctp_conninput(reinterpret_cast<void *>(mToken), data, size, 0);
}

// usrsctp calls this for each outgoing packet, on whichever thread entered it: the network thread
// for timers and input, or an application thread inside send(). In the latter case mSendMutex is
// held, so the sendPacket callback must not call back into this transport's sending methods.
int SctpTransport::onConnOutput(void *addr, void *buffer, size_t length, uint8_t, uint8_t) {
  auto transport = lookup(addr);
  if (!transport || !transport->mCallbacks.sendPacket)
    return -1;
  // The peer checks the CRC32C of the common header (RFC 9260 6.8), so it must be right.
  if (length >= 12) {
    // The 12-byte common header is two 2-byte ports, a 4-byte verification tag, then the checksum
    // at bytes 8 to 11. The CRC is defined over the packet with that field zeroed, hence the
    // memset first.
    auto *packet = static_cast<uint8_t *>(buffer);
    std::memset(packet + 8, 0, 4);
    const uint32_t crc = usrsctp_crc32c(packet, length);
    std::memcpy(packet + 8, &crc, 4);
  }
  return transport->mCallbacks.sendPacket(static_cast<const uint8_t *>(buffer), length) ? 0 : -1;
}

int SctpTransport::onReceive(struct socket *, union sctp_sockstore, void *data, size_t len, struct sctp_rcvinfo info,
                             int flags, void *ulp) {
  // usrsctp hands over a malloc'ed buffer that we must free whatever happens.
  std::unique_ptr<void, void (*)(void *)> owned(data, free);
  auto transport = lookup(ulp);
  if (!transport || !data)
    return 1;
  // An exception from an application callback must not unwind through usrsctp's C frames.
  try {
    if (flags & MSG_NOTIFICATION)
      transport->handleNotification(static_cast<const uint8_t *>(data), len);
    else
      transport->handleData(static_cast<const uint8_t *>(data), len, info.rcv_sid, ntohl(info.rcv_ppid), flags);
  } catch (const std::exception &e) {
    LOG_WARNING << "SCTP receive: " << e.what();
  }
  return 1;
}

int SctpTransport::onSendSpace(struct socket *, uint32_t, void *ulp) {
  // send() takes mSendMutex and then enters usrsctp. Taking that mutex here, already inside
  // usrsctp, would reverse the order and could deadlock.
  auto transport = lookup(ulp);
  if (!transport)
    return 0;
  // Called from inside usrsctp: flush later, outside its call stack.
  NetThread::instance().post([weak = std::weak_ptr<SctpTransport>(transport)] {
    if (auto t = weak.lock()) {
      std::lock_guard lock(t->mSendMutex);
      t->flushLocked();
    }
  });
  return 0;
}

// usrsctp may deliver a message in pieces, the last one flagged MSG_EOR. Pieces gather per stream:
// 100, 100 and 50 bytes with MSG_EOR on the third produce one 250-byte callback.
void SctpTransport::handleData(const uint8_t *data, size_t len, uint16_t stream, uint32_t ppid, int flags) {
  const auto *bytes = reinterpret_cast<const byte *>(data);
  auto it = mPartial.find(stream);
  // Both conditions matter: MSG_EOR with an entry in mPartial marks the tail of a message, which
  // must be joined to its earlier pieces.
  if (it == mPartial.end() && (flags & MSG_EOR)) {
    // The common case: a whole message in one piece, copied once.
    if (len > mMaxReceiveSize + 1) {
      LOG_WARNING << "dropping SCTP message larger than " << mMaxReceiveSize << " bytes on stream " << stream;
      return;
    }
    if (mCallbacks.message)
      mCallbacks.message(stream, ppid, binary(bytes, bytes + len));
    return;
  }
  auto &partial = mPartial[stream];
  bool &tooLarge = mPartialTooLarge[stream];
  if (!tooLarge) {
    // The bound is one byte above the limit: with mMaxReceiveSize 1000, a total of 1001 bytes
    // passes and 1002 is dropped.
    if (partial.size() + len > mMaxReceiveSize + 1) {
      // Larger than we advertised: drop the whole message rather than buffer without bound.
      LOG_WARNING << "dropping SCTP message larger than " << mMaxReceiveSize << " bytes on stream " << stream;
      // Stays set until MSG_EOR, so the remaining pieces are discarded too and not mistaken for
      // the start of a new message.
      tooLarge = true;
      // Swapping with a temporary frees the memory at once; clear() would keep the capacity.
      binary().swap(partial);
    } else {
      partial.insert(partial.end(), bytes, bytes + len);
    }
  }
  if (!(flags & MSG_EOR))
    return;
  binary message;
  message.swap(partial);
  // Copied because the erase below destroys what `tooLarge` refers to. Both entries go before the
  // callback runs, so the next message starts fresh even if it throws.
  bool drop = tooLarge;
  mPartial.erase(stream);
  mPartialTooLarge.erase(stream);
  if (!drop && mCallbacks.message)
    mCallbacks.message(stream, ppid, std::move(message));
}

void SctpTransport::handleNotification(const uint8_t *data, size_t len) {
  if (len < 8) // notification header
    return;
  auto *n = reinterpret_cast<const union sctp_notification *>(data);
  switch (n->sn_header.sn_type) {
  case SCTP_ASSOC_CHANGE: {
    if (len < sizeof(struct sctp_assoc_change))
      return;
    const auto &change = n->sn_assoc_change;
    if (change.sac_state == SCTP_COMM_UP) {
      changeState(State::Connected);
    } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
               change.sac_state == SCTP_CANT_STR_ASSOC) {
      {
        // Set under mStopMutex so that stop(), which tests it under the same mutex, cannot miss
        // the wakeup.
        std::lock_guard lock(mStopMutex);
        mShutdownDone = true;
      }
      mStopCondition.notify_all();
      // Losing a working association is Disconnected; never having had one is Failed. If
      // SCTP_SHUTDOWN_EVENT already made it Disconnected, this asks for Failed, but changeState()
      // keeps Disconnected and reports nothing.
      changeState(mState == State::Connected ? State::Disconnected : State::Failed);
    }
    break;
  }
  case SCTP_SHUTDOWN_EVENT:
    changeState(State::Disconnected);
    break;
  case SCTP_STREAM_RESET_EVENT: {
    const auto &event = n->sn_strreset_event;
    if (len < sizeof(struct sctp_stream_reset_event))
      return;
    // The stream list fills the rest of the event, two bytes per id: 16 bytes with a 12-byte
    // header give (16 - 12) / 2 = 2 streams. The smaller of the two lengths is used so that the
    // list is not read past the buffer.
    size_t count =
        (std::min<size_t>(event.strreset_length, len) - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t);
    // Only the peer's resets of its sending side are passed on; events about our own outgoing
    // resets are ignored.
    if (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
      for (size_t i = 0; i < count; ++i)
        if (mCallbacks.incomingReset)
          mCallbacks.incomingReset(event.strreset_stream_list[i]);
    break;
  }
  // usrsctp has nothing left to send, so treat it as send space and let the backlog flush.
  case SCTP_SENDER_DRY_EVENT:
    onSendSpace(nullptr, 0, reinterpret_cast<void *>(mToken));
    break;
  default:
    break;
  }
}

void SctpTransport::changeState(State state) {
  State previous = mState.exchange(state);
  if (previous == state)
    return;
  // Disconnected and Failed are final: the old state is put back and no callback runs.
  if (previous == State::Disconnected || previous == State::Failed) {
    mState = previous;
    return;
  }
  if (mCallbacks.state)
    mCallbacks.state(state);
}

// Needs mSendMutex. False means "no room, keep the entry and retry"; a reset counts as done even
// when usrsctp refuses it.
bool SctpTransport::trySendLocked(const Pending &p) {
  if (p.reset) {
    doReset(p.stream);
    return true;
  }
  return sendNowLocked(p.stream, p.ppid, p.data.data(), p.data.size(), p.options) != 0;
}

// Returns 1 when the message is finished with, either accepted or dropped on a lasting error, and
// 0 when it must wait for buffer space.
int SctpTransport::sendNowLocked(uint16_t stream, uint32_t ppid, const uint8_t *data, size_t size,
                                 const SendOptions &options) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  // usrsctp carries the PPID unchanged, so both ends use network order; onReceive() converts it
  // back.
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.unordered ? SCTP_UNORDERED : 0);
  // A negative value means no limit, and maxRetransmits wins when both are set. A value of 0 means
  // sent once and not repeated.
  if (options.maxRetransmits >= 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = uint32_t(options.maxRetransmits);
  } else if (options.maxPacketLifeTime >= 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = uint32_t(options.maxPacketLifeTime);
  }
  // An empty message cannot be sent: the empty PPIDs carry one ignored byte instead.
  static const uint8_t zero = 0;
  if (size == 0) {
    data = &zero;
    size = 1;
  }
  ssize_t ret = usrsctp_sendv(mSocket, data, size, nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
  if (ret >= 0)
    return 1;
  if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS)
    return 0;
  LOG_WARNING << "SCTP send failed: " << strerror(errno);
  return 1; // dropped: do not wedge the queue
}

// Needs mSendMutex. An entry is removed only after trySendLocked() is done with it, so when space
// runs out it stays at the front and order is kept.
void SctpTransport::flushLocked() {
  if (mClosing || !mSocket || mState != State::Connected)
    return;
  while (!mBacklog.empty()) {
    if (!trySendLocked(mBacklog.front()))
      return;
    mBacklogBytes -= mBacklog.front().data.size();
    mBacklog.pop_front();
  }
}

// True means the message was handed to usrsctp or queued, not that the peer received it. False
// means not connected, closing, or backlog full.
bool SctpTransport::send(uint16_t stream, uint32_t ppid, const uint8_t *data, size_t size, const SendOptions &options) {
  State state = mState;
  if (state != State::Connected)
    return false;
  bool ok = true;
  {
    std::lock_guard lock(mSendMutex);
    // Checked under the lock because stop() sets mClosing under it before the socket is released.
    if (mClosing)
      return false;
    // Straight from the caller's buffer when nothing is queued; copy only what must wait.
    if (!(mBacklog.empty() && mSocket && sendNowLocked(stream, ppid, data, size, options))) {
      // Reached when usrsctp has no room or older messages are waiting, which a direct send would
      // overtake. The cap is 67108864 bytes: with 67000000 waiting, a 100000-byte message is
      // queued and a 200000-byte one is refused.
      if (mBacklogBytes + size > kMaxBacklogBytes) {
        LOG_WARNING << "SCTP send backlog full, dropping message";
        ok = false;
      } else {
        mBacklogBytes += size;
        mBacklog.push_back(Pending{stream, ppid, std::vector<uint8_t>(data, data + size), options, false});
      }
    }
  }
  // Called after mSendMutex is released, so the flush callback does not run under it.
  flushOutput();
  return ok;
}

void SctpTransport::flushOutput() {
  // The packets this call made leave together, in one system call where the path allows.
  if (!NetThread::instance().onThread() && mCallbacks.flush)
    mCallbacks.flush();
}

// Counts only bytes waiting in mBacklog, not those already in usrsctp's send buffer, so 0 does not
// mean everything has left.
size_t SctpTransport::bufferedAmount() const {
  std::lock_guard lock(mSendMutex);
  return mBacklogBytes;
}

// With messages still waiting, the reset is queued behind them, so data sent before it, on this
// stream or another, is handed to usrsctp first.
void SctpTransport::resetStream(uint16_t stream) {
  {
    std::lock_guard lock(mSendMutex);
    if (mClosing || !mSocket || mState != State::Connected)
      return;
    if (mBacklog.empty())
      doReset(stream);
    else
      mBacklog.push_back(Pending{stream, 0, {}, {}, true});
  }
  flushOutput();
}

void SctpTransport::doReset(uint16_t stream) {
  // The structure ends in a variable-length list of stream ids; the extra two bytes hold the
  // single id. Only our sending direction is reset; the peer resets its own.
  size_t size = sizeof(struct sctp_reset_streams) + sizeof(uint16_t);
  std::vector<uint8_t> buffer(size, 0);
  auto *srs = reinterpret_cast<struct sctp_reset_streams *>(buffer.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = stream;
  if (usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, socklen_t(size)) != 0)
    LOG_DEBUG << "SCTP stream reset failed: " << strerror(errno);
}

void SctpTransport::stop() {
  auto self = shared_from_this();
  if (mState == State::Connected && mSocket) {
    // Let queued messages leave first, then shut down gracefully so the peer gets what we
    // sent before closing; both waits are bounded.
    auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    // The network thread empties the backlog while this thread polls. The deadline covers both
    // waits: if draining takes 300 ms of the 1000, at most 700 remain for the shutdown handshake.
    for (;;) {
      bool empty;
      {
        std::lock_guard lock(mSendMutex);
        empty = mBacklog.empty();
      }
      if (empty || mState != State::Connected || std::chrono::steady_clock::now() > deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool shuttingDown = false;
    // State and socket are checked again on the network thread, since either may have changed
    // since the test above.
    NetThread::instance().run([this, &shuttingDown] {
      if (mSocket && mState == State::Connected)
        shuttingDown = usrsctp_shutdown(mSocket, SHUT_WR) == 0;
    });
    if (shuttingDown) {
      // The predicate also covers a shutdown that completed before the wait began.
      std::unique_lock lock(mStopMutex);
      mStopCondition.wait_until(lock, deadline, [this] { return mShutdownDone; });
    }
  }
  NetThread::instance().run([this] {
    {
      // From here on no sender touches the socket.
      std::lock_guard lock(mSendMutex);
      // A sender already inside usrsctp holds mSendMutex, so this waits for it; later ones see
      // mClosing and return before using the socket.
      mClosing = true;
      mBacklog.clear();
      mBacklogBytes = 0;
    }
    releaseSocket();
  });
  // Written directly rather than through changeState(), so this last step triggers no state
  // callback and also replaces Failed.
  State previous = mState.exchange(State::Disconnected);
  (void)previous;
}

} // namespace rtc::impl
