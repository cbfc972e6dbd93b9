// The host's enrollment gate (enrollment_gate.h).
#include "signaling/enrollment_gate.h"

#include <openssl/crypto.h>

#include "tavik_webrtc.h"

#include "base/log.h"
#include "noise/noise.h"
#include "signaling/limits.h"
#include "signaling/reports.h"
#include "signaling/timings.h"

namespace tkrtc_signaling {

using namespace timings;

EnrollmentGate::EnrollmentGate(const SessionLink& link, const Clocks& clocks, Callbacks callbacks)
    : link_(link), clocks_(clocks), cb_(std::move(callbacks)) {}

EnrollmentGate::~EnrollmentGate() { join(); }

void EnrollmentGate::join() {
  if (decision_thread_.joinable() && decision_thread_.get_id() != std::this_thread::get_id()) decision_thread_.join();
}

const void* EnrollmentGate::parked_conn() {
  std::lock_guard<std::mutex> lock(parked_mutex_);
  return parked_.conn.get();
}

void EnrollmentGate::confirm_enrollment(Vetted v) {
  const std::shared_ptr<HostConn> conn = v.conn;
  std::shared_ptr<Channel> to_drop;
  bool decision_pending = false;
  {
    std::lock_guard<std::mutex> lock(parked_mutex_);
    decision_pending = deciding_.load();
    if (decision_pending) {
      // The same glasses dialed again: the pending decision applies to the newest dial. A
      // connection dropped meanwhile takes nobody's place.
      if (parked_.conn && tkrtc_noise::equal(parked_.key.data(), v.key.data(), v.key.size()) &&
          conn->move_to(AwaitingDecision)) {
        to_drop = parked_.conn->channel;
        parked_.clear();
        parked_ = std::move(v);
      } else {
        to_drop = conn->channel;  // one decision at a time; other keys are turned away
      }
    }
  }
  if (decision_pending) {
    OPENSSL_cleanse(conn->psk.data(), conn->psk.size());
    if (to_drop) cb_.drop_conn(to_drop);
    return;
  }

  const bool claimed = claim_code(conn->psk, conn->peer_key);
  OPENSSL_cleanse(conn->psk.data(), conn->psk.size());
  if (claimed && is_enrolled(conn->peer_key)) {
    // `v` was moved from only on the pending-decision path, which returned above.
    cb_.offer_vetted(std::move(v));  // NOLINT(bugprone-use-after-move)
  } else if (claimed) {
    if (!conn->move_to(AwaitingDecision)) {
      // Dropped before it could be parked: nobody is asked about it, and the claim ends as an
      // unanswered request's does.
      link_.withdraw_claimed_enrollment();
      cb_.drop_conn(conn->channel);
      return;
    }
    wait_for_decision(std::move(v));
  } else {
    cb_.report(TKRTC_ERR_SIGNALING, "enrollment refused: the code was already used or has expired");
    refuse_sealed(conn, kRefuseCode);
  }
}

bool EnrollmentGate::claim_code(const Key& psk, const Key& key) {
  return link_.claim_enrollment(psk, key, clocks_.wall_seconds());
}

bool EnrollmentGate::is_enrolled(const Key& key) const { return link_.is_enrolled(key); }

void EnrollmentGate::refuse_sealed(const std::shared_ptr<HostConn>& conn, uint8_t reason) {
  // Queued before the move: the io thread drops a Draining connection whose channel has
  // nothing left to send. A channel closed already drops the message.
  conn->channel->send_message(kMsgRefusal, &reason, 1);
  conn->deadline.store(clocks_.steady_now() + kDrainTime);
  // A refused code is sealed at confirmation, a denial after the decision. A connection
  // dropped meanwhile has nobody left to tell: its channel is closed for good.
  if (!conn->move_to(Draining)) cb_.drop_conn(conn->channel);
}

void EnrollmentGate::wait_for_decision(Vetted v) {
  // An earlier decision thread has at most its last steps left: `deciding` is clear.
  if (decision_thread_.joinable()) decision_thread_.join();
  const Key key = v.key;
  const std::shared_ptr<HostConn> conn = v.conn;
  link_.log(tkrtc::LogLevel::Info, "glasses %s ask to enroll; asking the application (on_enroll)",
            tkrtc::short_public_key(key.data()).c_str());
  {
    std::lock_guard<std::mutex> lock(parked_mutex_);
    parked_.clear();
    parked_ = std::move(v);
    deciding_.store(true);
  }
  try {
    decision_thread_ = std::thread([this, key] { decide(key); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(parked_mutex_);
      parked_.clear();
      deciding_.store(false);
    }
    cb_.report(TKRTC_ERR_SIGNALING, reports::kThreadFailed);
    refuse_sealed(conn, kRefuseDenied);
  }
}

bool EnrollmentGate::parked_is_live() {
  std::lock_guard<std::mutex> lock(parked_mutex_);
  return parked_.conn && parked_.conn->state() != Dropped;
}

void EnrollmentGate::decide(Key key) {
  try {
    // The application is not asked about a connection dropped before the question: its
    // request ends as an unanswered one does. One dropped later stays parked, so that the
    // same glasses dialing again take its place; if nobody does, the answer finds it dropped
    // and serves nobody.
    const bool accepted = parked_is_live() && await_enrollment_decision(key);
    if (!accepted) {
      // A denied or unanswered enrollment uses the secret up as well.
      link_.withdraw_claimed_enrollment();
    }

    Vetted v;
    {
      std::lock_guard<std::mutex> lock(parked_mutex_);
      v = std::move(parked_);
      parked_.clear();
      deciding_.store(false);
    }
    if (!v.conn) return;
    if (!cb_.running()) {
      cb_.drop_conn(v.conn->channel);
    } else if (accepted) {
      link_.log(tkrtc::LogLevel::Info, "the application accepted glasses %s",
                tkrtc::short_public_key(key.data()).c_str());
      cb_.offer_vetted(std::move(v));
    } else {
      refuse_sealed(v.conn, kRefuseDenied);
    }
  } catch (...) {
    // Only an allocation failure can get here; the parked viewer times out on its own.
  }
}

bool EnrollmentGate::await_enrollment_decision(const Key& key) {
  if (!link_.takes_enrollments()) {
    cb_.report(TKRTC_ERR_SIGNALING, "enrollment refused: the app takes no enrollments (on_enroll unset)");
    return false;
  }
  const int32_t decision = link_.ask_enrollment(
      key, kDecisionLimit, kDecisionSlice, [this] { return clocks_.steady_now(); }, [this] { return cb_.running(); });
  if (decision > 0) return true;
  cb_.report(TKRTC_ERR_SIGNALING, decision < 0 ? "enrollment denied" : "enrollment not answered in time");
  return false;
}

}  // namespace tkrtc_signaling
