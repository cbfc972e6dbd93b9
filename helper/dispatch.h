// Execution of decoded requests against a connection's state: the code-comparison steps,
// starting a host session with LAN or relayed signaling, shutdown, and the requests on a
// running session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "tavik_webrtc.h"
#include "wire.h"

namespace WebRTCHelper {

// Helper status codes; any other status is the library's own result, passed through.
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusMalformed = -1;
inline constexpr int32_t kStatusNoSessionOrExchange = -2;
inline constexpr int32_t kStatusCreateFailed = 1;
inline constexpr int32_t kStatusKeysRefused = 2;
inline constexpr int32_t kStatusStartFailed = 3;
inline constexpr int32_t kStatusSessionExists = 4;

struct PakeResult {
  int32_t status = 0;
  std::optional<std::vector<uint8_t>> payload;
};

// A started session, or none, with the status of the start.
struct StartResult {
  int32_t status = 0;
  tkrtc_session* session = nullptr;
};

// The code-comparison steps; nothing (and no change) for any other request.
std::optional<PakeResult> performPake(const WebRTCHelperWire::HelperRequest& request, HelperConnection::State& state);
// Every request performPake did not handle; the status for the reply.
int32_t performRequest(const WebRTCHelperWire::HelperRequest& request, HelperConnection::State& state);

// The library configuration both kinds of session start from: a host with the request's
// video settings, 48 kHz stereo audio when asked for, a mono microphone and the data channel.
tkrtc_config makeLibraryConfig(const WebRTCHelperWire::HelperSessionConfig& config);

// listen: a host whose signaling listens on bindAddress:port on the LAN.
StartResult startLanSession(const WebRTCHelperWire::HelperRequest::listen& request, HelperConnection::EventSink& sink);
// connectExternal: a host whose signaling datagrams the application relays, admitting only
// peerKey.
StartResult startRelayedSession(const WebRTCHelperWire::HelperSessionConfig& config,
                                const WebRTCHelperWire::SecretBytes& hostKey, const WebRTCHelperWire::Bytes& peerKey,
                                const std::vector<std::string>& iceServers, HelperConnection::EventSink& sink);
// The requests that need a session, on that session.
int32_t performSessionRequest(const WebRTCHelperWire::HelperRequest& request, tkrtc_session* session);

}  // namespace WebRTCHelper
