// The transport as a whole: construction, start with its socket and cookie secret, and stop
// in its fixed order.
#include "signaling/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/wiping_allocator.h"
#include "signaling/reports.h"
#include "signaling/udp_wire.h"

using tkrtc_signaling::Clocks;
using tkrtc_signaling::Wire;

SignalingTransport::SignalingTransport(tkrtc_session* s, tkrtc_role r, std::string h, uint16_t p,
                                       std::shared_ptr<Wire> w, Clocks clocks)
    : link_(s),
      role(r),
      host(std::move(h)),
      port(p),
      wire(std::move(w)),
      relay(wire != nullptr),
      clocks_(std::move(clocks)),
      enrollment(link_, clocks_,
                 tkrtc_signaling::EnrollmentGate::Callbacks{
                     [this](Vetted v) { offer_vetted(std::move(v)); },
                     [this](const ChannelPtr& ch) { drop_conn(ch); },
                     [this](int code, const char* text) { report(code, text); },
                     [this] { return is_running(); },
                 }),
      listener_(link_, clocks_, relay, wire, counters_, conns, enrollment,
                tkrtc_signaling::HostListener::Callbacks{
                    [this](int code, const char* text) { report(code, text); },
                    [this] { return is_running(); },
                    [this](Vetted v) { offer_vetted(std::move(v)); },
                }),
      session_(link_, clocks_, role, relay, wire, counters_,
               tkrtc_signaling::ReadLoop::Callbacks{
                   [this](int code, const char* text) { report(code, text); },
                   [this] { return is_running(); },
                   [this](bool denied) { dialer_.enrollment_refused_once(denied); },
                   [this] { return handover.ready(); },
                   [this](const ChannelPtr& ch) { drop_conn(ch); },
               }),
      dialer_(link_, clocks_, relay, wire, session_, counters_.dials,
              tkrtc_signaling::Dialer::Callbacks{
                  [this](int code, const char* text) { report(code, text); },
                  [this] { return is_running(); },
                  [this](std::chrono::milliseconds d) { return pause(d); },
              }) {}

SignalingTransport::~SignalingTransport() { stop(); }

void SignalingTransport::report(int code, const char* text) const { link_.error(code, text); }

bool SignalingTransport::pause(std::chrono::milliseconds d) {
  if (clocks_.pause) {
    clocks_.pause(d);
    return is_running();
  }
  // stop() clears `running` under the hand-over's lock and wakes its waits, so a pause ends at
  // once instead of holding the caller of stop for up to the whole backoff.
  return handover.pause(d);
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
  // Empty text binds every interface; any other text must be one dotted IPv4 address
  // ("0.0.0.0" again meaning every interface).
  if (!host.empty()) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
      report(TKRTC_ERR_SIGNALING, tkrtc_signaling::bad_bind_address_report(host).c_str());
      return false;
    }
    addr.sin_addr = parsed;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Names what could not be had and why ("Address already in use": another host, or an
    // earlier run, holds the port).
    const int err = errno;
    char where[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, where, sizeof where);
    const std::string text = "signaling bind failed: " + std::string(where) + ":" + std::to_string(port) + ": " +
                             tkrtc_signaling::system_reason(err);
    report(TKRTC_ERR_SIGNALING, text.c_str());
    return false;
  }
  tkrtc_signaling::enlarge_receive_queue(fd);
  return true;
}

bool SignalingTransport::open_viewer_socket() {
  if (!open_socket()) {
    report(TKRTC_ERR_SIGNALING, "signaling socket() failed");
    return false;
  }
  sockaddr_in host_addr{};
  host_addr.sin_family = AF_INET;
  host_addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &host_addr.sin_addr) != 1) {
    report(TKRTC_ERR_SIGNALING, "invalid signaling ip");
    return false;
  }
  dialer_.aim(host_addr, host, port);
  // Not bound: the system picks the local port at the first send.
  return true;
}

namespace tkrtc_signaling {

bool parses_as_ipv4(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

namespace {

// The address is the caller's text; a long one is cut so the report stays readable.
constexpr size_t kShownAddress = 64;

// strerror_r comes as the GNU form (returns the text) or the POSIX form (fills the buffer and
// returns 0); one of these two takes its result.
[[maybe_unused]] const char* reason_text(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* reason_text(int posix, const char* buffer) {
  return posix == 0 ? buffer : "unknown error";
}

}  // namespace

std::string bad_bind_address_report(const std::string& text) {
  return "signaling bind address \"" + text.substr(0, kShownAddress) + "\" is not an IPv4 address";
}

std::string bad_dial_address_report(const std::string& text) {
  return "signaling address \"" + text.substr(0, kShownAddress) + "\" to dial is not an IPv4 address";
}

std::string system_reason(int err) {
  char buffer[128] = "";
  return reason_text(::strerror_r(err, buffer, sizeof buffer), buffer);
}

}  // namespace tkrtc_signaling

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
      tkrtc::WipedBytes<tkrtc_lan::CookieJar::kSecretLen> secret{};
      const bool drawn = RAND_bytes(secret.data(), static_cast<int>(secret.size())) == 1;
      ERR_clear_error();
      if (!drawn) {
        report(TKRTC_ERR_SIGNALING, "no randomness for cookies");
        return false;
      }
      listener_.set_cookie_secret(secret.data());
    }
    if (!(role == TKRTC_ROLE_VIEWER ? open_viewer_socket() : open_host_socket())) return false;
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
      dialer_.run_offerer();
    else
      run_answerer();
  } catch (...) {
    // Only an allocation failure can get here; the signaling of this session ends, and
    // stop() still joins whatever else runs.
    report(TKRTC_ERR_SIGNALING, "signaling stopped: out of memory");
  }
  counters_.main_ended.fetch_add(1);
}

void SignalingTransport::stop() {
  handover.stop(running);
  // A thread waiting for a datagram wakes now rather than at the end of its receive slice:
  // shutting the socket's receive side makes its poll return (sends still work for the close
  // records below).
  if (fd >= 0) (void)::shutdown(fd, SHUT_RD);
  link_.wake_enrollment_wait();
  // The host main loop may be waiting on its channel for the next message.
  session_.wake();

  // Every thread ends within one receive or wait slice once it sees `running` clear. The io
  // thread is started by the main thread and the decision thread by the io thread, so each is
  // read only after the thread that writes it has been joined.
  if (main_thread.joinable() && main_thread.get_id() != std::this_thread::get_id()) main_thread.join();
  listener_.join();
  enrollment.join();

  session_.close_channel();

  std::vector<std::shared_ptr<tkrtc_signaling::HostConn>> moved = conns.take_all();
  for (const auto& c : moved) {
    if (c->channel) c->channel->close();
  }

  handover.clear();

  if (wire) wire->close();
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  moved.clear();
}
