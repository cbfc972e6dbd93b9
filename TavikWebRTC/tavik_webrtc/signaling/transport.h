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
//   host_dispatch.cpp    the host's listener (host_listener.h), a part of its own: the io
//                        thread, checks of every datagram, cookies, limits, connection service
//   host_handshake.cpp   the responder below the listener (responder.h): message 1 answered,
//                        the handshake confirmed; refusals kept by refusal_memory.cpp
//   host_main.cpp        the host main loop and the hand-over to it
//   enrollment.cpp       the enrollment gate (enrollment_gate.h), a part of its own: claims
//                        of the enrollment secret and the application's decision
//   conn_table.cpp       the host's connections and their states (conn_table.h)
//   handover.cpp         the one-slot hand-over to the host main loop (handover.h)
// Each part reports up through a Callbacks struct of its own and reaches the session only
// through SessionLink (session_link.h); the timings are in timings.h. No engine file includes
// the session record, none includes a file above it, and none calls back into a file that
// includes it except through those Callbacks.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavik_webrtc.h"

#include "signaling/channel.h"
#include "signaling/clocks.h"
#include "signaling/conn_table.h"
#include "signaling/counters.h"
#include "signaling/dialer.h"
#include "signaling/enrollment_gate.h"
#include "signaling/handover.h"
#include "signaling/host_listener.h"
#include "signaling/read_loop.h"
#include "signaling/sas.h"
#include "signaling/session_link.h"
#include "signaling/wire.h"

struct tkrtc_session;

class SignalingTransport {
 public:
  using ChannelPtr = std::shared_ptr<tkrtc_signaling::Channel>;
  // A confirmed connection on its way to the host main loop (conn_table.h).
  using Vetted = tkrtc_signaling::Vetted;

  // What the engine's threads did; read by tests and benches (counters.h).
  using Counters = tkrtc_signaling::Counters;

  // Stores its arguments; no I/O. A non-null wire means relayed signaling.
  SignalingTransport(tkrtc_session* session, tkrtc_role role, std::string host, uint16_t port,
                     std::shared_ptr<tkrtc_signaling::Wire> wire, tkrtc_signaling::Clocks clocks = {});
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
  bool is_running() const { return running.load(std::memory_order_acquire); }

  // ---- host_main.cpp: the host main loop ----
  // Removes the connection of a channel from the table and closes it.
  void drop_conn(const ChannelPtr& channel) { conns.drop_conn(channel); }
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
  std::atomic<bool> running{false};
  bool started_ = false;

  tkrtc_signaling::ConnTable conns;  // its own lock

  // Host: the confirmed viewer on its way to the main loop. Its lock also orders stop, and
  // its waits serve the viewer's pauses.
  tkrtc_signaling::Handover handover{running};

  // Host: claims of the enrollment secret and the application's decisions, with their own
  // thread and lock. Built after everything its callbacks reach.
  tkrtc_signaling::EnrollmentGate enrollment;

  // Host: the io thread with its checks and the responder below it.
  tkrtc_signaling::HostListener listener_;

  // The session's channel and the read loop of both ends, with the channel's lock.
  tkrtc_signaling::ReadLoop session_;
  // Viewer: the dialer, above the read loop it runs.
  tkrtc_signaling::Dialer dialer_;
};

namespace tkrtc_signaling {

// A host's bind address: empty means every interface, any other text must parse as one
// dotted IPv4 address; a viewer's address to dial must parse as one (transport.cpp).
bool parses_as_ipv4(const std::string& text);
std::string bad_bind_address_report(const std::string& text);
std::string bad_dial_address_report(const std::string& text);
// The system's text for an errno value ("Address already in use").
std::string system_reason(int err);

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_TRANSPORT_H
