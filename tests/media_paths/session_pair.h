// A viewer and a host session in one process, connected through the exported interface with
// the test carrying descriptions and candidates as an application would, and recording what
// each end's callbacks receive. Used by the end-to-end session and media tests and the latency
// bench.
#ifndef TKRTC_TEST_SESSION_PAIR_H
#define TKRTC_TEST_SESSION_PAIR_H

#include "tavik_webrtc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace media_e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct VideoFrame {
  std::vector<uint8_t> bytes;
  uint64_t ts_us;
  bool keyframe;
  int held;
  Clock::time_point arrived;
};

struct AudioFrame {
  int frames, channels, rate;
  uint64_t ts_us;
};

struct Error {
  int code;
  std::string text;
};

struct Mail {
  bool description;
  int type;
  std::string text;
  std::string mid;
  bool has_mid;
};

// One end's view: what its callbacks saw, and the mail it produced for the other end.
struct End {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Mail> outbox;
  std::vector<std::string> candidates;  // every local candidate, for tests that need the ports
  std::vector<int> states;
  std::vector<VideoFrame> video;
  std::vector<AudioFrame> audio, mic;
  std::vector<std::string> data;
  std::vector<Error> errors;
  int keyframes = 0;
  // Set once the end's session is destroyed; every callback after that is counted.
  std::atomic<bool> destroyed{false};
  std::atomic<int> calls_after_destroy{0};
  // Set to make on_keyframe_request block until released.
  bool block_keyframe = false;
  bool in_keyframe = false;
  bool release_keyframe = false;

  void touched() {
    if (destroyed) calls_after_destroy++;
  }
  template <typename Pred>
  bool wait(Pred p, std::chrono::milliseconds d = 30s) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, d, p);
  }
};

inline End *end_of(void *u) {
  End *e = static_cast<End *>(u);
  e->touched();
  return e;
}

inline void on_state(tkrtc_session *, int st, void *u) {
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->states.push_back(st);
  e->cv.notify_all();
}
inline void on_desc(tkrtc_session *, int type, const char *sdp, void *u) {
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->outbox.push_back(Mail{true, type, sdp, "", false});
  e->cv.notify_all();
}
inline void on_cand(tkrtc_session *, const char *c, const char *mid, void *u) {
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->outbox.push_back(Mail{false, 0, c, mid != nullptr ? mid : "", mid != nullptr});
  e->candidates.emplace_back(c);
  e->cv.notify_all();
}
inline void on_video(tkrtc_session *s, const uint8_t *d, size_t n, uint64_t ts, bool key, void *u) {
  const int held = tkrtc_video_frame_was_held(s);
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->video.push_back(VideoFrame{{d, d + n}, ts, key, held, Clock::now()});
  e->cv.notify_all();
}
inline void on_audio(tkrtc_session *, const int16_t *, int frames, int ch, int rate, uint64_t ts, void *u) {
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->audio.push_back(AudioFrame{frames, ch, rate, ts});
  e->cv.notify_all();
}
inline void on_mic(tkrtc_session *, const int16_t *, int frames, int ch, int rate, uint64_t ts, void *u) {
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->mic.push_back(AudioFrame{frames, ch, rate, ts});
  e->cv.notify_all();
}
inline void on_data(tkrtc_session *, const uint8_t *d, size_t n, void *u) {
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->data.emplace_back(reinterpret_cast<const char *>(d), n);
  e->cv.notify_all();
}
inline void on_error(tkrtc_session *, int code, const char *text, void *u) {
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->errors.push_back(Error{code, text != nullptr ? text : ""});
  e->cv.notify_all();
}
inline void on_keyframe(tkrtc_session *, void *u) {
  End *e = end_of(u);
  std::unique_lock<std::mutex> lock(e->m);
  e->keyframes++;
  e->in_keyframe = true;
  e->cv.notify_all();
  if (e->block_keyframe) e->cv.wait_for(lock, 60s, [&] { return e->release_keyframe; });
  e->in_keyframe = false;
}

// The viewer receives video and host audio and sends its microphone; the host the reverse.
// Both ends have the "meta" channel, and the video codec, unless the viewer is given its own.
class Pair {
 public:
  explicit Pair(bool with_mic = true, int32_t video_codec = TKRTC_CODEC_H264, int32_t viewer_video_codec = -1) {
    tkrtc_config vc, hc;
    tkrtc_config_default_sized(&vc, sizeof vc);
    tkrtc_config_default_sized(&hc, sizeof hc);
    vc.role = TKRTC_ROLE_VIEWER;
    hc.role = TKRTC_ROLE_HOST;
    vc.data_channel = hc.data_channel = 1;
    vc.mic_enabled = hc.mic_enabled = with_mic ? 1 : 0;
    hc.video_codec = video_codec;
    vc.video_codec = viewer_video_codec < 0 ? video_codec : viewer_video_codec;

    tkrtc_callbacks vcb, hcb;
    std::memset(&vcb, 0, sizeof vcb);
    std::memset(&hcb, 0, sizeof hcb);
    for (auto [cb, e] : {std::pair{&vcb, &viewer_end}, std::pair{&hcb, &host_end}}) {
      cb->user_data = e;
      cb->on_state = on_state;
      cb->on_local_description = on_desc;
      cb->on_local_candidate = on_cand;
      cb->on_data = on_data;
      cb->on_keyframe_request = on_keyframe;
      cb->on_error = on_error;
    }
    vcb.on_video_frame = on_video;
    vcb.on_audio_frame = on_audio;
    hcb.on_mic_frame = on_mic;
    ok = tkrtc_session_create_sized(&vc, sizeof vc, &vcb, sizeof vcb, &viewer) == TKRTC_OK &&
         tkrtc_session_create_sized(&hc, sizeof hc, &hcb, sizeof hcb, &host) == TKRTC_OK;
  }
  ~Pair() {
    destroy_viewer();
    destroy_host();
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;

  void destroy_viewer() { destroy(viewer, viewer_end); }
  void destroy_host() { destroy(host, host_end); }

  // Hands every waiting piece of mail to the other end; returns how many were delivered.
  int pump() { return deliver(viewer_end, host) + deliver(host_end, viewer); }

  // Pumps until both ends report `state` or the timeout passes.
  bool run_until_state(int state, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pump();
      if (tkrtc_get_state(viewer) == state && tkrtc_get_state(host) == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool connect(std::chrono::milliseconds timeout = 30s) {
    if (!ok || tkrtc_create_offer(viewer) != TKRTC_OK) return false;
    return run_until_state(TKRTC_STATE_CONNECTED, timeout);
  }

  // Repeats `send` until it succeeds (the tracks open a moment after the state says connected).
  template <typename F>
  static int retry(F send, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    int rc = send();
    while (rc != TKRTC_OK && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      rc = send();
    }
    return rc;
  }

  End viewer_end, host_end;
  tkrtc_session *viewer = nullptr;
  tkrtc_session *host = nullptr;
  bool ok = false;
  int failed_exchanges = 0;
  std::vector<int> results;  // every result of the carried exchange, in order
  // Changes the mail on its way to the viewer (a test playing another kind of host).
  std::function<void(Mail &)> edit_for_viewer;

 private:
  static void destroy(tkrtc_session *&s, End &e) {
    if (s == nullptr) return;
    tkrtc_session_destroy(s);
    s = nullptr;
    e.destroyed = true;
  }

  int deliver(End &from, tkrtc_session *to) {
    std::deque<Mail> mail;
    {
      std::lock_guard<std::mutex> lock(from.m);
      mail.swap(from.outbox);
    }
    if (to == nullptr) return 0;
    if (to == viewer && edit_for_viewer)
      for (Mail &m : mail) edit_for_viewer(m);
    for (const Mail &m : mail) {
      const int rc = m.description
                         ? tkrtc_set_remote_description(to, m.type, m.text.c_str())
                         : tkrtc_add_remote_candidate(to, m.text.c_str(), m.has_mid ? m.mid.c_str() : nullptr);
      results.push_back(rc);
      if (rc != TKRTC_OK) ++failed_exchanges;
    }
    return static_cast<int>(mail.size());
  }
};

// A barrier behind the stack's callback queues: a fresh session asks for an offer and waits
// for its description, which the stack delivers through the same queues as every callback
// already waiting there. Checks that nothing more happened run after it instead of after a
// fixed sleep.
inline bool drain_callbacks(std::chrono::milliseconds timeout = 30s) {
  tkrtc_config c;
  tkrtc_config_default_sized(&c, sizeof c);
  c.role = TKRTC_ROLE_VIEWER;
  End e;
  tkrtc_callbacks cb;
  std::memset(&cb, 0, sizeof cb);
  cb.user_data = &e;
  cb.on_local_description = on_desc;
  tkrtc_session *s = nullptr;
  if (tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &s) != TKRTC_OK) return false;
  const bool done = tkrtc_create_offer(s) == TKRTC_OK && e.wait([&] { return !e.outbox.empty(); }, timeout);
  tkrtc_session_destroy(s);
  return done;
}

// H.264 access units with four-byte start codes: SPS, PPS and an IDR slice of `idr_size`
// bytes, or one P slice of `size` bytes. The payload bytes vary with `n` so frames differ.
inline std::vector<uint8_t> h264_keyframe(int n, size_t idr_size) {
  std::vector<uint8_t> au = {0, 0, 0, 1,    0x67, 0x42, 0xE0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0,
                             0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65};
  for (size_t i = 0; i < idr_size; ++i)
    au.push_back(uint8_t(0x10 + ((i * 7 + size_t(n)) % 0xE0)));  // never 0: no false start codes
  return au;
}

inline std::vector<uint8_t> h264_delta(int n, size_t size) {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x41};
  for (size_t i = 0; i < size; ++i) au.push_back(uint8_t(0x10 + ((i * 13 + size_t(n) * 5) % 0xE0)));
  return au;
}

// The same for H.265: VPS, SPS, PPS and an IDR picture, or one trailing picture.
inline std::vector<uint8_t> h265_keyframe(int n, size_t idr_size) {
  std::vector<uint8_t> au = {0,    0,    0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0, 0, 0, 1, 0x42, 0x01, 0x01,
                             0x01, 0x60, 0, 0, 0,    1,    0x44, 0x01, 0xC1, 0x72, 0, 0, 0, 1, 0x26, 0x01};
  for (size_t i = 0; i < idr_size; ++i) au.push_back(uint8_t(0x10 + ((i * 7 + size_t(n)) % 0xE0)));
  return au;
}

inline std::vector<uint8_t> h265_delta(int n, size_t size) {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x02, 0x01};
  for (size_t i = 0; i < size; ++i) au.push_back(uint8_t(0x10 + ((i * 13 + size_t(n) * 5) % 0xE0)));
  return au;
}

}  // namespace media_e2e

#endif  // TKRTC_TEST_SESSION_PAIR_H
