// Execution of decoded requests against a connection's state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "connection.h"
#include "wire.h"

namespace WebRTCHelper {

struct PakeResult {
  int32_t status = 0;
  std::optional<std::vector<uint8_t>> payload;
};

// The code-comparison steps; nothing for any other request.
std::optional<PakeResult> performPake(const WebRTCHelperWire::HelperRequest& request, HelperConnection::State& state);
// Every request performPake did not handle; the status for the reply.
int32_t performRequest(const WebRTCHelperWire::HelperRequest& request, HelperConnection::State& state);

}  // namespace WebRTCHelper
