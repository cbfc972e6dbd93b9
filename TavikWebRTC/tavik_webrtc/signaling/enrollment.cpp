// Enrollment of new glasses on the host. A confirmed enrollment connection claims the
// one-time secret for its key; an already enrolled key is served at once, any other waits on
// a decision thread (one at a time) for the application's answer. Refusals at this stage
// travel sealed inside the channel, which then drains and is dropped.
#include <openssl/crypto.h>

#include "noise/noise.h"
#include "session.h"
#include "signaling/limits.h"
#include "signaling/reports.h"
#include "signaling/transport.h"

using namespace std::chrono_literals;
using namespace tkrtc_signaling;

namespace {

// How long the application has to answer, and how long a sealed refusal may take to be
// acknowledged before its connection is dropped anyway.
constexpr auto kDecisionLimit = 60s;
constexpr auto kDecisionSlice = 200ms;
constexpr auto kDrainTime = 3s;

}  // namespace

void SignalingTransport::confirm_enrollment(Vetted v) {
  const std::shared_ptr<HostConn> conn = v.conn;
  ChannelPtr to_drop;
  bool decision_pending = false;
  {
    std::lock_guard<std::mutex> lock(parked_mutex);
    decision_pending = deciding.load();
    if (decision_pending) {
      if (parked.conn && tkrtc_noise::equal(parked.key.data(), v.key.data(), v.key.size())) {
        // The same glasses dialed again: the pending decision applies to the newest dial.
        conn->state.store(AwaitingDecision);
        to_drop = parked.conn->channel;
        parked.clear();
        parked = std::move(v);
      } else {
        to_drop = conn->channel;  // one decision at a time; other keys are turned away
      }
    }
  }
  if (decision_pending) {
    OPENSSL_cleanse(conn->psk.data(), conn->psk.size());
    if (to_drop) drop_conn(to_drop);
    return;
  }

  const bool claimed = claim_code(conn->psk, conn->peer_key);
  OPENSSL_cleanse(conn->psk.data(), conn->psk.size());
  if (claimed && is_enrolled(conn->peer_key)) {
    offer_vetted(std::move(v));
  } else if (claimed) {
    conn->state.store(AwaitingDecision);
    wait_for_decision(std::move(v));
  } else {
    report(TKRTC_ERR_SIGNALING, "enrollment refused: the code was already used or has expired");
    refuse_sealed(conn, kRefuseCode);
  }
}

bool SignalingTransport::claim_code(const Key& psk, const Key& key) {
  std::lock_guard<std::mutex> lock(session->identity.mutex);
  if (!session->identity.has_enrollment) return false;
  if (!session->identity.enrollment_claimed && clocks_.wall_seconds() >= session->identity.enrollment_expires) return false;
  if (!tkrtc_noise::equal(psk.data(), session->identity.enrollment_psk.data(), psk.size())) return false;
  if (session->identity.enrollment_claimed) {
    return tkrtc_noise::equal(session->identity.enrollment_claimer.data(), key.data(), key.size());
  }
  session->identity.enrollment_claimed = true;
  session->identity.enrollment_claimer = key;
  return true;
}

bool SignalingTransport::is_enrolled(const Key& key) const {
  std::lock_guard<std::mutex> lock(session->identity.mutex);
  return tkrtc_internal::key_listed(session->identity.enrolled, key);
}

void SignalingTransport::refuse_sealed(const std::shared_ptr<HostConn>& conn, uint8_t reason) {
  conn->channel->send_message(kMsgRefusal, &reason, 1);
  conn->deadline.store(steady_now() + kDrainTime);
  conn->state.store(Draining);
}

void SignalingTransport::wait_for_decision(Vetted v) {
  // An earlier decision thread has at most its last steps left: `deciding` is clear.
  if (decision_thread.joinable()) decision_thread.join();
  const Key key = v.key;
  const std::shared_ptr<HostConn> conn = v.conn;
  {
    std::lock_guard<std::mutex> lock(parked_mutex);
    parked.clear();
    parked = std::move(v);
    deciding.store(true);
  }
  try {
    decision_thread = std::thread([this, key] { decide(key); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(parked_mutex);
      parked.clear();
      deciding.store(false);
    }
    report(TKRTC_ERR_SIGNALING, reports::kThreadFailed);
    refuse_sealed(conn, kRefuseDenied);
  }
}

void SignalingTransport::decide(Key key) {
  try {
    const bool accepted = await_enrollment_decision(key);
    if (!accepted) {
      // A denied or unanswered enrollment uses the secret up as well.
      std::lock_guard<std::mutex> lock(session->identity.mutex);
      if (session->identity.enrollment_claimed) {
        session->identity.enrollment_claimed = false;
        session->identity.has_enrollment = false;
        OPENSSL_cleanse(session->identity.enrollment_psk.data(), session->identity.enrollment_psk.size());
        OPENSSL_cleanse(session->identity.enrollment_claimer.data(), session->identity.enrollment_claimer.size());
      }
    }

    Vetted v;
    {
      std::lock_guard<std::mutex> lock(parked_mutex);
      v = std::move(parked);
      parked.clear();
      deciding.store(false);
    }
    if (!v.conn) return;
    if (!is_running())
      drop_conn(v.conn->channel);
    else if (accepted)
      offer_vetted(std::move(v));
    else
      refuse_sealed(v.conn, kRefuseDenied);
  } catch (...) {
    // Only an allocation failure can get here; the parked viewer times out on its own.
  }
}

bool SignalingTransport::await_enrollment_decision(const Key& key) {
  const tkrtc_callbacks& cb = session->callbacks;
  if (cb.on_enroll == nullptr) {
    report(TKRTC_ERR_SIGNALING, "enrollment refused: the app takes no enrollments (on_enroll unset)");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(session->decision.mutex);
    session->decision.value = 0;
    session->decision.key = key;
    session->decision.pending = true;
  }
  cb.on_enroll(session, key.data(), cb.user_data);

  int32_t decision = 0;
  {
    std::unique_lock<std::mutex> lock(session->decision.mutex);
    // Timed on the steady clock, so a step of the wall clock neither stretches nor cuts the
    // application's time; each wait is one slice, so a stop is seen at once.
    const SteadyTime start = steady_now();
    while (is_running() && session->decision.value == 0 && steady_now() - start < kDecisionLimit) {
      session->decision.cv.wait_for(lock, kDecisionSlice);
    }
    decision = session->decision.value;
    session->decision.value = 0;
    session->decision.pending = false;
    OPENSSL_cleanse(session->decision.key.data(), session->decision.key.size());
  }
  if (decision > 0) return true;
  report(TKRTC_ERR_SIGNALING, decision < 0 ? "enrollment denied" : "enrollment not answered in time");
  return false;
}
