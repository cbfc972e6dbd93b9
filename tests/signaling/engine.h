// Shared fixtures of the built-in signaling suites: identity keys, a recorder of every
// callback a session makes, and an End that owns one session configured for LAN or relayed
// signaling through the exported header.
#ifndef TKRTC_TESTS_SIGNALING_ENGINE_H
#define TKRTC_TESTS_SIGNALING_ENGINE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../media_paths/session_pair.h"
#include "tavik_webrtc.h"

namespace engine {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Key32 = std::array<uint8_t, 32>;

// Connecting takes well under a second here; the limits only keep a loaded machine from
// failing a sound run.
constexpr auto kConnectTimeout = 30s;

struct Identity {
  Key32 priv{};
  Key32 pub{};
  Identity() { tkrtc_generate_keypair(priv.data(), pub.data()); }
};

struct Error {
  int code;
  std::string text;
};

struct Sas {
  Key32 peer;
  Key32 input;
};

struct Frame {
  std::vector<uint8_t> bytes;
  uint64_t ts_us;
  bool keyframe;
};

// Everything one session's callbacks reported, under one lock.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> states;
  std::vector<Error> errors;
  std::vector<Sas> sas;
  std::vector<Key32> enroll_requests;
  std::vector<Frame> video;
  int audio_frames = 0;
  int mic_frames = 0;
  std::vector<std::string> data;
  int keyframe_requests = 0;
  // Relayed signaling: where outgoing datagrams go (runs on the sending thread).
  std::function<void(const uint8_t*, size_t)> on_signal;
  // Called on the decision thread for each enrollment request, after it was recorded.
  std::function<void(tkrtc_session*, const Key32&)> on_enroll;

  template <typename Pred>
  bool wait(Pred p,
            std::chrono::milliseconds d = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, d, p);
  }
  // Callers hold `m`.
  bool has_error_locked(const std::string& text, int code = 0) const {
    for (const Error& e : errors)
      if (e.text == text && (code == 0 || e.code == code)) return true;
    return false;
  }
  int count_errors_locked(const std::string& text) const {
    int n = 0;
    for (const Error& e : errors) n += e.text == text ? 1 : 0;
    return n;
  }
  bool has_error(const std::string& text, int code = 0) {
    std::lock_guard<std::mutex> lock(m);
    return has_error_locked(text, code);
  }
  bool wait_error(const std::string& text, std::chrono::milliseconds d = 30s) {
    return wait([&] { return has_error_locked(text); }, d);
  }
  int last_state() {
    std::lock_guard<std::mutex> lock(m);
    return states.empty() ? -1 : states.back();
  }
  std::string error_list() {
    std::lock_guard<std::mutex> lock(m);
    std::string out;
    for (const Error& e : errors) out += "[" + std::to_string(e.code) + "] " + e.text + "\n";
    return out;
  }
};

inline Events* events_of(void* u) { return static_cast<Events*>(u); }

inline void note(Events* e, const std::function<void()>& f) {
  {
    std::lock_guard<std::mutex> lock(e->m);
    f();
  }
  e->cv.notify_all();
}

inline tkrtc_callbacks recording_callbacks(Events& ev, bool receives_media) {
  tkrtc_callbacks cb;
  std::memset(&cb, 0, sizeof cb);
  cb.user_data = &ev;
  cb.on_state = [](tkrtc_session*, int st, void* u) {
    note(events_of(u), [&] { events_of(u)->states.push_back(st); });
  };
  cb.on_error = [](tkrtc_session*, int code, const char* text, void* u) {
    note(events_of(u), [&] { events_of(u)->errors.push_back({code, text != nullptr ? text : ""}); });
  };
  cb.on_sas = [](tkrtc_session*, const uint8_t peer[32], const uint8_t input[32], void* u) {
    Sas s;
    std::memcpy(s.peer.data(), peer, 32);
    std::memcpy(s.input.data(), input, 32);
    note(events_of(u), [&] { events_of(u)->sas.push_back(s); });
  };
  cb.on_enroll = [](tkrtc_session* s, const uint8_t key[32], void* u) {
    Key32 k;
    std::memcpy(k.data(), key, 32);
    Events* e = events_of(u);
    note(e, [&] { e->enroll_requests.push_back(k); });
    if (e->on_enroll) e->on_enroll(s, k);
  };
  cb.send_signal = [](tkrtc_session*, const uint8_t* d, size_t n, void* u) {
    Events* e = events_of(u);
    if (e->on_signal) e->on_signal(d, n);
  };
  cb.on_data = [](tkrtc_session*, const uint8_t* d, size_t n, void* u) {
    note(events_of(u), [&] { events_of(u)->data.emplace_back(reinterpret_cast<const char*>(d), n); });
  };
  cb.on_keyframe_request = [](tkrtc_session*, void* u) {
    note(events_of(u), [&] { events_of(u)->keyframe_requests++; });
  };
  if (receives_media) {
    cb.on_video_frame = [](tkrtc_session*, const uint8_t* d, size_t n, uint64_t ts, bool key, void* u) {
      note(events_of(u), [&] { events_of(u)->video.push_back({{d, d + n}, ts, key}); });
    };
    cb.on_audio_frame = [](tkrtc_session*, const int16_t*, int, int, int, uint64_t, void* u) {
      note(events_of(u), [&] { events_of(u)->audio_frames++; });
    };
  } else {
    cb.on_mic_frame = [](tkrtc_session*, const int16_t*, int, int, int, uint64_t, void* u) {
      note(events_of(u), [&] { events_of(u)->mic_frames++; });
    };
  }
  return cb;
}

struct EndOptions {
  int role = TKRTC_ROLE_VIEWER;
  int signaling = TKRTC_SIGNALING_LAN;
  bool media = true;                       // video, audio, microphone and the data channel; else data channel only
  int32_t video_codec = TKRTC_CODEC_H264;  // with media
};

// One session with recording callbacks. The viewer receives video and audio and sends its
// microphone; the host the reverse.
class End {
 public:
  explicit End(EndOptions o) : opts(o) {
    tkrtc_config c;
    tkrtc_config_default_sized(&c, sizeof c);
    c.role = o.role;
    c.signaling = o.signaling;
    c.data_channel = 1;
    if (!o.media) {
      c.video_codec = TKRTC_CODEC_NONE;
      c.audio_enabled = 0;
    } else {
      c.mic_enabled = 1;
      c.video_codec = o.video_codec;
    }
    const tkrtc_callbacks cb = recording_callbacks(ev, o.role == TKRTC_ROLE_VIEWER);
    ok = tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &s) == TKRTC_OK;
  }
  ~End() { destroy(); }
  End(const End&) = delete;
  End& operator=(const End&) = delete;

  void destroy() {
    if (before_destroy) std::exchange(before_destroy, nullptr)();
    if (s != nullptr) tkrtc_session_destroy(s);
    s = nullptr;
  }
  int state() const { return tkrtc_get_state(s); }

  EndOptions opts;
  Events ev;
  // Runs once before the session goes (a relay that feeds it stops there).
  std::function<void()> before_destroy;
  tkrtc_session* s = nullptr;
  bool ok = false;
};

// The host's enrolled list.
inline int enroll(tkrtc_session* host, std::initializer_list<const Identity*> viewers) {
  std::vector<uint8_t> keys;
  for (const Identity* v : viewers) keys.insert(keys.end(), v->pub.begin(), v->pub.end());
  return tkrtc_set_enrolled(host, reinterpret_cast<const uint8_t(*)[32]>(keys.data()), viewers.size());
}

// Identities for a host and a viewer that expects it; the viewer is enrolled unless told not.
inline bool pair_up(End& host, End& viewer, const Identity& host_id, const Identity& viewer_id, bool enrolled = true) {
  return host.ok && viewer.ok && tkrtc_set_host_identity(host.s, host_id.priv.data()) == TKRTC_OK &&
         tkrtc_set_viewer_identity(viewer.s, viewer_id.priv.data(), host_id.pub.data()) == TKRTC_OK &&
         (enrolled ? enroll(host.s, {&viewer_id}) : enroll(host.s, {})) == TKRTC_OK;
}

// Both ends of LAN signaling on one address and port.
inline bool lan_endpoint(End& host, End& viewer, const char* ip, uint16_t port) {
  return tkrtc_set_signaling_endpoint(host.s, ip, port) == TKRTC_OK &&
         tkrtc_set_signaling_endpoint(viewer.s, ip, port) == TKRTC_OK;
}

// Waits until every session reports state 2. The library stores the state before it tells the application (and writes
// its log line), so a wait on the stored state alone could end before the callback ran; both are waited for.
inline bool all_connected(std::initializer_list<End*> ends, std::chrono::milliseconds d = 30s) {
  const auto deadline = Clock::now() + d;
  for (;;) {
    bool all = true;
    for (End* e : ends) all = all && e->state() == TKRTC_STATE_CONNECTED && e->ev.last_state() == TKRTC_STATE_CONNECTED;
    if (all) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// Repeats `send` until it succeeds (tracks open a moment after the state says connected).
using media_e2e::Pair;

// A host session whose peer connection stays idle (data channel only), for driving a
// transport by hand.
inline tkrtc_session* idle_host(const Identity& id, std::initializer_list<const Identity*> enrolled) {
  tkrtc_config c;
  tkrtc_config_default_sized(&c, sizeof c);
  c.role = TKRTC_ROLE_HOST;
  c.video_codec = TKRTC_CODEC_NONE;
  c.audio_enabled = 0;
  c.data_channel = 1;
  tkrtc_callbacks cb;
  std::memset(&cb, 0, sizeof cb);
  tkrtc_session* s = nullptr;
  if (tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &s) != TKRTC_OK) return nullptr;
  tkrtc_set_host_identity(s, id.priv.data());
  enroll(s, enrolled);
  return s;
}

}  // namespace engine

#endif  // TKRTC_TESTS_SIGNALING_ENGINE_H
