// The host's side of a viewer's arrival: the Noise responder answers a message 1 that passed
// the listener's checks, and the viewer's first channel message confirms the handshake. An
// admitted viewer goes up to the host main loop (or to the enrollment gate) through the
// Callbacks; refusals are signed and kept by the listener's RefusalMemory.
#ifndef TKRTC_SIGNALING_RESPONDER_H
#define TKRTC_SIGNALING_RESPONDER_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tavik_webrtc.h"

#include "base/wiping_allocator.h"

#include "signaling/clocks.h"
#include "signaling/conn_table.h"
#include "signaling/counters.h"
#include "signaling/enrollment_gate.h"
#include "signaling/refusal_memory.h"
#include "signaling/replay_guard.h"
#include "signaling/session_link.h"
#include "signaling/wire.h"

namespace tkrtc_signaling {

// How the host answered one message 1.
enum class HandshakeResult {
  Answered,  // message 2 sent; a connection awaits the offer
  Refused,   // a signed refusal sent
  Dropped,   // nothing sent
};

class Responder {
 public:
  // Every local copy of key material: it wipes itself on every way out.
  using SecretKey = tkrtc::WipedBytes<32>;

  // What the responder asks of the listener and transport above it; every member is set.
  struct Callbacks {
    std::function<void(int code, const char* text)> report;
    // Hands a confirmed viewer to the host main loop.
    std::function<void(Vetted)> offer_vetted;
    // The source of a handshake from an enrolled key: it skips the total handshake budget.
    std::function<void(const sockaddr_in& from)> trust;
  };

  // Works on the io thread only, with the listener's table, replay guard and refusals.
  Responder(const SessionLink& link, const Clocks& clocks, bool relay, const std::shared_ptr<Wire>& wire,
            Counters& counters, ConnTable& conns, tkrtc_lan::ReplayGuard& replay, RefusalMemory& refusals,
            EnrollmentGate& enrollment, Callbacks callbacks);
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  HandshakeResult handshake(const uint8_t* msg1, size_t len, const sockaddr_in& from, uint32_t conn_id);
  // The viewer's first channel message: the offer that confirms the handshake.
  void confirm(const std::shared_ptr<HostConn>& conn);

 private:
  struct Answer;
  // The phases of one answer; each returns how it ended, or nothing to go on.
  std::optional<HandshakeResult> responder_keys(Answer& a);
  std::optional<HandshakeResult> read_message1(Answer& a);
  std::optional<HandshakeResult> admit_viewer(Answer& a);
  HandshakeResult answer_message2(Answer& a);
  void report(int code, const char* text) const { cb_.report(code, text); }
  Clocks::SteadyTime steady_now() const { return clocks_.steady_now(); }

  const SessionLink& link_;
  const Clocks& clocks_;
  const bool relay_;
  const std::shared_ptr<Wire>& wire_;
  Counters& counters_;
  ConnTable& conns_;
  tkrtc_lan::ReplayGuard& replay_;
  RefusalMemory& refusals_;
  EnrollmentGate& enrollment_;
  const Callbacks cb_;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_RESPONDER_H
