// A viewer and a host session in one process, connected through the exported interface with
// the test carrying descriptions and candidates as an application would, and recording what
// each end's media callbacks receive. Used by the end-to-end media tests and the latency bench.
#ifndef TKRTC_TEST_SESSION_PAIR_H
#define TKRTC_TEST_SESSION_PAIR_H

#include "tavik_webrtc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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

struct Mail {
  bool description;
  int type;
  std::string text;
  std::string mid;
  bool has_mid;
};

struct End {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Mail> outbox;
  std::vector<std::string> candidates; // every local candidate, for tests that need the ports
  std::vector<VideoFrame> video;
  std::vector<AudioFrame> audio, mic;
  std::vector<std::string> data;

  template <typename Pred> bool wait(Pred p, std::chrono::milliseconds d = 30s) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, d, p);
  }
};

inline End *end_of(void *u) { return static_cast<End *>(u); }

inline void on_desc(tkrtc_session *, int type, const char *sdp, void *u) {
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->outbox.push_back(Mail{true, type, sdp, "", false});
}
inline void on_cand(tkrtc_session *, const char *c, const char *mid, void *u) {
  End *e = end_of(u);
  std::lock_guard<std::mutex> lock(e->m);
  e->outbox.push_back(Mail{false, 0, c, mid != nullptr ? mid : "", mid != nullptr});
  e->candidates.emplace_back(c);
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

// The viewer receives video and host audio and sends its microphone; the host the reverse.
// Both ends have the "meta" channel.
class Pair {
public:
  explicit Pair(bool with_mic = true, int32_t video_codec = TKRTC_CODEC_H264) {
    tkrtc_config vc, hc;
    tkrtc_config_default_sized(&vc, sizeof vc);
    tkrtc_config_default_sized(&hc, sizeof hc);
    vc.role = TKRTC_ROLE_VIEWER;
    hc.role = TKRTC_ROLE_HOST;
    vc.data_channel = hc.data_channel = 1;
    vc.mic_enabled = hc.mic_enabled = with_mic ? 1 : 0;
    vc.video_codec = hc.video_codec = video_codec;

    tkrtc_callbacks vcb, hcb;
    std::memset(&vcb, 0, sizeof vcb);
    std::memset(&hcb, 0, sizeof hcb);
    for (auto [cb, e] : {std::pair{&vcb, &viewer_end}, std::pair{&hcb, &host_end}}) {
      cb->user_data = e;
      cb->on_local_description = on_desc;
      cb->on_local_candidate = on_cand;
      cb->on_data = on_data;
    }
    vcb.on_video_frame = on_video;
    vcb.on_audio_frame = on_audio;
    hcb.on_mic_frame = on_mic;
    ok = tkrtc_session_create_sized(&vc, sizeof vc, &vcb, sizeof vcb, &viewer) == TKRTC_OK &&
         tkrtc_session_create_sized(&hc, sizeof hc, &hcb, sizeof hcb, &host) == TKRTC_OK;
  }
  ~Pair() {
    if (viewer != nullptr)
      tkrtc_session_destroy(viewer);
    if (host != nullptr)
      tkrtc_session_destroy(host);
  }

  void pump() {
    deliver(viewer_end, host);
    deliver(host_end, viewer);
  }

  bool connect(std::chrono::milliseconds timeout = 30s) {
    if (!ok || tkrtc_create_offer(viewer) != TKRTC_OK)
      return false;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pump();
      if (tkrtc_get_state(viewer) == 2 && tkrtc_get_state(host) == 2)
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Repeats `send` until it succeeds (the tracks open a moment after the state says connected).
  template <typename F> static int retry(F send, std::chrono::milliseconds timeout = 10s) {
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

private:
  void deliver(End &from, tkrtc_session *to) {
    std::deque<Mail> mail;
    {
      std::lock_guard<std::mutex> lock(from.m);
      mail.swap(from.outbox);
    }
    for (const Mail &m : mail) {
      const int rc = m.description ? tkrtc_set_remote_description(to, m.type, m.text.c_str())
                                   : tkrtc_add_remote_candidate(to, m.text.c_str(), m.has_mid ? m.mid.c_str() : nullptr);
      if (rc != TKRTC_OK)
        ++failed_exchanges;
    }
  }
};

// H.264 access units with four-byte start codes: SPS, PPS and an IDR slice of `idr_size`
// bytes, or one P slice of `size` bytes. The payload bytes vary with `n` so frames differ.
inline std::vector<uint8_t> h264_keyframe(int n, size_t idr_size) {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1F, 0xDA, 0x01, 0x40, 0x16,
                             0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
  for (size_t i = 0; i < idr_size; ++i)
    au.push_back(uint8_t(0x10 + ((i * 7 + size_t(n)) % 0xE0))); // never 0: no false start codes
  return au;
}

inline std::vector<uint8_t> h264_delta(int n, size_t size) {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x41};
  for (size_t i = 0; i < size; ++i)
    au.push_back(uint8_t(0x10 + ((i * 13 + size_t(n) * 5) % 0xE0)));
  return au;
}

} // namespace media_e2e

#endif // TKRTC_TEST_SESSION_PAIR_H
