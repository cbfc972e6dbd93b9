#include "dispatch.h"

namespace WebRTCHelper {

// Request execution is not wired to the library yet: no request is a code-comparison step
// the helper can run, and every other request is answered "no session".
std::optional<PakeResult> performPake(const WebRTCHelperWire::HelperRequest&, HelperConnection::State&) {
  return std::nullopt;
}

int32_t performRequest(const WebRTCHelperWire::HelperRequest&, HelperConnection::State&) { return -2; }

}  // namespace WebRTCHelper
