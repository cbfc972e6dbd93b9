// The session's side of the signaling engine's link (signaling/session_link.h): the only
// code through which the engine reads or changes the session record.
#include "signaling/session_link.h"

#include <cstring>

#include <openssl/crypto.h>
#include <rtc/rtc.h>

#include <cstdarg>

#include "media_send.h"
#include "noise/noise.h"
#include "session.h"

namespace tkrtc_signaling {

namespace {

void wipe(SessionLink::Key& k) { OPENSSL_cleanse(k.data(), k.size()); }

// Callers hold identity.mutex.
void use_up_enrollment_locked(tkrtc_session* s) {
  s->identity.enrollment_claimed = false;
  s->identity.has_enrollment = false;
  wipe(s->identity.enrollment_psk);
  wipe(s->identity.enrollment_claimer);
}

}  // namespace

void SessionLink::error(int code, const char* text) const { tkrtc_internal::report_error(s_, code, text); }

void SessionLink::failed() const {
  s_->state.store(TKRTC_STATE_FAILED);
  tkrtc_internal::report_state(s_, TKRTC_STATE_FAILED);
}

void SessionLink::log(tkrtc::LogLevel level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  tkrtc_internal::vlog_session(s_, level, format, args);
  va_end(args);
}

void SessionLink::sas(const Key& peer, const Key& input) const {
  const tkrtc_callbacks& cb = s_->callbacks;
  if (cb.on_sas != nullptr) cb.on_sas(s_, peer.data(), input.data(), cb.user_data);
}

bool SessionLink::viewer_identity(Key& priv, Key& host_pub, Key& code, bool& enrolling) const {
  std::lock_guard<std::mutex> lock(s_->identity.mutex);
  if (!s_->identity.has_viewer_key) return false;
  priv = s_->identity.viewer_key;
  host_pub = s_->identity.host_public;
  enrolling = s_->identity.has_enrollment_code;
  if (enrolling) code = s_->identity.enrollment_code;
  return true;
}

void SessionLink::spend_enrollment_code() const {
  std::lock_guard<std::mutex> lock(s_->identity.mutex);
  s_->identity.has_enrollment_code = false;
  wipe(s_->identity.enrollment_code);
}

bool SessionLink::host_identity(Key& key, bool want_code, Key& code, bool& has_code, int64_t now_s) const {
  std::lock_guard<std::mutex> lock(s_->identity.mutex);
  has_code = false;
  if (!s_->identity.has_host_key) return false;
  key = s_->identity.host_key;
  // An unclaimed secret serves until its expiry second; a claimed one only its claimer,
  // which confirmation checks.
  if (want_code && s_->identity.has_enrollment &&
      (s_->identity.enrollment_claimed || now_s < s_->identity.enrollment_expires)) {
    code = s_->identity.enrollment_psk;
    has_code = true;
  }
  return true;
}

bool SessionLink::claim_enrollment(const Key& code, const Key& key, int64_t now_s) const {
  std::lock_guard<std::mutex> lock(s_->identity.mutex);
  auto& id = s_->identity;
  if (!id.has_enrollment) return false;
  if (!id.enrollment_claimed && now_s >= id.enrollment_expires) return false;
  if (!tkrtc_noise::equal(code.data(), id.enrollment_psk.data(), code.size())) return false;
  if (id.enrollment_claimed) return tkrtc_noise::equal(id.enrollment_claimer.data(), key.data(), key.size());
  id.enrollment_claimed = true;
  id.enrollment_claimer = key;
  return true;
}

bool SessionLink::is_enrolled(const Key& key) const {
  std::lock_guard<std::mutex> lock(s_->identity.mutex);
  return tkrtc_internal::key_listed(s_->identity.enrolled, key);
}

void SessionLink::withdraw_claimed_enrollment() const {
  std::lock_guard<std::mutex> lock(s_->identity.mutex);
  if (s_->identity.enrollment_claimed) use_up_enrollment_locked(s_);
}

bool SessionLink::serve_peer(const Key& key) const {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(s_->identity.mutex);
    found = tkrtc_internal::key_listed(s_->identity.enrolled, key);
    if (found) {
      s_->identity.peer_key = key;
      s_->identity.has_peer = true;
      s_->identity.peer_removed.store(false);
    }
  }
  {
    // The enrollment secret is used up once its claimer is served.
    std::lock_guard<std::mutex> lock(s_->identity.mutex);
    if (s_->identity.enrollment_claimed &&
        tkrtc_noise::equal(s_->identity.enrollment_claimer.data(), key.data(), key.size())) {
      use_up_enrollment_locked(s_);
    }
  }
  return found;
}

void SessionLink::peer_gone() const {
  std::lock_guard<std::mutex> lock(s_->identity.mutex);
  s_->identity.has_peer = false;
}

bool SessionLink::peer_removed() const { return s_->identity.peer_removed.load(); }

bool SessionLink::takes_enrollments() const { return s_->callbacks.on_enroll != nullptr; }

int32_t SessionLink::ask_enrollment(const Key& key, std::chrono::nanoseconds limit, std::chrono::milliseconds slice,
                                    const std::function<std::chrono::steady_clock::time_point()>& steady,
                                    const std::function<bool()>& running) const {
  {
    std::lock_guard<std::mutex> lock(s_->decision.mutex);
    s_->decision.value = 0;
    s_->decision.key = key;
    s_->decision.pending = true;
  }
  const tkrtc_callbacks& cb = s_->callbacks;
  if (cb.on_enroll != nullptr) cb.on_enroll(s_, key.data(), cb.user_data);

  std::unique_lock<std::mutex> lock(s_->decision.mutex);
  // Timed on the steady clock, so a step of the wall clock neither stretches nor cuts the
  // application's time; each wait is one slice, so a stop is seen at once.
  const auto start = steady();
  while (running() && s_->decision.value == 0 && steady() - start < limit) {
    s_->decision.cv.wait_for(lock, slice);
  }
  const int32_t decision = s_->decision.value;
  s_->decision.value = 0;
  s_->decision.pending = false;
  wipe(s_->decision.key);
  return decision;
}

void SessionLink::wake_enrollment_wait() const {
  {
    // A decision wait checks `running` under decision.mutex; taking it here means the wake
    // below cannot slip in between that check and the wait.
    std::lock_guard<std::mutex> lock(s_->decision.mutex);
  }
  s_->decision.cv.notify_all();
}

int SessionLink::state() const { return s_->state.load(); }

bool SessionLink::first_uses_existing_pc() const {
  // A session keeps the peer connection it was created with for its first attempt, unless
  // tkrtc_stop closed it or an earlier transport tore it down without building a new one.
  return s_->ids.pc.load() >= 0 && !s_->pc_closed.load();
}

bool SessionLink::build_pc() const { return tkrtc_internal::build_pc(s_); }

void SessionLink::end_pc() const {
  tkrtc_session* s = s_;
  const int old = s->state.exchange(TKRTC_STATE_DISCONNECTED);
  const int pc = s->ids.pc.exchange(-1);
  s->ids.forget_children();
  s->remote.description_set.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(s->remote.mutex);
    s->remote.pending.clear();
  }
  tkrtc_internal::reset_send_state(s);
  // The callbacks go before the close, so no trampoline runs on a deleted peer connection.
  tkrtc_internal::delete_pc(s, pc);
  s->pc_closed.store(false);
  if (old != TKRTC_STATE_DISCONNECTED && old != TKRTC_STATE_CLOSED) {
    tkrtc_internal::report_state(s, TKRTC_STATE_DISCONNECTED);
  }
}

void SessionLink::create_offer() const {
  // The result is not examined: the offer leaves through the description hook, or the
  // attempt times out.
  rtcSetLocalDescription(s_->ids.pc.load(), "offer");
}

bool SessionLink::create_answer(const std::string& offer) const {
  if (rtcSetLocalDescription(s_->ids.pc.load(), "answer") < 0) return false;
  tkrtc_internal::check_video_codecs(s_, true, offer.c_str());
  return true;
}

bool SessionLink::apply_remote_description(const std::string& sdp, const char* type) const {
  const bool answer = std::strcmp(type, "answer") == 0;
  if (!tkrtc_internal::media_sections_within(sdp.c_str(), tkrtc_internal::kMaxMediaSections)) return false;
  const bool applied = rtcSetRemoteDescription(s_->ids.pc.load(), sdp.c_str(), type) >= 0;
  // An answer that turns every section down is refused, video among them: say why first.
  if (answer) tkrtc_internal::check_video_codecs(s_, false, sdp.c_str());
  if (!applied) return false;
  s_->remote.description_set.store(true, std::memory_order_release);
  tkrtc_internal::flush_remote_candidates(s_);  // the candidates that came before it
  return true;
}

void SessionLink::add_remote_candidate(const std::string& candidate, const std::string& mid) const {
  tkrtc_internal::apply_or_buffer_remote_candidate(s_, candidate, mid);
}

}  // namespace tkrtc_signaling
