// SignalingTransport: the built-in signaling engine of one session.
//
// A viewer's transport runs one thread that dials the host, authenticates it with a Noise
// handshake, carries the offer, answer and candidates over the record channel and dials again
// when a session ends. A host's transport runs a main thread that serves one confirmed viewer
// after another, an io thread that receives every datagram and answers handshakes, and, while
// the application decides on an enrollment, a decision thread.
//
// The class is split over several files by concern:
//   transport.cpp        members, start and stop, the sockets
//   viewer.cpp           the viewer's dialer (dialer.h), a part of its own: dialing,
//                        cookies, message 1, refusal checks; the backoff and warnings are
//                        DialPacer's (dial_pacer.h)
//   read_loop.cpp        the session read loop of both ends (read_loop.h), a part of its
//                        own: the channel with its lock, messages of a session, closing it
//   host_dispatch.cpp    the io thread: checks of every datagram, connections, cookies, refusals
//   host_handshake.cpp   the responder handshake, confirmation, hand-over, the host main loop
//   enrollment.cpp       the enrollment gate (enrollment_gate.h), a part of its own: claims
//                        of the enrollment secret and the application's decision
//   conn_table.cpp       the host's connections and their states (conn_table.h)
//   handover.cpp         the one-slot hand-over to the host main loop (handover.h)
// It reaches its session only through SessionLink (session_link.h), and its timings are in
// timings.h. No engine file includes the session record, and none includes a file above it.
//
// Locks, the one place their order is written down. They nest only in this order:
//   1. tkrtc_session.transport_mutex (held by the session's description and candidate hooks
//      while they call send_sdp and send_candidate);
//   2. ReadLoop::channel_mutex (read_loop.h);
//   3. a channel's own mutex (Channel::mutex).
// The locks of the connection table, the hand-over slot and the enrollment gate are never
// held together with each other or with channel_mutex; the session's identity and decision
// locks are taken inside SessionLink, briefly and alone. The engine calls on_error,
// on_state, on_sas and on_enroll with none of these locks held. The one exception is the
// wire: a channel sends with its own mutex held, so in relayed signaling the application's
// send_signal runs under that channel's lock (on a transport thread, or on the thread that
// handed over a description or candidate); it may call tkrtc_feed_signal, but must not stop
// or destroy the session.
#ifndef TKRTC_SIGNALING_TRANSPORT_H
#define TKRTC_SIGNALING_TRANSPORT_H

#include <netinet/in.h>

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavik_webrtc.h"

#include "base/wiping_allocator.h"
#include "signaling/channel.h"
#include "signaling/clocks.h"
#include "signaling/conn_table.h"
#include "signaling/cookie_jar.h"
#include "signaling/dialer.h"
#include "signaling/enrollment_gate.h"
#include "signaling/handover.h"
#include "signaling/handshake_budget.h"
#include "signaling/rate_limiter.h"
#include "signaling/read_loop.h"
#include "signaling/replay_guard.h"
#include "signaling/sas.h"
#include "signaling/session_link.h"
#include "signaling/wire.h"

struct tkrtc_session;

class SignalingTransport {
 public:
  using Key = std::array<uint8_t, 32>;
  using SteadyTime = tkrtc_signaling::Clocks::SteadyTime;
  using Channel = tkrtc_signaling::Channel;
  using ChannelPtr = std::shared_ptr<Channel>;

  // Every local copy of key material: it wipes itself on every way out.
  using SecretKey = tkrtc::WipedBytes<32>;

  // How one dial of the viewer ended (dialer.h).
  using DialResult = tkrtc_signaling::DialResult;
  // How the host answered one message 1.
  enum class HandshakeResult {
    Answered,  // message 2 sent; a connection awaits the offer
    Refused,   // a signed refusal sent
    Dropped,   // nothing sent
  };

  // A host's connection, its states and the table that holds them (conn_table.h).
  using ConnState = tkrtc_signaling::ConnState;
  using enum tkrtc_signaling::ConnState;
  using HostConn = tkrtc_signaling::HostConn;

  using Vetted = tkrtc_signaling::Vetted;

  // A signed refusal kept so that a repeated message 1 gets the same bytes again.
  struct Refusal {
    sockaddr_in addr{};
    uint32_t conn_id = 0;
    std::vector<uint8_t> datagram;
    SteadyTime time{};
  };

  // What the host's io thread did with the datagrams it received; read by tests and benches.
  // Each count is raised before the answer it stands for is sent.
  struct Counters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> dropped_short{0};
    std::atomic<uint64_t> dropped_source{0};
    std::atomic<uint64_t> cookies_sent{0};
    std::atomic<uint64_t> cookies_limited{0};  // cookie answers held back by their limits
    std::atomic<uint64_t> dropped_checks{0};   // message 1s of an address over its check rate
    std::atomic<uint64_t> msg2_resent{0};
    std::atomic<uint64_t> refusals_resent{0};
    std::atomic<uint64_t> dropped_size{0};
    std::atomic<uint64_t> dropped_replay{0};
    std::atomic<uint64_t> dropped_budget{0};
    std::atomic<uint64_t> handshakes{0};  // message 1s that cost a Diffie-Hellman
    std::atomic<uint64_t> dials{0};       // viewer: dials that sent a message 1
    std::atomic<uint64_t> read_loops{0};  // read loops begun (their start time taken)
  };

  // Stores its arguments; no I/O. A non-null wire means relayed signaling.
  SignalingTransport(tkrtc_session* session, tkrtc_role role, std::string host, uint16_t port,
                     std::shared_ptr<tkrtc_signaling::Wire> wire,
                     tkrtc_signaling::Clocks clocks = {});
  ~SignalingTransport();
  SignalingTransport(const SignalingTransport&) = delete;
  SignalingTransport& operator=(const SignalingTransport&) = delete;

  // Opens the socket (LAN) and starts the main thread. False after reporting the reason.
  bool start();
  // Joins every thread, then closes the channels, the wire and the socket. Repeatable.
  void stop();

  // From the session's description and candidate hooks (transport_mutex held).
  void send_sdp(tkrtc_sdp_type type, const char* sdp) { session_.send_sdp(type, sdp); }
  void send_frame(uint8_t type, const char* data, unsigned int length) { session_.send_frame(type, data, length); }
  void send_candidate(const char* mid, const char* candidate) { session_.send_candidate(mid, candidate); }

  const Counters& counters() const { return counters_; }
  // Tests and benchmarks drive single steps (one datagram, one handshake) through this.
  friend struct SignalingTransportProbe;
  // The locally bound UDP port (host) or 0; for tests that let the system pick a port.
  uint16_t bound_port() const;

 private:
  // ---- transport.cpp ----
  bool open_host_socket();
  bool open_viewer_socket();
  bool open_socket();
  void main_body();
  void report(int code, const char* text) const;
  // Sleeps up to `d` of real time; returns early (false) once the transport stops.
  bool pause(std::chrono::milliseconds d);
  SteadyTime steady_now() const { return clocks_.steady_now(); }
  bool is_running() const { return running.load(std::memory_order_acquire); }

  // ---- host_dispatch.cpp ----
  void io_loop();
  void on_host_datagram(const uint8_t* data, size_t len, const sockaddr_in& from);
  void service_conns();
  void drop_conn(const ChannelPtr& channel);
  // Sends `value`, or the current cookie of `to` when it is null, within the reply limits.
  void send_cookie(const sockaddr_in& to, uint32_t conn_id, const uint8_t* value = nullptr);
  void run_waiting_handshakes();
  bool resend_refusal(const sockaddr_in& to, uint32_t conn_id);
  void refuse(const sockaddr_in& to, uint32_t conn_id, uint8_t reason, const uint8_t* msg1,
              size_t msg1_len, const uint8_t es[32]);

  // ---- host_handshake.cpp ----
  struct Answer;
  HandshakeResult handshake(const uint8_t* msg1, size_t len, const sockaddr_in& from, uint32_t conn_id);
  // The phases of one answer; each returns how it ended, or nothing to go on.
  std::optional<HandshakeResult> responder_keys(Answer& a);
  std::optional<HandshakeResult> read_message1(Answer& a);
  std::optional<HandshakeResult> admit_viewer(Answer& a);
  HandshakeResult answer_message2(Answer& a);
  void confirm(const std::shared_ptr<HostConn>& conn);
  void offer_vetted(Vetted vetted);
  bool take_vetted(Vetted& out);
  void run_answerer();


  // Members. Everything below is shared by the files above; comments name the lock that
  // guards a member or the one thread that touches it.
  const tkrtc_signaling::SessionLink link_;
  const tkrtc_role role;
  const std::string host;
  const uint16_t port;
  int fd = -1;
  std::shared_ptr<tkrtc_signaling::Wire> wire;
  const bool relay;
  const tkrtc_signaling::Clocks clocks_;
  Counters counters_;

  std::thread main_thread;
  std::thread io_thread;
  std::atomic<bool> running{false};
  bool started_ = false;


  tkrtc_signaling::ConnTable conns;  // its own lock
  std::deque<Refusal> refusals;                  // io thread only
  tkrtc_lan::CookieJar cookies;                  // io thread only (secret set by start)
  tkrtc_lan::HandshakeBudget budget{relay ? tkrtc_lan::HandshakeBudget::kRelayed
                                          : tkrtc_lan::HandshakeBudget::kLan};  // io thread only
  tkrtc_lan::RateLimiter replies{tkrtc_lan::RateLimiter::kCookieAnswers};       // io thread only
  tkrtc_lan::RateLimiter cookie_checks{tkrtc_lan::RateLimiter::kCookieChecks};  // io thread only
  tkrtc_lan::ReplayGuard replay;                 // io thread only

  // Host: the confirmed viewer on its way to the main loop. Its lock also orders stop, and
  // its waits serve the viewer's pauses.
  tkrtc_signaling::Handover handover{running};


  // Host: claims of the enrollment secret and the application's decisions, with their own
  // thread and lock. Built after everything its callbacks reach.
  tkrtc_signaling::EnrollmentGate enrollment;

  // The session's channel and the read loop of both ends, with the channel's lock.
  tkrtc_signaling::ReadLoop session_;
  // Viewer: the dialer, above the read loop it runs.
  tkrtc_signaling::Dialer dialer_;
};

namespace tkrtc_signaling {

// A host's bind address: empty means every interface, any other text must parse as one
// dotted IPv4 address (transport.cpp).
bool parses_as_ipv4(const std::string& text);
std::string bad_bind_address_report(const std::string& text);

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_TRANSPORT_H
