#include "dispatch.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <variant>

#include "events.h"

namespace WebRTCHelper {

using WebRTCHelperWire::Bytes;
using WebRTCHelperWire::HelperRequest;
using WebRTCHelperWire::HelperSessionConfig;
using WebRTCHelperWire::kKeyBytes;
using WebRTCHelperWire::SecretBytes;

namespace {

// The library's reading of the enrolled-key argument: consecutive 32-byte keys.
using KeyArray = const uint8_t (*)[32];

// A session the start has created and not yet handed over: destroyed on every failure path.
class SessionOwner {
 public:
  explicit SessionOwner(tkrtc_session* session) : session_(session) {}
  ~SessionOwner() {
    if (session_ != nullptr) tkrtc_session_destroy(session_);
  }
  SessionOwner(const SessionOwner&) = delete;
  SessionOwner& operator=(const SessionOwner&) = delete;
  tkrtc_session* get() const { return session_; }
  tkrtc_session* release() { return std::exchange(session_, nullptr); }

 private:
  tkrtc_session* session_;
};

// NUL-terminated copies of the ICE server URIs for the configuration. The library copies them
// while it creates the session; they are freed when the start ends, whichever way it ends.
class IceServerCopies {
 public:
  IceServerCopies() = default;
  ~IceServerCopies() {
    for (char* copy : copies_) std::free(copy);
  }
  IceServerCopies(const IceServerCopies&) = delete;
  IceServerCopies& operator=(const IceServerCopies&) = delete;
  // False when a copy could not be made (no memory).
  bool copy(const std::vector<std::string>& servers) {
    copies_.reserve(servers.size());
    for (const std::string& server : servers) {
      char* copy = ::strdup(server.c_str());
      if (copy == nullptr) return false;
      copies_.push_back(copy);
    }
    return true;
  }
  const char* const* array() const { return copies_.empty() ? nullptr : copies_.data(); }
  size_t count() const { return copies_.size(); }

 private:
  std::vector<char*> copies_;
};

// The enrolled keys joined in their order into one buffer of 32 x n bytes.
Bytes joinKeys(const std::vector<Bytes>& keys) {
  Bytes joined;
  joined.reserve(keys.size() * kKeyBytes);
  for (const Bytes& key : keys) joined.insert(joined.end(), key.begin(), key.end());
  return joined;
}

// Creates a host session with the configuration and callbacks; the status is 1 when the
// library makes none.
StartResult createSession(const tkrtc_config& config, const tkrtc_callbacks& callbacks) {
  tkrtc_session* session = nullptr;
  const int result = tkrtc_session_create_sized(&config, sizeof config, &callbacks, sizeof callbacks, &session);
  if (result != 0 || session == nullptr) {
    // A failed create hands out no session; should one come back anyway, it is not kept.
    if (session != nullptr) tkrtc_session_destroy(session);
    return {kStatusCreateFailed, nullptr};
  }
  return {kStatusOk, session};
}

void freePake(HelperConnection::State& state) {
  // The field is cleared before the handle goes, so nothing can reach a freed handle.
  if (tkrtc_pake* pake = state.pake) {
    state.pake = nullptr;
    tkrtc_pake_free(pake);
  }
}

PakeResult pakeStart(const HelperRequest::pakeStart& request, HelperConnection::State& state) {
  // The earlier exchange goes first, so a start that fails leaves the connection with none.
  freePake(state);
  if (request.code.size() != WebRTCHelperWire::kPairingCodeBytes || request.binding.size() != kKeyBytes) {
    return {kStatusMalformed, std::nullopt};
  }
  std::array<char, WebRTCHelperWire::kPairingCodeBytes + 1> code{};
  std::memcpy(code.data(), request.code.data(), request.code.size());
  std::vector<uint8_t> share(WebRTCHelperWire::kShareBytes, 0);
  const int role = request.role == HelperRequest::PakeRole::typesCode ? 1 : 0;
  tkrtc_pake* handle = tkrtc_pake_start(role, code.data(), request.binding.data(), share.data());
  OPENSSL_cleanse(code.data(), code.size());
  if (handle == nullptr) return {kStatusMalformed, std::nullopt};
  state.pake = handle;
  return {kStatusOk, std::move(share)};
}

PakeResult pakeFinish(const HelperRequest::pakeFinish& request, HelperConnection::State& state) {
  if (state.pake == nullptr) return {kStatusNoSessionOrExchange, std::nullopt};
  std::vector<uint8_t> confirmation(WebRTCHelperWire::kConfirmBytes, 0);
  // A failed finish leaves the handle in place: the library has poisoned the exchange, and
  // the next verify reports that and frees it.
  const int result = tkrtc_pake_finish(state.pake, request.peerShare.data(), confirmation.data());
  if (result != 0) return {result, std::nullopt};
  return {kStatusOk, std::move(confirmation)};
}

PakeResult pakeVerify(const HelperRequest::pakeVerify& request, HelperConnection::State& state) {
  if (state.pake == nullptr) return {kStatusNoSessionOrExchange, std::nullopt};
  const int result = tkrtc_pake_verify(state.pake, request.peerConfirm.data());
  freePake(state);
  return {result, std::nullopt};
}

}  // namespace

std::optional<PakeResult> performPake(const HelperRequest& request, HelperConnection::State& state) {
  if (const auto* start = std::get_if<HelperRequest::pakeStart>(&request.value)) return pakeStart(*start, state);
  if (const auto* finish = std::get_if<HelperRequest::pakeFinish>(&request.value)) return pakeFinish(*finish, state);
  if (const auto* verify = std::get_if<HelperRequest::pakeVerify>(&request.value)) return pakeVerify(*verify, state);
  return std::nullopt;
}

tkrtc_config makeLibraryConfig(const HelperSessionConfig& request) {
  tkrtc_config config;
  std::memset(&config, 0, sizeof config);
  (void)tkrtc_config_default_sized(&config, sizeof config);
  config.role = TKRTC_ROLE_HOST;
  config.video_codec = request.h265 ? TKRTC_CODEC_H265 : TKRTC_CODEC_H264;
  config.video_fps = static_cast<int32_t>(request.fps);
  config.video_bitrate_kbps = static_cast<int32_t>(request.bitrateKbps);
  config.audio_enabled = request.includeAudio ? 1 : 0;
  config.audio_sample_rate = 48000;
  config.audio_channels = 2;
  config.mic_enabled = 1;
  config.mic_channels = 1;
  config.data_channel = 1;
  return config;
}

StartResult startLanSession(const HelperRequest::listen& request, HelperConnection::EventSink& sink) {
  tkrtc_config config = makeLibraryConfig(request.config);
  config.lan_only = 1;
  const tkrtc_callbacks callbacks = makeCallbacks(sink, false);
  const StartResult created = createSession(config, callbacks);
  if (created.session == nullptr) return created;
  SessionOwner session(created.session);

  if (tkrtc_set_host_identity(session.get(), request.hostKey.data()) != 0) return {kStatusKeysRefused, nullptr};
  const Bytes enrolled = joinKeys(request.enrolled);
  const size_t count = request.enrolled.size();
  const KeyArray keys = count == 0 ? nullptr : reinterpret_cast<KeyArray>(enrolled.data());
  if (tkrtc_set_enrolled(session.get(), keys, count) != 0) return {kStatusKeysRefused, nullptr};
  if (tkrtc_set_signaling_endpoint(session.get(), request.bindAddress.c_str(), request.port) != 0 ||
      tkrtc_start(session.get()) != 0) {
    return {kStatusStartFailed, nullptr};
  }
  return {kStatusOk, session.release()};
}

StartResult startRelayedSession(const HelperSessionConfig& request, const SecretBytes& hostKey, const Bytes& peerKey,
                                const std::vector<std::string>& iceServers, HelperConnection::EventSink& sink) {
  tkrtc_config config = makeLibraryConfig(request);
  config.signaling = TKRTC_SIGNALING_RELAY;
  config.lan_only = 0;
  // Declared before the session, so the copies outlive it on every failure path.
  IceServerCopies servers;
  // Without memory for the copies no session can be made either.
  if (!servers.copy(iceServers)) return {kStatusCreateFailed, nullptr};
  config.ice_servers = servers.array();
  config.ice_server_count = servers.count();
  const tkrtc_callbacks callbacks = makeCallbacks(sink, true);
  const StartResult created = createSession(config, callbacks);
  if (created.session == nullptr) return created;
  SessionOwner session(created.session);

  if (tkrtc_set_host_identity(session.get(), hostKey.data()) != 0) return {kStatusKeysRefused, nullptr};
  // The one viewer this relay carries is the only key admitted.
  if (peerKey.size() != kKeyBytes ||
      tkrtc_set_enrolled(session.get(), reinterpret_cast<KeyArray>(peerKey.data()), 1) != 0) {
    return {kStatusKeysRefused, nullptr};
  }
  if (tkrtc_start(session.get()) != 0) return {kStatusStartFailed, nullptr};
  return {kStatusOk, session.release()};
}

int32_t performSessionRequest(const HelperRequest& request, tkrtc_session* session) {
  if (const auto* r = std::get_if<HelperRequest::feedSignal>(&request.value)) {
    if (r->bytes.empty()) return kStatusMalformed;
    return tkrtc_feed_signal(session, r->bytes.data(), r->bytes.size());
  }
  if (const auto* r = std::get_if<HelperRequest::setEnrollment>(&request.value)) {
    return tkrtc_set_enrollment(session, r->code.data(), r->expiresUnix);
  }
  if (std::holds_alternative<HelperRequest::clearEnrollment>(request.value)) {
    return tkrtc_clear_enrollment(session);
  }
  if (const auto* r = std::get_if<HelperRequest::setEnrolled>(&request.value)) {
    const Bytes joined = joinKeys(r->keys);
    const KeyArray keys = r->keys.empty() ? nullptr : reinterpret_cast<KeyArray>(joined.data());
    return tkrtc_set_enrolled(session, keys, r->keys.size());
  }
  if (const auto* r = std::get_if<HelperRequest::resolveEnrollment>(&request.value)) {
    return tkrtc_resolve_enrollment(session, r->allow ? 1 : 0);
  }
  if (const auto* r = std::get_if<HelperRequest::video>(&request.value)) {
    if (r->bytes.empty()) return kStatusMalformed;
    return tkrtc_send_video_frame(session, r->bytes.data(), r->bytes.size(), r->ptsUs, r->isKeyframe);
  }
  if (const auto* r = std::get_if<HelperRequest::audio>(&request.value)) {
    // The samples are interleaved stereo: always two channels. The decoder keeps frames
    // within 1..48000, so it fits the library's int.
    return tkrtc_send_audio_pcm(session, r->samples.data(), static_cast<int>(r->frames), r->sampleRate, 2, r->ptsUs);
  }
  if (const auto* r = std::get_if<HelperRequest::data>(&request.value)) {
    if (r->bytes.empty()) return kStatusMalformed;
    return tkrtc_send_data(session, r->bytes.data(), r->bytes.size());
  }
  return kStatusNoSessionOrExchange;
}

int32_t performRequest(const HelperRequest& request, HelperConnection::State& state) {
  if (const auto* r = std::get_if<HelperRequest::listen>(&request.value)) {
    if (state.session != nullptr) return kStatusSessionExists;
    const StartResult started = startLanSession(*r, *state.sink);
    state.session = started.session;
    return started.status;
  }
  if (const auto* r = std::get_if<HelperRequest::connectExternal>(&request.value)) {
    if (state.session != nullptr) return kStatusSessionExists;
    const StartResult started = startRelayedSession(r->config, r->hostKey, r->peerKey, r->iceServers, *state.sink);
    state.session = started.session;
    return started.status;
  }
  if (std::holds_alternative<HelperRequest::shutdown>(request.value)) {
    // Only the session goes; the exchange and the connection stay.
    if (tkrtc_session* session = state.session) {
      state.session = nullptr;
      tkrtc_session_destroy(session);
    }
    return kStatusOk;
  }
  if (state.session == nullptr) return kStatusNoSessionOrExchange;
  return performSessionRequest(request, state.session);
}

}  // namespace WebRTCHelper
