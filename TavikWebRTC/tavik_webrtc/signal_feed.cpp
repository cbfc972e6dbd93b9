// The inbound half of relayed signaling: a datagram the application carried from the other
// end is handed to the session's relay wire, where the signaling transport reads it.
#include <memory>

#include "base/c_boundary.h"
#include "base/refusal.h"
#include "session.h"
#include "signaling/app_wire.h"

extern "C" {

TKRTC_API int tkrtc_feed_signal(tkrtc_session *s, const uint8_t *datagram, size_t length) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return tkrtc::refuse("tkrtc_feed_signal", TKRTC_ERR_INVALID, "the session is null");
    if (datagram == nullptr && length != 0)
      return tkrtc::refuse("tkrtc_feed_signal", TKRTC_ERR_INVALID, "the datagram is null");
    std::shared_ptr<tkrtc_signaling::AppWire> wire;
    {
      // Held only to copy the pointer: a datagram may be fed while the wire is being released,
      // and the copy keeps the wire alive for this call.
      std::lock_guard<std::mutex> lock(s->app_wire_mutex);
      wire = s->app_wire;
    }
    if (!wire)
      return tkrtc::refuse("tkrtc_feed_signal", TKRTC_ERR_STATE,
                           "relayed signaling is not running (TKRTC_SIGNALING_RELAY and tkrtc_start first)");
    // An empty datagram queues nothing; the wire drops the other unusable ones itself.
    if (length == 0) return TKRTC_OK;
    try {
      wire->feed(datagram, length);
    } catch (...) {
      // A datagram lost to an allocation failure is like one lost on the way.
    }
    return TKRTC_OK;
  });
}

}  // extern "C"
