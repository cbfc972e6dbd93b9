// Session life cycle: creation with the size-tagged copies, the live-session registry,
// destruction in its fixed order, the state getter and the signaling endpoint.
#include <cstring>
#include <new>

#include <opus.h>
#include <rtc/rtc.h>

#include "base/c_boundary.h"
#include "base/openssl_init.h"
#include "base/refusal.h"
#include "config.h"
#include "session.h"
#include "transport_hooks.h"

namespace tkrtc_internal {

std::mutex g_live_mtx;
std::unordered_set<tkrtc_session *> g_live;

namespace {

// Everything after leaving the registry: the shared tail of destruction and of a failed
// creation.
void destroy_unregistered(tkrtc_session *s) {
  // The transport's threads are joined before the peer connection goes, without
  // transport_mutex: the trampolines take that lock to reach the transport.
  if (s->transport) transport_stop(*s->transport);

  teardown_pc(s);

  {
    std::lock_guard<std::mutex> lock(s->transport_mutex);
    s->transport.reset();
  }

  s->audio.free_codecs();
  s->mic.free_codecs();

  delete s;
}

void unregister(tkrtc_session *s) {
  std::lock_guard<std::mutex> lock(g_live_mtx);
  g_live.erase(s);
}

// Copies the configuration's fields that the session derives at creation.
void derive_from_config(tkrtc_session *s) {
  const tkrtc_config &c = s->config;
  s->audio.channels = c.audio_channels == 0 ? 2 : c.audio_channels;

  if (c.ice_servers != nullptr && c.ice_server_count != 0 && c.lan_only == 0) {
    s->ice_servers.reserve(c.ice_server_count);
    for (size_t i = 0; i < c.ice_server_count; ++i)
      s->ice_servers.emplace_back(c.ice_servers[i] != nullptr ? c.ice_servers[i] : "");
    s->ice_server_ptrs.reserve(s->ice_servers.size());
    for (const tkrtc::WipedString &uri : s->ice_servers) s->ice_server_ptrs.push_back(uri.c_str());
  }

  s->send_video = c.video_codec != 0 && s->callbacks.on_video_frame == nullptr;
  s->send_audio = c.audio_enabled != 0 && s->callbacks.on_audio_frame == nullptr;
  s->send_mic = c.mic_enabled != 0 && s->callbacks.on_mic_frame == nullptr;

  s->mic.channels = (c.mic_channels == 0 || c.mic_channels == 1) ? 1 : c.mic_channels;
}

}  // namespace

void report_error(tkrtc_session *s, int code, const char *text, ErrorLine line) {
  if (line == ErrorLine::Write) log_error_report(s, code, text);
  const tkrtc_callbacks &cb = s->callbacks;
  if (cb.on_error != nullptr) cb.on_error(s, code, text, cb.user_data);
}

void report_state(tkrtc_session *s, int state) {
  log_state_report(s, state);
  const tkrtc_callbacks &cb = s->callbacks;
  if (cb.on_state != nullptr) cb.on_state(s, state, cb.user_data);
}

}  // namespace tkrtc_internal

using namespace tkrtc_internal;

extern "C" {

TKRTC_API int tkrtc_session_create_sized(const tkrtc_config *config, size_t config_size,
                                         const tkrtc_callbacks *callbacks, size_t callbacks_size, tkrtc_session **out) {
  return tkrtc::guarded([&]() -> int {
    constexpr const char *kName = "tkrtc_session_create_sized";
    if (config == nullptr || callbacks == nullptr || out == nullptr)
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the configuration, the callbacks or the result pointer is null");
    *out = nullptr;
    if (!record_size_ok(config_size) || !record_size_ok(callbacks_size))
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "a record size is outside 1..104 (pass sizeof the record)");

    tkrtc::init_openssl_once();

    tkrtc_session *s = new (std::nothrow) tkrtc_session;
    if (s == nullptr) return TKRTC_ERR_NOMEM;

    try {
      std::lock_guard<std::mutex> lock(g_live_mtx);
      g_live.insert(s);
    } catch (...) {
      delete s;
      return TKRTC_ERR_NOMEM;
    }

    s->config = default_config();
    std::memcpy(&s->config, config, config_size);
    name_for_log(s);
    std::memset(&s->callbacks, 0, sizeof s->callbacks);
    std::memcpy(&s->callbacks, callbacks, callbacks_size);

    try {
      derive_from_config(s);
    } catch (...) {
      unregister(s);
      destroy_unregistered(s);
      return TKRTC_ERR_NOMEM;
    }

    bool built = false;
    try {
      built = build_pc(s);
    } catch (...) {
      built = false;
    }
    if (!built) {
      unregister(s);
      destroy_unregistered(s);
      return tkrtc::refuse(kName, TKRTC_ERR_TRANSPORT, "the WebRTC stack could not build the peer connection");
    }
    *out = s;
    return TKRTC_OK;
  });
}

TKRTC_API void tkrtc_session_destroy(tkrtc_session *s) {
  tkrtc::guarded([&] {
    if (s == nullptr) return;
    // From here on the keyframe-request trampoline ignores this session; a keyframe callback
    // that is running holds the lock, so this waits for it.
    unregister(s);
    destroy_unregistered(s);
  });
}

TKRTC_API int tkrtc_get_state(const tkrtc_session *s) {
  return tkrtc::guarded(
      [&]() -> int {
        if (s == nullptr) return TKRTC_STATE_CLOSED;
        return s->state.load();
      },
      5);
}

TKRTC_API int tkrtc_set_signaling_endpoint(tkrtc_session *s, const char *ipv4, uint16_t port) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return TKRTC_ERR_INVALID;
    std::lock_guard<std::mutex> lock(s->endpoint_mutex);
    s->signaling_host = ipv4 != nullptr ? ipv4 : "";
    s->signaling_port = port;
    return TKRTC_OK;
  });
}

}  // extern "C"
