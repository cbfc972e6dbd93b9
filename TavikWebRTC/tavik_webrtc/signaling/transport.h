// SignalingTransport: the built-in signaling engine of one session.
//
// A viewer's transport runs one thread that dials the host, authenticates it with a Noise
// handshake, carries the offer, answer and candidates over the record channel and dials again
// when a session ends. A host's transport runs a main thread that serves one confirmed viewer
// after another, an io thread that receives every datagram and answers handshakes, and, while
// the application decides on an enrollment, a decision thread.
//
// The class is split over several files by concern:
//   transport.cpp        members, start and stop, the sockets, the session's hooks
//   viewer.cpp           dialing, cookies, message 1, refusal checks, backoff and warnings
//   read_loop.cpp        messages of a session, the shared read loop, closing and teardown
//   host_dispatch.cpp    the io thread: checks of every datagram, connections, cookies, refusals
//   host_handshake.cpp   the responder handshake, confirmation, hand-over, the host main loop
//   enrollment.cpp       claims of the enrollment secret and the application's decision
//
// Locks, in the order they may nest: tkrtc_session.transport_mutex (held by the session's
// description and candidate hooks), channel_mutex, a channel's own mutex. conns_mutex,
// vetted_mutex and parked_mutex are never held together with each other or with
// channel_mutex. tkrtc_session.identity.mutex and decision.mutex are taken alone, and no
// callback of the application runs under any of these locks.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavik_webrtc.h"

#include "signaling/channel.h"
#include "signaling/clocks.h"
#include "signaling/cookie_jar.h"
#include "signaling/handshake_budget.h"
#include "signaling/replay_guard.h"
#include "signaling/rate_limiter.h"
#include "signaling/wire.h"

struct tkrtc_session;

class SignalingTransport {
 public:
  using Key = std::array<uint8_t, 32>;
  using SteadyTime = tkrtc_signaling::Clocks::SteadyTime;
  using Channel = tkrtc_signaling::Channel;
  using ChannelPtr = std::shared_ptr<Channel>;

  // Wipes one buffer of key material when it goes out of scope.
  struct Wipe {
    void* p;
    size_t n;
    Wipe(void* buf, size_t len) : p(buf), n(len) {}
    ~Wipe() { OPENSSL_cleanse(p, n); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;
  };

  // Where a host connection stands; see HostConn.state.
  enum ConnState : int32_t {
    AwaitingConfirm = 0,   // message 2 sent; the offer must follow within 10 s
    AwaitingDecision = 1,  // an enrollment waits for the application's answer
    Offered = 2,           // in the hand-over slot for the host main loop
    Taken = 3,             // the host main loop serves it
    Draining = 4,          // a sealed refusal is on its way; dropped once sent or after 3 s
  };

  // One viewer connection on the host, from its completed handshake until it is dropped.
  // Shared by the connection table, a Vetted record and the thread working on it.
  struct HostConn {
    std::atomic<int32_t> state{AwaitingConfirm};
    sockaddr_in addr{};  // all zero in relayed signaling
    uint32_t conn_id = 0;
    ChannelPtr channel;
    std::vector<uint8_t> msg2;  // sent again for a repeated message 1
    bool enrollment = false;
    Key peer_key{};
    Key commitment{};
    Key host_nonce{};
    Key sas{};  // handshake hash after message 2, then the SAS input (relayed signaling)
    Key psk{};  // the enrollment secret that opened it, until confirmation
    // Written by the io thread and the decision thread, read by the io thread.
    std::atomic<SteadyTime> deadline{SteadyTime{}};

    HostConn() = default;
    ~HostConn();
    HostConn(const HostConn&) = delete;
    HostConn& operator=(const HostConn&) = delete;
  };

  // A confirmed connection on its way to the host main loop.
  struct Vetted {
    std::shared_ptr<HostConn> conn;
    Key key{};
    std::string offer;  // the SDP offer, without the relayed-signaling nonce

    void clear();
  };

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
  void send_sdp(tkrtc_sdp_type type, const char* sdp);
  void send_frame(uint8_t type, const char* data, unsigned int length);
  void send_candidate(const char* mid, const char* candidate);

  const Counters& counters() const { return counters_; }
  // Tests and benchmarks drive single steps (one datagram, one handshake) through this.
  friend struct SignalingTransportProbe;
  // The locally bound UDP port (host) or 0; for tests that let the system pick a port.
  uint16_t bound_port() const;

 private:
  // ---- transport.cpp ----
  bool open_host_socket();
  bool open_quen_socket();
  bool open_socket();
  void main_body();
  void report(int code, const char* text) const;
  // Sleeps up to `d` of real time; returns early (false) once the transport stops.
  bool pause(std::chrono::milliseconds d);
  SteadyTime steady_now() const { return clocks_.steady_now(); }
  bool is_running() const { return running.load(std::memory_order_acquire); }
  bool first_uses_existing_pc() const;

  // ---- viewer.cpp ----
  void run_offerer();
  int run_handshake();

  // ---- read_loop.cpp ----
  void read_loop();
  bool next_message(unsigned char& type, std::string& payload);
  // Checks and applies the peer's description; false after reporting `failure`.
  bool apply_remote_description(const std::string& sdp, const char* type, const char* failure);
  void close_conn();
  bool wait_slice(const ChannelPtr& ch, std::chrono::milliseconds slice);
  bool silent_locked(const Channel& ch) const;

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
  void handshake(const uint8_t* msg1, size_t len, const sockaddr_in& from, uint32_t conn_id);
  void confirm(const std::shared_ptr<HostConn>& conn);
  void offer_vetted(Vetted vetted);
  bool take_vetted(Vetted& out);
  void run_answerer();

  // ---- enrollment.cpp ----
  void confirm_enrollment(Vetted vetted);
  bool claim_code(const Key& psk, const Key& key);
  bool is_enrolled(const Key& key) const;
  void refuse_sealed(const std::shared_ptr<HostConn>& conn, uint8_t reason);
  void wait_for_decision(Vetted vetted);
  void decide(Key key);
  bool await_enrollment_decision(const Key& key);

  // Members. Everything below is shared by the files above; comments name the lock that
  // guards a member or the one thread that touches it.
  tkrtc_session* const session;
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

  std::mutex channel_mutex;
  ChannelPtr channel;               // channel_mutex
  bool channel_open = false;        // channel_mutex
  sockaddr_in host_addr{};          // viewer: where every datagram goes

  std::mutex conns_mutex;
  std::vector<std::shared_ptr<HostConn>> conns;  // conns_mutex
  std::deque<Refusal> refusals;                  // io thread only
  tkrtc_lan::CookieJar cookies;                  // io thread only (secret set by start)
  tkrtc_lan::HandshakeBudget budget{relay ? tkrtc_lan::HandshakeBudget::kRelayed
                                          : tkrtc_lan::HandshakeBudget::kLan};  // io thread only
  tkrtc_lan::RateLimiter replies{tkrtc_lan::RateLimiter::kCookieAnswers};       // io thread only
  tkrtc_lan::RateLimiter cookie_checks{tkrtc_lan::RateLimiter::kCookieChecks};  // io thread only
  tkrtc_lan::ReplayGuard replay;                 // io thread only

  std::mutex vetted_mutex;
  std::condition_variable vetted_cv;  // also wakes the viewer's pauses at stop
  Vetted vetted;                      // vetted_mutex
  std::atomic<bool> vetted_ready{false};

  // Host main thread only: the confirmed offer, taken by the read loop before the channel.
  struct PendingMessage {
    bool set = false;
    unsigned char type = 0;
    std::string payload;
  } pending_message;

  bool enrolling = false;  // viewer main thread only
  Key sas_nonce{};         // channel_mutex
  bool has_sas_nonce = false;  // channel_mutex
  std::atomic<bool> enrollment_refused{false};

  std::thread decision_thread;
  std::atomic<bool> deciding{false};  // changed under parked_mutex
  std::mutex parked_mutex;
  Vetted parked;  // parked_mutex

  // Viewer main thread only.
  std::array<uint8_t, 16> cookie{};
  bool has_cookie = false;
  SteadyTime cookie_time{};
  int failures = 0;

  // Viewer main thread only: the receive buffer of the read loop.
  std::vector<uint8_t> rx_;

  // Main thread only: the current read loop.
  SteadyTime loop_start{};
  SteadyTime disconnected_since{};  // the epoch means "not disconnected"
  bool connected_once = false;
};

namespace tkrtc_signaling {

// Short-authentication material of relayed signaling (sas.cpp).
// The viewer's commitment to its nonce: HKDF-SHA256 of the nonce under the commitment label.
bool sas_commitment(const uint8_t nonce[32], uint8_t out[32]);
// HKDF-SHA256 with the handshake hash as salt over viewer nonce || host nonce.
bool sas_input(const uint8_t handshake_hash[32], const uint8_t viewer_nonce[32],
               const uint8_t host_nonce[32], uint8_t out[32]);

// Ends the session's current peer connection for good: the disconnected state, every id -1,
// buffered candidates and the pending audio and microphone state dropped, the stack's objects
// deleted, and the disconnected state reported unless the connection had already ended
// (read_loop.cpp).
void teardown_pc(tkrtc_session* s);

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_TRANSPORT_H
