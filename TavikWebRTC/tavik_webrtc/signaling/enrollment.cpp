// Enrollment of new glasses on the host. A confirmed enrollment connection claims the
// one-time secret for its key; an already enrolled key is served at once, any other waits on
// a decision thread (one at a time) for the application's answer. Refusals at this stage
// travel sealed inside the channel, which then drains and is dropped.
#include <openssl/crypto.h>

#include "noise/noise.h"
#include "signaling/limits.h"
#include "signaling/reports.h"
#include "signaling/timings.h"
#include "signaling/transport.h"

using namespace std::chrono_literals;
using namespace tkrtc_signaling;
using namespace tkrtc_signaling::timings;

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
        conn->move_to(AwaitingDecision, {AwaitingConfirm});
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
    conn->move_to(AwaitingDecision, {AwaitingConfirm});
    wait_for_decision(std::move(v));
  } else {
    report(TKRTC_ERR_SIGNALING, "enrollment refused: the code was already used or has expired");
    refuse_sealed(conn, kRefuseCode);
  }
}

bool SignalingTransport::claim_code(const Key& psk, const Key& key) {
  return link_.claim_enrollment(psk, key, clocks_.wall_seconds());
}

bool SignalingTransport::is_enrolled(const Key& key) const { return link_.is_enrolled(key); }

void SignalingTransport::refuse_sealed(const std::shared_ptr<HostConn>& conn, uint8_t reason) {
  conn->channel->send_message(kMsgRefusal, &reason, 1);
  conn->deadline.store(steady_now() + kDrainTime);
  // A refused code is sealed at confirmation, a denial after the decision.
  conn->move_to(Draining, {AwaitingConfirm, AwaitingDecision});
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
      link_.withdraw_claimed_enrollment();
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
  if (!link_.takes_enrollments()) {
    report(TKRTC_ERR_SIGNALING, "enrollment refused: the app takes no enrollments (on_enroll unset)");
    return false;
  }
  const int32_t decision = link_.ask_enrollment(
      key, kDecisionLimit, kDecisionSlice, [this] { return steady_now(); }, [this] { return is_running(); });
  if (decision > 0) return true;
  report(TKRTC_ERR_SIGNALING, decision < 0 ? "enrollment denied" : "enrollment not answered in time");
  return false;
}
