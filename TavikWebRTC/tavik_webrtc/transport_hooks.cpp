// The session's side of its transport: the few calls through which the session record
// reaches the signaling engine it holds (transport_hooks.h).
#include "transport_hooks.h"

#include "session.h"
#include "signaling/transport.h"

void SignalingTransportDeleter::operator()(SignalingTransport* t) const noexcept { delete t; }

namespace tkrtc_internal {

void transport_stop(SignalingTransport& t) { t.stop(); }

void transport_send_sdp(SignalingTransport& t, bool answer, const std::string& sdp) {
  t.send_sdp(answer ? TKRTC_SDP_ANSWER : TKRTC_SDP_OFFER, sdp.c_str());
}

void transport_send_candidate(SignalingTransport& t, const std::string& mid, const std::string& candidate) {
  t.send_candidate(mid.c_str(), candidate.c_str());
}

}  // namespace tkrtc_internal
