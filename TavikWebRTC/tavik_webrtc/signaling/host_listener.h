// The host's listener: the io thread that receives every signaling datagram and passes it
// through the checks of on_host_datagram, cheapest and stateless first, so that nothing that
// fails them costs a Diffie-Hellman; the cookies, limits, replay guard and handshake budget
// those checks keep; the service of the connections (ticks, deadlines, health); and the
// responder below it that answers what passed.
//
// Everything here but the io thread's handle is the io thread's own. It reaches the session
// through SessionLink and the rest of the transport only through its Callbacks.
#ifndef TKRTC_SIGNALING_HOST_LISTENER_H
#define TKRTC_SIGNALING_HOST_LISTENER_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "tavik_webrtc.h"

#include "signaling/clocks.h"
#include "signaling/conn_table.h"
#include "signaling/cookie_jar.h"
#include "signaling/counters.h"
#include "signaling/enrollment_gate.h"
#include "signaling/handshake_budget.h"
#include "signaling/rate_limiter.h"
#include "signaling/refusal_memory.h"
#include "signaling/replay_guard.h"
#include "signaling/responder.h"
#include "signaling/session_link.h"
#include "signaling/wire.h"

struct SignalingTransportProbe;

namespace tkrtc_signaling {

class HostListener {
 public:
  struct Callbacks {
    std::function<void(int code, const char* text)> report;
    std::function<bool()> running;
    // Hands a confirmed viewer to the host main loop.
    std::function<void(Vetted)> offer_vetted;
  };

  // `wire` is the transport's own, set by its start.
  HostListener(const SessionLink& link, const Clocks& clocks, bool relay, const std::shared_ptr<Wire>& wire,
               Counters& counters, ConnTable& conns, EnrollmentGate& enrollment, Callbacks callbacks);
  ~HostListener();
  HostListener(const HostListener&) = delete;
  HostListener& operator=(const HostListener&) = delete;

  // The cookie secret, drawn by the transport's start (LAN only).
  void set_cookie_secret(const uint8_t* secret) { cookies_.set_secret(secret); }
  // Starts the io thread; false if it could not.
  bool start();
  // Joins the io thread; it ends within one receive slice once the transport stops.
  void join();

  void io_loop();
  void on_host_datagram(const uint8_t* data, size_t len, const sockaddr_in& from);
  void service_conns();
  HandshakeResult handshake(const uint8_t* msg1, size_t len, const sockaddr_in& from, uint32_t conn_id) {
    return responder_.handshake(msg1, len, from, conn_id);
  }

 private:
  friend struct ::SignalingTransportProbe;

  // Sends `value`, or the current cookie of `to` when it is null, within the reply limits.
  void send_cookie(const sockaddr_in& to, uint32_t conn_id, const uint8_t* value = nullptr);
  // Whether a clear answer (a cookie, or the refusal of a legacy datagram) may go to `to`: the
  // same limits hold for all of them, and an address that completed a handshake is held back
  // by its own rate alone.
  bool clear_answer_allowed(const sockaddr_in& to);
  void run_waiting_handshakes();
  bool is_running() const { return cb_.running(); }
  Clocks::SteadyTime steady_now() const { return clocks_.steady_now(); }

  const Clocks& clocks_;
  const bool relay_;
  const std::shared_ptr<Wire>& wire_;
  Counters& counters_;
  ConnTable& conns_;
  const Callbacks cb_;

  std::thread io_thread_;  // started by the host main thread, joined by join()
  tkrtc_lan::CookieJar cookies_;
  tkrtc_lan::HandshakeBudget budget_{relay_ ? tkrtc_lan::HandshakeBudget::kRelayed : tkrtc_lan::HandshakeBudget::kLan};
  tkrtc_lan::RateLimiter replies_{tkrtc_lan::RateLimiter::kCookieAnswers};
  tkrtc_lan::RateLimiter cookie_checks_{tkrtc_lan::RateLimiter::kCookieChecks};
  tkrtc_lan::ReplayGuard replay_;
  RefusalMemory refusals_;
  Responder responder_;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_HOST_LISTENER_H
