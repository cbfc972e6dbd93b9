// The transport as a whole: construction, start with its socket and cookie secret, stop in
// its fixed order, and the hooks through which the session reaches its transport.
#include "signaling/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <utility>

#include "session.h"
#include "signaling/reports.h"
#include "signaling/udp_wire.h"
#include "transport_hooks.h"

using tkrtc_signaling::Clocks;
using tkrtc_signaling::Wire;

SignalingTransport::HostConn::~HostConn() {
  OPENSSL_cleanse(psk.data(), psk.size());
  OPENSSL_cleanse(host_nonce.data(), host_nonce.size());
}

void SignalingTransport::Vetted::clear() {
  conn.reset();
  OPENSSL_cleanse(key.data(), key.size());
  offer.clear();
}

SignalingTransport::SignalingTransport(tkrtc_session* s, tkrtc_role r, std::string h, uint16_t p,
                                       std::shared_ptr<Wire> w, Clocks clocks)
    : session(s),
      role(r),
      host(std::move(h)),
      port(p),
      wire(std::move(w)),
      relay(wire != nullptr),
      clocks_(std::move(clocks)) {}

SignalingTransport::~SignalingTransport() { stop(); }

void SignalingTransport::report(int code, const char* text) const {
  const tkrtc_callbacks& cb = session->callbacks;
  if (cb.on_error != nullptr) cb.on_error(session, code, text, cb.user_data);
}

bool SignalingTransport::pause(std::chrono::milliseconds d) {
  // stop() clears `running` under vetted_mutex and then wakes vetted_cv, so a pause ends at
  // once instead of holding the caller of stop for up to the whole backoff.
  std::unique_lock<std::mutex> lock(vetted_mutex);
  vetted_cv.wait_for(lock, d, [this] { return !is_running(); });
  return is_running();
}

bool SignalingTransport::first_uses_existing_pc() const {
  // A session keeps the peer connection it was created with for its first attempt, unless
  // tkrtc_stop closed it or an earlier transport tore it down without building a new one.
  return session->ids.pc.load() >= 0 && !session->pc_closed.load();
}

bool SignalingTransport::open_socket() {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SignalingTransport::open_host_socket() {
  if (!open_socket()) {
    report(TKRTC_ERR_SIGNALING, "signaling socket() failed");
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Empty text, "0.0.0.0" and text that is no dotted IPv4 address all bind every interface.
  if (!host.empty() && host != "0.0.0.0") {
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1) addr.sin_addr = parsed;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    report(TKRTC_ERR_SIGNALING, "signaling bind failed");
    return false;
  }
  tkrtc_signaling::enlarge_receive_queue(fd);
  return true;
}

bool SignalingTransport::open_quen_socket() {
  if (!open_socket()) {
    report(TKRTC_ERR_SIGNALING, "signaling socket() failed");
    return false;
  }
  host_addr = sockaddr_in{};
  host_addr.sin_family = AF_INET;
  host_addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &host_addr.sin_addr) != 1) {
    report(TKRTC_ERR_SIGNALING, "invalid signaling ip");
    return false;
  }
  // Not bound: the system picks the local port at the first send.
  return true;
}

uint16_t SignalingTransport::bound_port() const {
  if (fd < 0) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool SignalingTransport::start() {
  if (started_) return false;  // one start per transport
  if (!relay) {
    if (role == TKRTC_ROLE_HOST) {
      uint8_t secret[tkrtc_lan::CookieJar::kSecretLen];
      const Wipe wipe_secret(secret, sizeof secret);
      const bool drawn = RAND_bytes(secret, sizeof secret) == 1;
      ERR_clear_error();
      if (!drawn) {
        report(TKRTC_ERR_SIGNALING, "no randomness for cookies");
        return false;
      }
      cookies.set_secret(secret);
    }
    if (!(role == TKRTC_ROLE_VIEWER ? open_quen_socket() : open_host_socket())) return false;
    wire = std::make_shared<tkrtc_signaling::UdpWire>(fd);
  }
  running.store(true, std::memory_order_release);
  try {
    main_thread = std::thread([this] { main_body(); });
  } catch (...) {
    running.store(false, std::memory_order_release);
    report(TKRTC_ERR_SIGNALING, tkrtc_signaling::reports::kThreadFailed);
    return false;
  }
  started_ = true;
  return true;
}

void SignalingTransport::main_body() {
  try {
    if (role == TKRTC_ROLE_VIEWER)
      run_offerer();
    else
      run_answerer();
  } catch (...) {
    // Only an allocation failure can get here; the signaling of this session ends, and
    // stop() still joins whatever else runs.
    report(TKRTC_ERR_SIGNALING, "signaling stopped: out of memory");
  }
}

void SignalingTransport::stop() {
  {
    std::lock_guard<std::mutex> lock(vetted_mutex);
    running.store(false, std::memory_order_release);
  }
  vetted_cv.notify_all();
  {
    // A decision wait checks `running` under decision.mutex; taking it here means the wake
    // below cannot slip in between that check and the wait.
    std::lock_guard<std::mutex> lock(session->decision.mutex);
  }
  session->decision.cv.notify_all();
  {
    // The host main loop may be waiting on its channel for the next message.
    std::lock_guard<std::mutex> lock(channel_mutex);
    if (channel) {
      { std::lock_guard<std::mutex> channel_lock(channel->mutex); }
      channel->cv.notify_all();
    }
  }

  // Every thread ends within one receive or wait slice once it sees `running` clear. The io
  // thread is started by the main thread and the decision thread by the io thread, so each is
  // read only after the thread that writes it has been joined.
  for (std::thread* t : {&main_thread, &io_thread, &decision_thread}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }

  {
    std::lock_guard<std::mutex> lock(channel_mutex);
    if (channel) channel->close();
    channel.reset();
    channel_open = false;
  }

  std::vector<std::shared_ptr<HostConn>> moved;
  {
    std::lock_guard<std::mutex> lock(conns_mutex);
    moved.swap(conns);
  }
  for (const auto& c : moved) {
    if (c->channel) c->channel->close();
  }

  {
    std::lock_guard<std::mutex> lock(vetted_mutex);
    vetted.clear();
    vetted_ready.store(false);
  }

  if (wire) wire->close();
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  moved.clear();
}

// ---- The session's hooks ----------------------------------------------------------------

void SignalingTransportDeleter::operator()(SignalingTransport* t) const noexcept { delete t; }

namespace tkrtc_internal {

void transport_stop(SignalingTransport& t) { t.stop(); }

void transport_send_sdp(SignalingTransport& t, bool answer, const std::string& sdp) {
  t.send_sdp(answer ? TKRTC_SDP_ANSWER : TKRTC_SDP_OFFER, sdp.c_str());
}

void transport_send_candidate(SignalingTransport& t, const std::string& mid, const std::string& candidate) {
  t.send_candidate(mid.c_str(), candidate.c_str());
}

}  // namespace tkrtc_internal
