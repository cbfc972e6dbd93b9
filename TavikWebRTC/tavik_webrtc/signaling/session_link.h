// The one way the signaling engine reaches the session it serves: what it must ask (identity
// keys, the enrollment secret and list, the application's decision, the peer connection's
// state) and what it must tell (reports, a spent or claimed secret, the peer connection to
// build, apply to or end). The session's record stays out of sight of every engine file; the
// definitions live beside the record (session_link.cpp).
//
// Locks: the identity and decision calls take the session's identity or decision lock
// briefly and alone, and no call here holds a session lock while it calls the application.
#ifndef TKRTC_SIGNALING_SESSION_LINK_H
#define TKRTC_SIGNALING_SESSION_LINK_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/log.h"

struct tkrtc_session;

namespace tkrtc_signaling {

class SessionLink {
 public:
  using Key = std::array<uint8_t, 32>;

  explicit SessionLink(tkrtc_session* s) : s_(s) {}

  // ---- Reports to the application; each is skipped when its callback is not set ----
  void error(int code, const char* text) const;
  // The viewer dials no more: state 4 is recorded and reported.
  void failed() const;
  void sas(const Key& peer, const Key& input) const;
  // A line of the library's log, led by this session's name: what the signaling is doing
  // (dialing, handshake done, descriptions exchanged, session ended and why). Errors are not
  // logged here: error() writes their line.
  void log(tkrtc::LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  // ---- Viewer identity ----
  // Copies the viewer's key and the host's public key, and the enrollment secret when one is
  // set (`enrolling`). False when no viewer identity is set.
  bool viewer_identity(Key& priv, Key& host_pub, Key& code, bool& enrolling) const;
  // The host's answer has come: the viewer's one-time enrollment secret is spent.
  void spend_enrollment_code() const;

  // ---- Host identity and enrollment ----
  // Copies the host key; with `want_code`, also the enrollment secret if it still serves
  // (claimed, or unclaimed before its expiry second `now_s`). False without a host identity.
  bool host_identity(Key& key, bool want_code, Key& code, bool& has_code, int64_t now_s) const;
  // Claims the secret for `key`, or checks that `key` claimed it: false when no secret is
  // set, an unclaimed one expired, `code` differs, or another key claimed it.
  bool claim_enrollment(const Key& code, const Key& key, int64_t now_s) const;
  bool is_enrolled(const Key& key) const;
  // Withdraws a claimed secret (a denied or unanswered enrollment).
  void withdraw_claimed_enrollment() const;
  // The host serves `key`: it becomes the connected peer if it is enrolled (the result), and
  // the secret it claimed, if any, is used up either way.
  bool serve_peer(const Key& key) const;
  void peer_gone() const;
  bool peer_removed() const;

  // ---- The application's enrollment decision ----
  bool takes_enrollments() const;
  // Asks the application about `key` and waits up to `limit` (on `steady`) for its answer,
  // one `slice` at a time while `running` holds: 1 accepted, -1 denied, 0 no answer.
  int32_t ask_enrollment(const Key& key, std::chrono::nanoseconds limit, std::chrono::milliseconds slice,
                         const std::function<std::chrono::steady_clock::time_point()>& steady,
                         const std::function<bool()>& running) const;
  // Wakes a waiting ask_enrollment so that it sees a stop at once.
  void wake_enrollment_wait() const;

  // ---- The peer connection ----
  int state() const;
  // The session's peer connection may serve the first attempt: it exists and tkrtc_stop did
  // not close it.
  bool first_uses_existing_pc() const;
  bool build_pc() const;
  // Ends the current peer connection for good: state 3, every id -1, buffered candidates and
  // pending audio and microphone state dropped, the stack's objects deleted, and state 3
  // reported unless the connection had already ended.
  void end_pc() const;
  void create_offer() const;
  // Answers the applied `offer`; false when the stack cannot. When the two ends share no video
  // codec, reports it (and keeps the session from sending video).
  bool create_answer(const std::string& offer) const;
  // Applies the peer's description ("offer" or "answer") and the candidates that came before
  // it; false when it has too many media sections or the stack refuses it. An answer that
  // shares no video codec with the offer is reported, whether or not the stack takes it.
  bool apply_remote_description(const std::string& sdp, const char* type) const;
  void add_remote_candidate(const std::string& candidate, const std::string& mid) const;

 private:
  tkrtc_session* const s_;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_SESSION_LINK_H
