// Bridge from the session to its signaling transport.
//
// No transport can exist yet: nothing creates one until tkrtc_start arrives together with the
// transport itself, whose file then supplies these bodies (stop, send_sdp, send_candidate and
// deletion). Until then `tkrtc_session.transport` is always null and these are never reached.
#include "transport_hooks.h"

#include "session.h"

void SignalingTransportDeleter::operator()(SignalingTransport *) const noexcept {}

namespace tkrtc_internal {

void transport_stop(SignalingTransport &) {}
void transport_send_sdp(SignalingTransport &, bool, const std::string &) {}
void transport_send_candidate(SignalingTransport &, const std::string &, const std::string &) {}

} // namespace tkrtc_internal
