// The few points where the session reaches into its signaling transport. The session record
// holds the transport as an incomplete type; these functions are the only code that needs its
// definition, so the session's files do not depend on the signaling headers.
#ifndef TKRTC_TRANSPORT_HOOKS_H
#define TKRTC_TRANSPORT_HOOKS_H

#include <string>

class SignalingTransport;

namespace tkrtc_internal {

// Joins the transport's threads and closes its channels, wire and socket; may run repeatedly.
void transport_stop(SignalingTransport &t);
// Hands a local description or candidate to the transport; the caller holds transport_mutex.
void transport_send_sdp(SignalingTransport &t, bool answer, const std::string &sdp);
void transport_send_candidate(SignalingTransport &t, const std::string &mid, const std::string &candidate);

}  // namespace tkrtc_internal

#endif  // TKRTC_TRANSPORT_HOOKS_H
