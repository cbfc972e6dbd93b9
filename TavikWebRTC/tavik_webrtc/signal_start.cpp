// Starting and stopping the built-in signaling: tkrtc_start makes the session's
// SignalingTransport (with a relay wire in relayed signaling) and starts it; tkrtc_stop stops
// and frees it and closes the peer connection. A session may be started and stopped any
// number of times.
#include <memory>
#include <new>
#include <string>

#include <rtc/rtc.h>

#include "base/c_boundary.h"
#include "base/refusal.h"
#include "session.h"
#include "signaling/app_wire.h"
#include "signaling/transport.h"
#include "transport_hooks.h"

namespace {

using tkrtc_signaling::AppWire;

int refuse(int code, const char *reason) { return tkrtc::refuse("tkrtc_start", code, reason); }

int start_signaling(tkrtc_session *s) {
  const int32_t mode = s->config.signaling;
  if (mode != TKRTC_SIGNALING_LAN && mode != TKRTC_SIGNALING_RELAY)
    return refuse(TKRTC_ERR_STATE,
                  "the configuration's signaling mode is neither TKRTC_SIGNALING_LAN nor TKRTC_SIGNALING_RELAY");
  {
    std::lock_guard<std::mutex> lock(s->transport_mutex);
    if (s->transport) return refuse(TKRTC_ERR_STATE, "signaling is already started (tkrtc_stop first)");
  }
  if (mode == TKRTC_SIGNALING_RELAY && s->callbacks.send_signal == nullptr)
    return refuse(TKRTC_ERR_INVALID, "relayed signaling needs the send_signal callback");
  // Only the two roles have signaling; any other value would pair a host's threads with a
  // viewer's identity.
  const tkrtc_role role = s->config.role;
  if (role != TKRTC_ROLE_VIEWER && role != TKRTC_ROLE_HOST)
    return refuse(TKRTC_ERR_INVALID, "the configuration's role is neither TKRTC_ROLE_VIEWER nor TKRTC_ROLE_HOST");

  std::string host;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(s->endpoint_mutex);
    host = s->signaling_host;
    port = s->signaling_port;
  }
  if (mode == TKRTC_SIGNALING_LAN) {
    if (port == 0) return refuse(TKRTC_ERR_INVALID, "LAN signaling has no port (tkrtc_set_signaling_endpoint first)");
    // A host may leave the text empty: it then binds every address.
    if (role == TKRTC_ROLE_VIEWER && host.empty())
      return refuse(TKRTC_ERR_INVALID,
                    "a viewer's LAN signaling has no host address (tkrtc_set_signaling_endpoint first)");
    // Any other text must name one address: a typo must not quietly widen the host to every
    // interface, and a viewer cannot dial a name or an address with a port.
    if (!host.empty() && !tkrtc_signaling::parses_as_ipv4(host)) {
      const std::string text = role == TKRTC_ROLE_HOST ? tkrtc_signaling::bad_bind_address_report(host)
                                                       : tkrtc_signaling::bad_dial_address_report(host);
      // on_error hears of it as of every failed start; the refusal's line is its log line.
      tkrtc_internal::report_error(s, TKRTC_ERR_SIGNALING, text.c_str(), tkrtc_internal::ErrorLine::CallerWrites);
      return refuse(TKRTC_ERR_INVALID, text.c_str());
    }
  }
  {
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    if (role == TKRTC_ROLE_HOST && !s->identity.has_host_key)
      return refuse(TKRTC_ERR_STATE, "the host has no identity (tkrtc_set_host_identity first)");
    if (role == TKRTC_ROLE_VIEWER && !s->identity.has_viewer_key)
      return refuse(TKRTC_ERR_STATE, "the viewer has no identity (tkrtc_set_viewer_identity first)");
  }

  std::shared_ptr<AppWire> relay_wire;
  if (mode == TKRTC_SIGNALING_RELAY) {
    relay_wire = std::make_shared<AppWire>([s](const uint8_t *data, size_t len) {
      const tkrtc_callbacks &cb = s->callbacks;
      if (cb.send_signal != nullptr) cb.send_signal(s, data, len, cb.user_data);
    });
    std::lock_guard<std::mutex> lock(s->app_wire_mutex);
    s->app_wire = relay_wire;
  }

  SignalingTransport *t = nullptr;
  try {
    t = new (std::nothrow) SignalingTransport(s, role, std::move(host), port, relay_wire, s->signaling_clocks);
  } catch (...) {
    t = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(s->transport_mutex);
    s->transport.reset(t);
  }
  // From here on the description and candidate hooks reach the transport.
  bool started = false;
  bool out_of_memory = t == nullptr;
  try {
    started = t != nullptr && t->start();
  } catch (...) {
    out_of_memory = true;  // a wire or a thread could not be had
  }
  if (started) return TKRTC_OK;

  {
    std::lock_guard<std::mutex> lock(s->transport_mutex);
    s->transport.reset();
  }
  {
    std::lock_guard<std::mutex> lock(s->app_wire_mutex);
    s->app_wire.reset();
  }
  // A failed start leaves the session as it was before the call.
  return out_of_memory
             ? refuse(TKRTC_ERR_NOMEM, "out of memory while starting the signaling")
             : refuse(TKRTC_ERR_TRANSPORT,
                      "the signaling transport did not start (on_error says why: the socket, randomness or a thread)");
}

}  // namespace

extern "C" {

TKRTC_API int tkrtc_start(tkrtc_session *s) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return refuse(TKRTC_ERR_INVALID, "the session is null");
    std::lock_guard<std::mutex> serial(s->signaling_mutex);
    return start_signaling(s);
  });
}

TKRTC_API int tkrtc_stop(tkrtc_session *s) {
  return tkrtc::guarded([&]() -> int {
    if (s == nullptr) return TKRTC_ERR_INVALID;
    std::lock_guard<std::mutex> serial(s->signaling_mutex);
    SignalingTransport *t = nullptr;
    {
      std::lock_guard<std::mutex> lock(s->transport_mutex);
      t = s->transport.get();
    }
    // Joined without transport_mutex: the description hooks take it to reach the transport.
    // tkrtc_start and tkrtc_stop are serialised, so nothing frees the transport meanwhile.
    if (t != nullptr) {
      tkrtc_internal::transport_stop(*t);
      tkrtc_internal::log_session(s, tkrtc::LogLevel::Info, "signaling stopped (tkrtc_stop)");
    }
    {
      std::lock_guard<std::mutex> lock(s->app_wire_mutex);
      s->app_wire.reset();
    }
    const int pc = s->ids.pc.load();
    if (pc >= 0) {
      s->pc_closed.store(true);
      // The callbacks stay: the stack may report the closed state, possibly on this thread.
      rtcClosePeerConnection(pc);
    }
    std::lock_guard<std::mutex> lock(s->transport_mutex);
    s->transport.reset();
    return TKRTC_OK;
  });
}

}  // extern "C"
