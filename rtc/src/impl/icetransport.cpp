#include "icetransport.hpp"

#include "log.hpp"

#include <nice/agent.h>
#include <nice/interfaces.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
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
// Receive buffer asked for on the socket that carries the media. The kernel default (about
// 200 KiB, which holds well under a hundred full-size datagrams once their kernel overhead is
// counted) fills within a few tens of milliseconds of a video burst whenever the network thread
// is held up, and every datagram past that is lost and has to be asked for again. The kernel
// caps the request at net.core.rmem_max.
constexpr int kReceiveBufferBytes = 1 << 20;
// A batch larger than this goes out in several system calls.
constexpr size_t kMaxBatch = 256;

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

// Resolves a host name to a numeric address (libnice wants literals). IPv4 first because
// libnice only uses an IPv4 STUN server.
std::optional<std::string> resolve(const std::string &host, bool ipv4Only) {
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo *result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
    return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo *ai = result; ai && !out; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (ai->ai_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, buf, sizeof(buf)))
      out = buf;
    else if (ai->ai_family == AF_INET6 &&
             inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr, buf, sizeof(buf)))
      out = buf;
  }
  freeaddrinfo(result);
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
                    (c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "UDP" : "TCP") + " " +
                    std::to_string(c->priority) + " " + addr + " " + std::to_string(nice_address_get_port(&c->addr)) +
                    " typ " + type;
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
      mCallbacks(std::move(callbacks)) {}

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
    if (!ips) {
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
    applyServers();
    mStarted = true;
    if (mCallbacks.gathering)
      mCallbacks.gathering(GatheringState::InProgress);
    if (!nice_agent_gather_candidates(agent, mStreamId))
      LOG_WARNING << "ICE gathering could not start";
  });
}

void IceTransport::applyServers() {
  bool stunSet = false;
  for (const auto &server : mConfig.servers) {
    if (server.secure) {
      // libnice has no TLS of its own: it would speak plain STUN/TURN to the TLS port, the
      // user name in the clear and nothing of the server's certificate checked. Not used.
      LOG_WARNING << "ICE server " << server.hostname << ":" << server.port
                  << " skipped: STUN and TURN over TLS are not supported";
      continue;
    }
    if (server.type == IceServer::Type::Stun) {
      if (stunSet || mConfig.relayOnly)
        continue;
      auto ip = resolve(server.hostname, true);
      if (!ip) {
        LOG_WARNING << "cannot resolve STUN server " << server.hostname;
        continue;
      }
      g_object_set(G_OBJECT(mAgent), "stun-server", ip->c_str(), "stun-server-port", guint(server.port), nullptr);
      stunSet = true;
    } else {
      auto ip = resolve(server.hostname, false);
      if (!ip) {
        LOG_WARNING << "cannot resolve TURN server " << server.hostname;
        continue;
      }
      NiceRelayType type = server.relayType == IceServer::RelayType::TurnTls   ? NICE_RELAY_TYPE_TURN_TLS
                           : server.relayType == IceServer::RelayType::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                               : NICE_RELAY_TYPE_TURN_UDP;
      if (nice_agent_set_relay_info(mAgent, mStreamId, 1, ip->c_str(), server.port, server.username.c_str(),
                                    server.password.c_str(), type))
        ++mTurnServers;
    }
  }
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
  const bool sending =
      now - mLastSendMs.load(std::memory_order_relaxed) <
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
  // libnice says nothing when a TURN server refuses the credentials or never answers: the
  // allocation just yields no candidate. Say so, and end a relay-only connection at once
  // instead of leaving it to wait for checks that cannot happen.
  if (t->mTurnServers > 0 && t->mRelayCandidates == 0)
    LOG_WARNING << "no relayed candidate from " << t->mTurnServers
                << " TURN server(s): credentials refused or server unreachable";
  if (t->mConfig.relayOnly && t->mReported == 0) {
    LOG_ERROR << "ICE failed: relay-only and no TURN server gave a relayed address";
    t->changeState(State::Failed);
  }
  if (t->mCallbacks.gathering)
    t->mCallbacks.gathering(GatheringState::Complete);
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

void IceTransport::onSelectedPair(NiceAgent *agent, unsigned stream, unsigned component, void *local, void *remote,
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
  // libnice gives no socket for some pairs (a relayed one, for instance); those keep the default.
  if (GSocket *socket = nice_agent_get_selected_socket(agent, stream, component)) {
    const int size = kReceiveBufferBytes;
    if (setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
      LOG_DEBUG << "ICE socket keeps its default receive buffer";
    g_object_unref(socket);
  }
  t->setDirectPath(local, remote, stream, component);
}

void IceTransport::onReceive(NiceAgent *, unsigned, unsigned, unsigned len, char *buf, void *self) {
  auto *t = static_cast<IceTransport *>(self);
  if (t->mCallbacks.receive && len > 0)
    t->mCallbacks.receive(reinterpret_cast<const uint8_t *>(buf), len);
}

} // namespace rtc::impl
