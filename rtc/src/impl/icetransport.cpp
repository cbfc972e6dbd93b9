#include "icetransport.hpp"

#include "log.hpp"

#include <gio/gio.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace rtc::impl {

namespace {

// Without the peer's end-of-candidates, a failure is held back this long in case more
// candidates are still trickling in.
constexpr auto kRemoteCandidatesGrace = std::chrono::seconds(30);
// libnice's keepalive interval (its Tr): it checks the path with a binding request only when
// nothing else was sent since its last tick, so while we send, it checks nothing.
constexpr auto kKeepaliveInterval = std::chrono::seconds(25);
constexpr auto kConsentTick = std::chrono::seconds(1);
// Pacing of connectivity checks (ICE's Ta). libnice defaults to 20 ms, which alone costs
// three ticks (first check, nomination, ...) of connection setup; RFC 8445 allows down to 5 ms.
constexpr guint kPacingMs = 5;
// Kernel queues asked for on every UDP socket of the agent. A keyframe leaves the sender in
// one burst (1.5 MB is about 1230 datagrams) and the kernel charges each datagram of about
// 1.2 KB some 2.3 KB of a socket's queue, so the default queue (about 200 KiB, under a hundred
// datagrams) overflows within a fraction of one such burst whenever the network thread is held
// up, and the datagrams past that are lost before anything sees them. The same burst fills a
// default send queue as soon as the interface cannot take it at once, and the rest of the
// burst is lost on our side. The kernel caps the request at net.core.rmem_max and
// net.core.wmem_max (Linux then doubles the figure for its own bookkeeping); SO_RCVBUFFORCE
// would pass the cap but needs a privilege a library must not ask for, so what was granted is
// logged instead.
constexpr int kSocketQueueBytes = 4 << 20;
// A batch larger than this goes out in several system calls.
constexpr size_t kMaxBatch = 256;
// libnice takes its STUN server when gathering starts and never later, so gathering waits this
// long for the STUN server's name to resolve; after that it goes ahead without one. TURN
// servers need no wait: libnice allocates on one given after gathering began.
constexpr auto kStunWait = std::chrono::seconds(2);

std::string percentDecode(const std::string &in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(in[i + 2])))
        throw std::invalid_argument("bad percent-encoding in ICE server URL");
      out += char(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string formatCandidate(NiceCandidate *c) {
  char addr[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, addr);
  const char *type = "host";
  switch (c->type) {
  case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
    type = "srflx";
    break;
  case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
    type = "prflx";
    break;
  case NICE_CANDIDATE_TYPE_RELAYED:
    type = "relay";
    break;
  default:
    break;
  }
  std::string out = "candidate:" + std::string(c->foundation) + " " + std::to_string(c->component_id) + " " +
                    (c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "UDP" : "TCP") + " " + std::to_string(c->priority) +
                    " " + addr + " " + std::to_string(nice_address_get_port(&c->addr)) + " typ " + type;
  if (c->type != NICE_CANDIDATE_TYPE_HOST) {
    char base[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->base_addr, base);
    out += " raddr " + std::string(base) + " rport " + std::to_string(nice_address_get_port(&c->base_addr));
  }
  switch (c->transport) {
  case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
    out += " tcptype active";
    break;
  case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
    out += " tcptype passive";
    break;
  case NICE_CANDIDATE_TRANSPORT_TCP_SO:
    out += " tcptype so";
    break;
  default:
    break;
  }
  return out;
}

int socketOption(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

// Asks for kSocketQueueBytes of receive and send queue on each UDP socket of the agent's one
// component, and says what the kernel granted.
void enlargeSocketQueues(NiceAgent *agent, unsigned stream) {
  GPtrArray *sockets = nice_agent_get_sockets(agent, stream, 1);
  if (!sockets)
    return;
  for (guint i = 0; i < sockets->len; ++i) {
    auto *socket = static_cast<GSocket *>(g_ptr_array_index(sockets, i));
    if (g_socket_get_socket_type(socket) != G_SOCKET_TYPE_DATAGRAM)
      continue;
    const int fd = g_socket_get_fd(socket);
    const int size = kSocketQueueBytes;
    // A refusal leaves the default, which still works, only with less room for a burst.
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) {
      if (local.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&local);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
      } else if (local.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&local);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
      }
    }
    LOG_DEBUG << "ICE socket " << host << ":" << port << ": asked for " << size
              << "-byte queues, kernel granted receive " << socketOption(fd, SO_RCVBUF) << ", send "
              << socketOption(fd, SO_SNDBUF) << " bytes";
  }
  g_ptr_array_unref(sockets);
}

} // namespace

IceServer IceServer::parse(const std::string &input) {
  IceServer server;
  std::string url = input;
  auto lower = [](std::string s) {
    for (auto &c : s)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string transport;
  if (auto q = url.find('?'); q != std::string::npos) {
    std::string query = url.substr(q + 1);
    url.resize(q);
    if (lower(query.substr(0, 10)) != "transport=")
      throw std::invalid_argument("bad ICE server query");
    transport = lower(query.substr(10));
    if (transport != "udp" && transport != "tcp")
      throw std::invalid_argument("bad ICE server transport");
  }
  bool secure = false;
  if (auto colon = url.find(':'); colon != std::string::npos) {
    std::string scheme = lower(url.substr(0, colon));
    if (scheme == "stun" || scheme == "stuns" || scheme == "turn" || scheme == "turns") {
      server.type = scheme.substr(0, 4) == "turn" ? Type::Turn : Type::Stun;
      secure = scheme.back() == 's';
      url = url.substr(colon + 1);
      if (url.substr(0, 2) == "//")
        url = url.substr(2);
    }
  }
  if (auto at = url.rfind('@'); at != std::string::npos) {
    std::string userinfo = url.substr(0, at);
    url = url.substr(at + 1);
    auto colon = userinfo.find(':');
    server.username = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string::npos)
      server.password = percentDecode(userinfo.substr(colon + 1));
  }
  server.port = secure ? 5349 : 3478;
  std::string host = url;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos)
      throw std::invalid_argument("bad IPv6 literal in ICE server URL");
    std::string rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':')
        throw std::invalid_argument("bad ICE server URL");
      port = rest.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty() || host.size() > 253 || host.find_first_of(" /@") != std::string::npos)
    throw std::invalid_argument("bad ICE server host");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("bad ICE server port");
    int value = std::stoi(port);
    if (value < 1 || value > 65535)
      throw std::invalid_argument("bad ICE server port");
    server.port = uint16_t(value);
  }
  server.hostname = host;
  server.secure = secure;
  if (server.type == Type::Turn)
    server.relayType = secure ? RelayType::TurnTls : transport == "tcp" ? RelayType::TurnTcp : RelayType::TurnUdp;
  return server;
}

IceTransport::IceTransport(IceConfig config, std::string localUfrag, std::string localPwd, Callbacks callbacks)
    : mConfig(std::move(config)), mLocalUfrag(std::move(localUfrag)), mLocalPwd(std::move(localPwd)),
      mCallbacks(std::move(callbacks)),
      mResolver([this](size_t index, std::optional<std::string> address) { serverResolved(index, address); }) {}

IceTransport::~IceTransport() { stop(); }

void IceTransport::start(bool controlling) {
  NetThread::instance().run([&] {
    if (mAgent)
      return;
    // No NICE_AGENT_OPTION_CONSENT_FRESHNESS: consent is kept here (see the header).
    auto flags = NiceAgentOption(NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_ICE_TRICKLE);
    NiceAgent *agent = nice_agent_new_full(NetThread::instance().context(), NICE_COMPATIBILITY_RFC5245, flags);
    if (!agent)
      throw std::runtime_error("nice_agent_new_full failed");
    g_object_set(G_OBJECT(agent), "controlling-mode", controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp",
                 mConfig.enableTcp ? TRUE : FALSE, "ice-udp", TRUE, "stun-pacing-timer", kPacingMs, nullptr);
    // Relay-only means the peer never learns our addresses: not reporting the other
    // candidates is not enough, they must not be used for checks either.
    if (mConfig.relayOnly)
      g_object_set(G_OBJECT(agent), "force-relay", TRUE, nullptr);

    // libnice skips loopback unless told about it; use it when it is all there is.
    GList *ips = nice_interfaces_get_local_ips(FALSE);
    for (GList *ip = ips; ip; ip = ip->next)
      noteHostAddress(static_cast<const char *>(ip->data));
    if (!ips) {
      noteHostAddress("127.0.0.1");
      NiceAddress addr;
      nice_address_init(&addr);
      if (nice_address_set_from_string(&addr, "127.0.0.1"))
        nice_agent_add_local_address(agent, &addr);
    }
    g_list_free_full(ips, g_free);

    g_signal_connect(G_OBJECT(agent), "new-candidate-full", G_CALLBACK(onCandidate), this);
    g_signal_connect(G_OBJECT(agent), "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
    g_signal_connect(G_OBJECT(agent), "component-state-changed", G_CALLBACK(onStateChanged), this);
    g_signal_connect(G_OBJECT(agent), "new-selected-pair-full", G_CALLBACK(onSelectedPair), this);

    mStreamId = nice_agent_add_stream(agent, 1);
    if (!mStreamId) {
      g_object_unref(agent);
      throw std::runtime_error("nice_agent_add_stream failed");
    }
    nice_agent_set_stream_name(agent, mStreamId, "application");
    nice_agent_set_local_credentials(agent, mStreamId, mLocalUfrag.c_str(), mLocalPwd.c_str());
    if (mConfig.portRangeBegin > 0 || mConfig.portRangeEnd > 0)
      nice_agent_set_port_range(agent, mStreamId, 1, mConfig.portRangeBegin ? mConfig.portRangeBegin : 1024,
                                mConfig.portRangeEnd ? mConfig.portRangeEnd : 65535);
    nice_agent_attach_recv(agent, mStreamId, 1, NetThread::instance().context(),
                           reinterpret_cast<NiceAgentRecvFunc>(onReceive), this);
    {
      std::unique_lock lock(mAgentMutex);
      mAgent = agent;
    }
    mStarted = true;
    if (mCallbacks.gathering)
      mCallbacks.gathering(GatheringState::InProgress);
    startServers();
    if (mStunLookups > 0 && !mStunSet)
      NetThread::instance().schedule(mStunWaitTimer, kStunWait, [this] {
        mStunWaitOver = true;
        startGathering();
        return false;
      });
    startGathering();
  });
}

void IceTransport::startServers() {
  for (size_t i = 0; i < mConfig.servers.size(); ++i) {
    const IceServer &server = mConfig.servers[i];
    if (server.secure) {
      // libnice has no TLS of its own: it would speak plain STUN/TURN to the TLS port, the
      // user name in the clear and nothing of the server's certificate checked. Not used.
      LOG_WARNING << "ICE server " << server.hostname << ":" << server.port
                  << " skipped: STUN and TURN over TLS are not supported";
      continue;
    }
    // libnice only uses an IPv4 STUN server.
    const bool stun = server.type == IceServer::Type::Stun;
    if (stun && (mStunSet || mConfig.relayOnly))
      continue;
    if (auto ip = HostResolver::numeric(server.hostname, stun)) {
      if (stun)
        setStunServer(*ip, server.port);
      else
        addTurnServer(server, *ip);
    } else if (stun && HostResolver::numeric(server.hostname, false)) {
      LOG_WARNING << "STUN server " << server.hostname << " skipped: not an IPv4 address";
    } else {
      mResolver.lookup(i, server.hostname, stun);
      ++(stun ? mStunLookups : mTurnLookups);
    }
  }
}

void IceTransport::serverResolved(size_t index, const std::optional<std::string> &address) {
  const IceServer &server = mConfig.servers[index];
  if (server.type == IceServer::Type::Stun) {
    --mStunLookups;
    if (!address)
      LOG_WARNING << "cannot resolve STUN server " << server.hostname;
    else if (!mStunSet && !mGatheringStarted)
      setStunServer(*address, server.port);
    else if (!mStunSet)
      LOG_WARNING << "STUN server " << server.hostname << " resolved after gathering began: not used";
    startGathering();
  } else {
    --mTurnLookups;
    if (address)
      addTurnServer(server, *address);
    else
      LOG_WARNING << "cannot resolve TURN server " << server.hostname;
    reportGatheringDone();
  }
}

void IceTransport::setStunServer(const std::string &ip, uint16_t port) {
  g_object_set(G_OBJECT(mAgent), "stun-server", ip.c_str(), "stun-server-port", guint(port), nullptr);
  mStunSet = true;
}

void IceTransport::addTurnServer(const IceServer &server, const std::string &ip) {
  NiceRelayType type = server.relayType == IceServer::RelayType::TurnTls   ? NICE_RELAY_TYPE_TURN_TLS
                       : server.relayType == IceServer::RelayType::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                           : NICE_RELAY_TYPE_TURN_UDP;
  if (!nice_agent_set_relay_info(mAgent, mStreamId, 1, ip.c_str(), server.port, server.username.c_str(),
                                 server.password.c_str(), type))
    return;
  ++mTurnServers;
  // Given after gathering began, libnice allocates on it from each host candidate of its
  // address family and says again when that is done; with no such candidate it does nothing.
  if (mGatheringStarted && mNiceGatheringDone && hasHostCandidate(ip))
    mNiceGatheringDone = false;
}

void IceTransport::noteHostAddress(const std::string &ip) {
  GInetAddress *address = g_inet_address_new_from_string(ip.c_str());
  if (!address)
    return;
  // A link-local IPv6 address may give no candidate: better not to wait on it.
  if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4)
    mHostIpv4 = true;
  else if (!g_inet_address_get_is_link_local(address))
    mHostIpv6 = true;
  g_object_unref(address);
}

bool IceTransport::hasHostCandidate(const std::string &ip) const {
  // The addresses gathering uses, not the agent's candidates: a relay-only agent lists none of
  // its host candidates, yet allocates from them.
  NiceAddress server;
  nice_address_init(&server);
  if (!nice_address_set_from_string(&server, ip.c_str()))
    return false;
  return nice_address_ip_version(&server) == 4 ? mHostIpv4 : mHostIpv6;
}

void IceTransport::startGathering() {
  if (mGatheringStarted || !mAgent)
    return;
  // Wait for a STUN server's name while one may still come in time.
  if (!mStunSet && mStunLookups > 0 && !mStunWaitOver)
    return;
  mStunWaitTimer.cancel();
  mGatheringStarted = true;
  if (!nice_agent_gather_candidates(mAgent, mStreamId)) {
    LOG_WARNING << "ICE gathering could not start";
    return;
  }
  // Gathering has just made the sockets of the host candidates; every UDP pair, relayed ones
  // included, runs over one of them.
  enlargeSocketQueues(mAgent, mStreamId);
}

void IceTransport::reportGatheringDone() {
  // Done when libnice is, and no TURN server's name is still on its way.
  if (mGatheringReported || !mGatheringStarted || !mNiceGatheringDone || mTurnLookups > 0)
    return;
  mGatheringReported = true;
  // libnice says nothing when a TURN server refuses the credentials or never answers: the
  // allocation just yields no candidate. Say so, and end a relay-only connection at once
  // instead of leaving it to wait for checks that cannot happen.
  if (mTurnServers > 0 && mRelayCandidates == 0)
    LOG_WARNING << "no relayed candidate from " << mTurnServers
                << " TURN server(s): credentials refused or server unreachable";
  if (mConfig.relayOnly && mReported == 0) {
    LOG_ERROR << "ICE failed: relay-only and no TURN server gave a relayed address";
    changeState(State::Failed);
  }
  if (mCallbacks.gathering)
    mCallbacks.gathering(GatheringState::Complete);
}

void IceTransport::setRemoteCredentials(const std::string &ufrag, const std::string &pwd) {
  NetThread::instance().run([&] {
    if (mAgent)
      nice_agent_set_remote_credentials(mAgent, mStreamId, ufrag.c_str(), pwd.c_str());
    // Hold failures back until the peer is done trickling (or the grace period ends).
    if (!mRemoteDone)
      NetThread::instance().schedule(mFailureHoldTimer, kRemoteCandidatesGrace, [this] {
        remoteGatheringDone();
        return false;
      });
  });
}

bool IceTransport::addRemoteCandidate(const std::string &candidate) {
  bool added = false;
  NetThread::instance().run([&] {
    if (!mAgent)
      return;
    std::string line = "a=" + candidate;
    NiceCandidate *c = nice_agent_parse_remote_candidate_sdp(mAgent, mStreamId, line.c_str());
    if (!c)
      return;
    GSList *list = g_slist_append(nullptr, c);
    added = nice_agent_set_remote_candidates(mAgent, mStreamId, 1, list) > 0;
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  });
  return added;
}

void IceTransport::remoteGatheringDone() {
  NetThread::instance().run([&] {
    if (mRemoteDone)
      return;
    mRemoteDone = true;
    mFailureHoldTimer.cancel();
    if (mAgent)
      nice_agent_peer_candidate_gathering_done(mAgent, mStreamId);
  });
}

bool IceTransport::send(const uint8_t *data, size_t size) {
  const Datagram d{data, size};
  return send(&d, 1);
}

bool IceTransport::send(const Datagram *datagrams, size_t count) {
  if (count == 0)
    return true;
  std::shared_lock lock(mAgentMutex);
  if (!mAgent || !mStarted)
    return false;
  State state = mState;
  if (state != State::Connected && state != State::Completed)
    return false;
  mLastSendMs.store(nowMs(), std::memory_order_relaxed);
  if (mDirectFd >= 0)
    return sendDirect(datagrams, count);
  // Relayed or TCP pairs: libnice frames and sends them.
  bool ok = true;
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(count - done, kMaxBatch);
    GOutputVector vectors[kMaxBatch];
    NiceOutputMessage messages[kMaxBatch];
    for (size_t i = 0; i < n; ++i) {
      vectors[i] = {datagrams[done + i].data, datagrams[done + i].size};
      messages[i] = {&vectors[i], 1};
    }
    const gint sent = nice_agent_send_messages_nonblocking(mAgent, mStreamId, 1, messages, guint(n), nullptr, nullptr);
    ok = ok && sent == gint(n);
    done += n;
  }
  return ok;
}

bool IceTransport::sendDirect(const Datagram *datagrams, size_t count) {
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(count - done, kMaxBatch);
    mmsghdr headers[kMaxBatch];
    iovec vectors[kMaxBatch];
    for (size_t i = 0; i < n; ++i) {
      vectors[i] = {const_cast<uint8_t *>(datagrams[done + i].data), datagrams[done + i].size};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &mDirectPeer;
      headers[i].msg_hdr.msg_namelen = mDirectPeerLength;
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    while (sent < n) {
      const int ret = sendmmsg(mDirectFd, headers + sent, unsigned(n - sent), 0);
      if (ret > 0) {
        sent += size_t(ret);
      } else if (ret < 0 && errno == EINTR) {
        continue;
      } else if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        // The socket's send buffer is full: what does not fit is lost, as it would be on the path.
        return false;
      } else {
        LOG_DEBUG << "ICE send failed: " << strerror(errno);
        return false;
      }
    }
    done += n;
  }
  return true;
}

void IceTransport::setDirectPath(void *local, void *remote, unsigned stream, unsigned component) {
  auto *l = static_cast<NiceCandidate *>(local);
  auto *r = static_cast<NiceCandidate *>(remote);
  clearDirectPath();
  if (l->transport != NICE_CANDIDATE_TRANSPORT_UDP || r->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
      l->type == NICE_CANDIDATE_TYPE_RELAYED)
    return;
  GSocket *socket = nice_agent_get_selected_socket(mAgent, stream, component);
  if (!socket)
    return;
  const int fd = fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
  g_object_unref(socket);
  if (fd < 0)
    return;
  sockaddr_storage peer{};
  nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr *>(&peer));
  std::unique_lock lock(mAgentMutex);
  mDirectFd = fd;
  mDirectPeer = peer;
  mDirectPeerLength = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void IceTransport::clearDirectPath() {
  std::unique_lock lock(mAgentMutex);
  if (mDirectFd >= 0)
    close(mDirectFd);
  mDirectFd = -1;
}

void IceTransport::stop() {
  NetThread::instance().run([&] {
    mFailureHoldTimer.cancel();
    mConsentTimer.cancel();
    mStunWaitTimer.cancel();
    mResolver.cancel();
    NiceAgent *agent;
    {
      std::unique_lock lock(mAgentMutex);
      agent = mAgent;
      mAgent = nullptr;
    }
    if (!agent)
      return;
    clearDirectPath();
    g_signal_handlers_disconnect_by_data(G_OBJECT(agent), this);
    nice_agent_attach_recv(agent, mStreamId, 1, NetThread::instance().context(), nullptr, nullptr);
    // Release what the agent holds on TURN servers (their allocations would otherwise stay
    // until they expire, counting against the user's quota), then let it go.
    nice_agent_close_async(
        agent, [](GObject *source, GAsyncResult *, gpointer) { g_object_unref(source); }, nullptr);
    mState = State::Closed;
  });
}

std::optional<std::string> IceTransport::selectedPair() const {
  std::optional<std::string> out;
  NetThread::instance().run([&] {
    if (!mSelectedPair.empty())
      out = mSelectedPair;
  });
  return out;
}

int64_t IceTransport::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void IceTransport::startConsent() {
  if (mConsentTimer.active())
    return;
  mLastCheckAnswerMs = nowMs();
  NetThread::instance().schedule(mConsentTimer, kConsentTick, [this] { return checkConsent(); });
}

bool IceTransport::checkConsent() {
  if (mState != State::Connected && mState != State::Completed)
    return false;
  const int64_t now = nowMs();
  int64_t last = mLastCheckAnswerMs;
  if (mCallbacks.lastAuthenticated)
    last = std::max(last, mCallbacks.lastAuthenticated());
  const auto expiry = std::chrono::duration_cast<std::chrono::milliseconds>(kConsentExpiry).count();
  if (now - last < expiry)
    return true;
  // Silent for the whole period. While we send nothing, libnice's keepalives are checking the
  // path: it stays consented until they fail.
  const bool sending = now - mLastSendMs.load(std::memory_order_relaxed) <
                       std::chrono::duration_cast<std::chrono::milliseconds>(kKeepaliveInterval).count();
  if (!sending && !mChecksFailing)
    return true;
  LOG_WARNING << "ICE consent expired: nothing heard from the peer for " << (now - last) / 1000 << " s";
  changeState(State::Failed);
  return false;
}

void IceTransport::changeState(State state) {
  if (mState.exchange(state) == state)
    return;
  if (state == State::Failed)
    clearDirectPath(); // nothing more goes to the peer's address
  if (mCallbacks.state)
    mCallbacks.state(state);
}

void IceTransport::onCandidate(NiceAgent *, void *candidate, void *self) {
  auto *t = static_cast<IceTransport *>(self);
  auto *c = static_cast<NiceCandidate *>(candidate);
  if (c->type == NICE_CANDIDATE_TYPE_RELAYED)
    ++t->mRelayCandidates;
  else if (t->mConfig.relayOnly)
    return;
  ++t->mReported;
  if (t->mCallbacks.candidate)
    t->mCallbacks.candidate(formatCandidate(c));
}

void IceTransport::onGatheringDone(NiceAgent *, unsigned, void *self) {
  auto *t = static_cast<IceTransport *>(self);
  t->mNiceGatheringDone = true;
  t->reportGatheringDone();
}

void IceTransport::onStateChanged(NiceAgent *, unsigned, unsigned, unsigned state, void *self) {
  auto *t = static_cast<IceTransport *>(self);
  const bool connected = t->mState == State::Connected || t->mState == State::Completed;
  switch (state) {
  case NICE_COMPONENT_STATE_CONNECTING:
    if (!connected)
      t->changeState(State::Checking);
    break;
  case NICE_COMPONENT_STATE_CONNECTED:
  case NICE_COMPONENT_STATE_READY:
    // A check was answered.
    t->mLastCheckAnswerMs = nowMs();
    t->mChecksFailing = false;
    t->changeState(state == NICE_COMPONENT_STATE_READY ? State::Completed : State::Connected);
    t->startConsent();
    break;
  case NICE_COMPONENT_STATE_FAILED:
  case NICE_COMPONENT_STATE_DISCONNECTED:
    // Once connected, an unanswered keepalive is evidence for the consent check, not a
    // verdict: the path may be lossy rather than gone.
    if (connected) {
      LOG_DEBUG << "ICE keepalive unanswered";
      t->mChecksFailing = true;
    } else if (state == NICE_COMPONENT_STATE_FAILED) {
      t->changeState(State::Failed);
    }
    break;
  default:
    break;
  }
}

void IceTransport::onSelectedPair(NiceAgent *, unsigned stream, unsigned component, void *local, void *remote,
                                  void *self) {
  auto *t = static_cast<IceTransport *>(self);
  auto *l = static_cast<NiceCandidate *>(local);
  auto *r = static_cast<NiceCandidate *>(remote);
  char la[NICE_ADDRESS_STRING_LEN], ra[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&l->addr, la);
  nice_address_to_string(&r->addr, ra);
  t->mSelectedPair = std::string(la) + ":" + std::to_string(nice_address_get_port(&l->addr)) + " <-> " + ra + ":" +
                     std::to_string(nice_address_get_port(&r->addr));
  LOG_DEBUG << "ICE selected pair " << t->mSelectedPair;
  t->setDirectPath(local, remote, stream, component);
}

void IceTransport::onReceive(NiceAgent *, unsigned, unsigned, unsigned len, char *buf, void *self) {
  auto *t = static_cast<IceTransport *>(self);
  if (t->mCallbacks.receive && len > 0)
    t->mCallbacks.receive(reinterpret_cast<const uint8_t *>(buf), len);
}

} // namespace rtc::impl
