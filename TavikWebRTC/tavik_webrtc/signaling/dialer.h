// The viewer's dialer: the dialing loop with its pauses, backoff and warnings, and one dial:
// the cookie exchange (LAN), Noise message 1 resent until message 2 or a signed refusal
// answers it, then the record channel handed to the read loop.
//
// It owns the cookie, the backoff and the refusal of an enrollment, all on the viewer's main
// thread; it runs the read loop below it, reaches the session through SessionLink and the rest
// of the transport only through its Callbacks.
#ifndef TKRTC_SIGNALING_DIALER_H
#define TKRTC_SIGNALING_DIALER_H

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/wiping_allocator.h"
#include "signaling/clocks.h"
#include "signaling/dial_pacer.h"
#include "signaling/read_loop.h"
#include "signaling/session_link.h"
#include "signaling/wire.h"

namespace tkrtc_signaling {

// How one dial of the viewer ended.
enum class DialResult {
  Connected,  // message 2 came: the channel is open
  NoAnswer,   // nothing within the dial (kDialTime), a receive error, or a stop: redial soon
  Failed,     // refused, or failed before or after sending: back off
};

class Dialer {
 public:
  using Key = std::array<uint8_t, 32>;
  using SteadyTime = Clocks::SteadyTime;
  // Every local copy of key material: it wipes itself on every way out.
  using SecretKey = tkrtc::WipedBytes<32>;

  // What the dialer asks of the transport that owns it; every member is set.
  struct Callbacks {
    std::function<void(int code, const char* text)> report;
    std::function<bool()> running;
    // Sleeps up to `d`; false once the transport stops.
    std::function<bool(std::chrono::milliseconds d)> pause;
  };

  // `wire` is the transport's own, set by its start; `dials` counts the message 1s sent.
  Dialer(const SessionLink& link, const Clocks& clocks, bool relay, const std::shared_ptr<Wire>& wire,
         ReadLoop& session, std::atomic<uint64_t>& dials, Callbacks callbacks);
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Where every datagram goes: the host's address and port, and its text for the warnings.
  void aim(const sockaddr_in& addr, std::string host, uint16_t port);

  // The viewer's main loop: dials, runs each session, and dials again until a stop or a
  // refused enrollment.
  void run_offerer();
  // Reports a refused enrollment of these glasses, once per transport; no dial follows.
  void enrollment_refused_once(bool denied);

 private:
  struct Dial;
  DialResult run_handshake();
  // The phases of one dial; each returns how the dial ended, or nothing to go on.
  std::optional<DialResult> prepare_dial(Dial& dial);
  std::optional<DialResult> fetch_cookie(Dial& dial);
  bool build_message1(Dial& dial);
  DialResult await_answer(Dial& dial);
  std::optional<DialResult> on_message2(Dial& dial, const uint8_t* d, size_t n);
  std::optional<DialResult> on_refusal(Dial& dial, const uint8_t* d, size_t n);
  bool dial_open(const Dial& dial) const;
  void report(int code, const char* text) const { cb_.report(code, text); }
  bool is_running() const { return cb_.running(); }
  bool pause(std::chrono::milliseconds d) { return cb_.pause(d); }
  Clocks::SteadyTime steady_now() const { return clocks_.steady_now(); }

  const SessionLink& link_;
  const Clocks& clocks_;
  const bool relay_;
  const std::shared_ptr<Wire>& wire_;
  ReadLoop& session_;
  std::atomic<uint64_t>& dials_;
  const Callbacks cb_;

  // Set before the main thread starts.
  sockaddr_in host_addr_{};
  std::string host_;
  uint16_t port_ = 0;

  std::atomic<bool> enrollment_refused_{false};

  // Main thread only.
  bool enrolling_ = false;
  std::array<uint8_t, 16> cookie_{};
  bool has_cookie_ = false;
  Clocks::SteadyTime cookie_time_{};
  DialPacer pacer_;  // backoff and no-answer warnings
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_DIALER_H
