// Description and candidate exchange driven by the application (and, for the candidate
// buffer, by the built-in signaling's read loop): offers, remote descriptions with their
// media-section limit, and remote candidates that wait for the remote description.
#include <cstring>
#include <string>

#include <rtc/rtc.h>

#include "base/c_boundary.h"
#include "base/refusal.h"
#include "session.h"

namespace tkrtc_internal {

bool media_sections_within(const char *sdp, int limit) {
  int count = 0;
  for (const char *line = sdp;;) {
    // The stack splits the text at line feeds and trims spaces, tabs and carriage returns
    // from the front of each line before it reads it, so "m=" behind them opens a section too.
    const char *p = line;
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    if (p[0] == 'm' && p[1] == '=' && ++count > limit) return false;
    const char *end = std::strchr(p, '\n');
    if (end == nullptr) return true;
    line = end + 1;
  }
}

namespace {

// Hands one candidate to the stack unless the peer connection took its share already; the
// caller holds remote.mutex.
bool add_to_stack(tkrtc_session *s, int pc, const std::string &candidate, const std::string &mid) {
  if (s->remote.applied_pc != pc) {
    s->remote.applied_pc = pc;
    s->remote.applied = 0;
  }
  if (s->remote.applied >= kMaxRemoteCandidates) return false;
  ++s->remote.applied;
  rtcAddRemoteCandidate(pc, candidate.c_str(), mid.empty() ? nullptr : mid.c_str());
  return true;
}

}  // namespace

bool apply_or_buffer_remote_candidate(tkrtc_session *s, const std::string &candidate, const std::string &mid) {
  if (candidate.size() > kMaxCandidateLength || mid.size() > kMaxMidLength) return false;
  // The flag is tested under the lock so that nothing is appended after the description's
  // flush has emptied the buffer.
  std::lock_guard<std::mutex> lock(s->remote.mutex);
  if (s->remote.description_set) return add_to_stack(s, s->ids.pc, candidate, mid);
  if (s->remote.pending.size() >= kMaxPendingCandidates) return false;
  s->remote.pending.emplace_back(candidate, mid);
  return true;
}

void flush_remote_candidates(tkrtc_session *s) {
  std::lock_guard<std::mutex> lock(s->remote.mutex);
  const int pc = s->ids.pc;
  for (const auto &[candidate, mid] : s->remote.pending) add_to_stack(s, pc, candidate, mid);
  s->remote.pending.clear();
}

}  // namespace tkrtc_internal

using namespace tkrtc_internal;

extern "C" {

TKRTC_API int tkrtc_create_offer(tkrtc_session *s) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return tkrtc::refuse("tkrtc_create_offer", TKRTC_ERR_INVALID, "the session is null");
    if (s->ids.pc < 0)
      return tkrtc::refuse("tkrtc_create_offer", TKRTC_ERR_INVALID, "the session has no peer connection");
    return rtcSetLocalDescription(s->ids.pc, "offer") < 0 ? TKRTC_ERR_SIGNALING : TKRTC_OK;
  });
}

TKRTC_API int tkrtc_set_remote_description(tkrtc_session *s, int type, const char *sdp) {
  return tkrtc::guarded([&]() -> int {
    constexpr const char *kName = "tkrtc_set_remote_description";
    if (s == nullptr) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the session is null");
    if (sdp == nullptr) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the description text is null");
    if (s->ids.pc < 0) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the session has no peer connection");
    if (!media_sections_within(sdp, kMaxMediaSections)) return TKRTC_ERR_SIGNALING;
    const int pc = s->ids.pc;
    if (rtcSetRemoteDescription(pc, sdp, type == TKRTC_SDP_ANSWER ? "answer" : "offer") < 0) {
      // An answer that turns every section down is refused, video among them: say why.
      if (type == TKRTC_SDP_ANSWER) check_video_codecs(s, false, sdp);
      return TKRTC_ERR_SIGNALING;
    }
    s->remote.description_set = true;
    try {
      flush_remote_candidates(s);
    } catch (...) {
      // Adding candidates allocates nothing of ours beyond the stack's own work.
    }
    if (type == TKRTC_SDP_OFFER && rtcSetLocalDescription(pc, "answer") < 0) return TKRTC_ERR_SIGNALING;
    if (type == TKRTC_SDP_OFFER || type == TKRTC_SDP_ANSWER) check_video_codecs(s, type == TKRTC_SDP_OFFER, sdp);
    return TKRTC_OK;
  });
}

TKRTC_API int tkrtc_add_remote_candidate(tkrtc_session *s, const char *candidate, const char *mid) {
  return tkrtc::guarded([&]() -> int {
    constexpr const char *kName = "tkrtc_add_remote_candidate";
    if (s == nullptr) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the session is null");
    if (candidate == nullptr) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the candidate text is null");
    if (s->ids.pc < 0) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the session has no peer connection");
    try {
      // Measure before copying so an oversized text from the caller is never duplicated.
      const size_t cand_len = strnlen(candidate, kMaxCandidateLength + 1);
      const size_t mid_len = mid != nullptr ? strnlen(mid, kMaxMidLength + 1) : 0;
      // Every candidate that a limit refuses gets the same answer, whichever limit it was.
      if (cand_len > kMaxCandidateLength || mid_len > kMaxMidLength)
        return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the candidate text is over 1024 bytes or its mid over 64");
      if (!apply_or_buffer_remote_candidate(s, std::string(candidate, cand_len),
                                            std::string(mid != nullptr ? mid : "", mid_len)))
        return tkrtc::refuse(kName, TKRTC_ERR_INVALID,
                             "64 candidates already wait for the remote description, or the peer connection took 256");
    } catch (...) {
      // A candidate lost to an allocation failure is like one the stack refused.
    }
    return TKRTC_OK;
  });
}

}  // extern "C"
