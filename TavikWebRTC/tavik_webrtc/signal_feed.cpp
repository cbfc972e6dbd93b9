// The inbound half of relayed signaling: a datagram the application carried from the other
// end is handed to the session's relay wire, where the signaling transport reads it.
#include <memory>

#include "base/c_boundary.h"
#include "session.h"
#include "signaling/app_wire.h"

extern "C" {

TKRTC_API int tkrtc_feed_signal(tkrtc_session *s, const uint8_t *datagram, size_t length) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr || (datagram == nullptr && length != 0)) return TKRTC_ERR_INVALID;
    std::shared_ptr<tkrtc_signaling::AppWire> wire;
    {
      // Held only to copy the pointer: a datagram may be fed while the wire is being released,
      // and the copy keeps the wire alive for this call.
      std::lock_guard<std::mutex> lock(s->app_wire_mutex);
      wire = s->app_wire;
    }
    if (!wire) return TKRTC_ERR_STATE;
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

} // extern "C"
