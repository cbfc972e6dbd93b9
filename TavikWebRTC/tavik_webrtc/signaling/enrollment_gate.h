// The host's gate for new glasses. A confirmed enrollment connection claims the one-time
// secret for its key; an already enrolled key is served at once, any other is parked while a
// decision thread of the gate's own (one at a time) asks the application and waits up to kDecisionLimit
// for its answer. Refusals at this stage travel sealed inside the channel, which then drains
// and is dropped.
//
// The gate owns the parked connection, the decision thread and the lock of both; it reaches
// the session through SessionLink and the rest of the transport only through its Callbacks.
#ifndef TKRTC_SIGNALING_ENROLLMENT_GATE_H
#define TKRTC_SIGNALING_ENROLLMENT_GATE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "signaling/clocks.h"
#include "signaling/conn_table.h"
#include "signaling/session_link.h"

namespace tkrtc_signaling {

class EnrollmentGate {
 public:
  using Key = HostConn::Key;

  // What the gate asks of the transport that owns it; every member is set.
  struct Callbacks {
    std::function<void(Vetted)> offer_vetted;  // hand an admitted viewer to the host main loop
    std::function<void(const std::shared_ptr<Channel>&)> drop_conn;
    std::function<void(int code, const char* text)> report;
    std::function<bool()> running;
  };

  EnrollmentGate(const SessionLink& link, const Clocks& clocks, Callbacks callbacks);
  // Joins the decision thread.
  ~EnrollmentGate();
  EnrollmentGate(const EnrollmentGate&) = delete;
  EnrollmentGate& operator=(const EnrollmentGate&) = delete;

  // The enrollment branch of confirmation (io thread): claim, serve, park or refuse.
  void confirm_enrollment(Vetted vetted);
  // The constant-time membership test of the enrolled list.
  bool is_enrolled(const Key& key) const;
  // Joins a decision thread that ran; at a stop it ends within one decision slice.
  void join();
  // The parked connection, for tests.
  const void* parked_conn();

 private:
  bool claim_code(const Key& psk, const Key& key);
  void refuse_sealed(const std::shared_ptr<HostConn>& conn, uint8_t reason);
  void wait_for_decision(Vetted vetted);
  void decide(Key key);
  bool parked_is_live();
  bool await_enrollment_decision(const Key& key);

  const SessionLink& link_;
  const Clocks& clocks_;
  const Callbacks cb_;

  std::thread decision_thread_;  // started and joined on the io thread, or joined by join()
  std::mutex parked_mutex_;
  std::atomic<bool> deciding_{false};  // changed under parked_mutex_
  Vetted parked_;                      // parked_mutex_
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_ENROLLMENT_GATE_H
