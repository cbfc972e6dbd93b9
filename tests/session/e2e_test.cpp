// End to end through the exported header and the real WebRTC stack: a viewer and a host in
// one process, the test carrying their descriptions and candidates like an application would.
// Runs inside a private network namespace (scripts/netns-run.sh), where loopback is the only
// interface.
#include <gtest/gtest.h>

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

#include "tavik_webrtc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the suite must not flake on a loaded machine; connecting takes well under 1 s.
constexpr auto kTimeout = 30s;

struct Mail {
  bool description = false;
  int type = 0;
  std::string text; // SDP or candidate
  std::string mid;
  bool has_mid = false;
};

// One end's view: what its callbacks saw, and the mail it produced for the other end.
struct End {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Mail> outbox;
  std::vector<int> states;
  std::vector<std::string> data;
  int keyframes = 0;
  std::atomic<bool> destroyed{false};
  std::atomic<int> calls_after_destroy{0};
  // Set to make on_keyframe_request block until released.
  bool block_keyframe = false;
  bool in_keyframe = false;
  bool release_keyframe = false;

  void touched() {
    if (destroyed) calls_after_destroy++;
  }
  template <typename Pred> bool wait(Pred p, std::chrono::milliseconds d = kTimeout) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, d, p);
  }
};

End *end_of(void *u) { return static_cast<End *>(u); }

void cb_state(tkrtc_session *, int st, void *u) {
  End *e = end_of(u);
  e->touched();
  std::lock_guard<std::mutex> lock(e->m);
  e->states.push_back(st);
  e->cv.notify_all();
}
void cb_desc(tkrtc_session *, int type, const char *sdp, void *u) {
  End *e = end_of(u);
  e->touched();
  std::lock_guard<std::mutex> lock(e->m);
  e->outbox.push_back(Mail{true, type, sdp, "", false});
  e->cv.notify_all();
}
void cb_cand(tkrtc_session *, const char *c, const char *mid, void *u) {
  End *e = end_of(u);
  e->touched();
  std::lock_guard<std::mutex> lock(e->m);
  e->outbox.push_back(Mail{false, 0, c, mid != nullptr ? mid : "", mid != nullptr});
  e->cv.notify_all();
}
void cb_data(tkrtc_session *, const uint8_t *d, size_t n, void *u) {
  End *e = end_of(u);
  e->touched();
  std::lock_guard<std::mutex> lock(e->m);
  e->data.emplace_back(reinterpret_cast<const char *>(d), n);
  e->cv.notify_all();
}
void cb_keyframe(tkrtc_session *, void *u) {
  End *e = end_of(u);
  e->touched();
  std::unique_lock<std::mutex> lock(e->m);
  e->keyframes++;
  e->in_keyframe = true;
  e->cv.notify_all();
  if (e->block_keyframe) e->cv.wait_for(lock, 60s, [&] { return e->release_keyframe; });
  e->in_keyframe = false;
}
void cb_video(tkrtc_session *, const uint8_t *, size_t, uint64_t, bool, void *u) { end_of(u)->touched(); }
void cb_audio(tkrtc_session *, const int16_t *, int, int, int, uint64_t, void *u) { end_of(u)->touched(); }

tkrtc_callbacks callbacks_for(End &e, bool viewer) {
  tkrtc_callbacks cb;
  std::memset(&cb, 0, sizeof cb);
  cb.user_data = &e;
  cb.on_state = cb_state;
  cb.on_local_description = cb_desc;
  cb.on_local_candidate = cb_cand;
  cb.on_data = cb_data;
  cb.on_keyframe_request = cb_keyframe;
  if (viewer) {
    cb.on_video_frame = cb_video;
    cb.on_audio_frame = cb_audio;
  }
  return cb;
}

tkrtc_config config_for(int role) {
  tkrtc_config c;
  tkrtc_config_default_sized(&c, sizeof c);
  c.role = role;
  c.data_channel = 1;
  c.mic_enabled = 0;
  return c;
}

// A viewer and a host session and the "application" that carries mail between them.
class Pair {
public:
  Pair() {
    tkrtc_config vc = config_for(TKRTC_ROLE_VIEWER), hc = config_for(TKRTC_ROLE_HOST);
    tkrtc_callbacks vcb = callbacks_for(viewer_end, true), hcb = callbacks_for(host_end, false);
    EXPECT_EQ(tkrtc_session_create_sized(&vc, sizeof vc, &vcb, sizeof vcb, &viewer), TKRTC_OK);
    EXPECT_EQ(tkrtc_session_create_sized(&hc, sizeof hc, &hcb, sizeof hcb, &host), TKRTC_OK);
  }
  ~Pair() {
    destroy_viewer();
    destroy_host();
  }
  void destroy_viewer() {
    if (viewer == nullptr) return;
    tkrtc_session_destroy(viewer);
    viewer = nullptr;
    viewer_end.destroyed = true;
  }
  void destroy_host() {
    if (host == nullptr) return;
    tkrtc_session_destroy(host);
    host = nullptr;
    host_end.destroyed = true;
  }

  // Hands every waiting piece of mail to the other end; returns how many were delivered.
  int pump() {
    int n = 0;
    n += deliver(viewer_end, host);
    n += deliver(host_end, viewer);
    return n;
  }
  // Pumps until both ends report `state` or the timeout passes.
  bool run_until_state(int state) {
    const auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      pump();
      if (tkrtc_get_state(viewer) == state && tkrtc_get_state(host) == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool connect() {
    if (tkrtc_create_offer(viewer) != TKRTC_OK) return false;
    return run_until_state(2);
  }

  End viewer_end, host_end;
  tkrtc_session *viewer = nullptr;
  tkrtc_session *host = nullptr;
  std::vector<int> results; // every result of the application's calls

private:
  int deliver(End &from, tkrtc_session *to) {
    std::deque<Mail> mail;
    {
      std::lock_guard<std::mutex> lock(from.m);
      mail.swap(from.outbox);
    }
    if (to == nullptr) return 0;
    for (const Mail &m : mail) {
      if (m.description)
        results.push_back(tkrtc_set_remote_description(to, m.type, m.text.c_str()));
      else
        results.push_back(tkrtc_add_remote_candidate(to, m.text.c_str(), m.has_mid ? m.mid.c_str() : nullptr));
    }
    return static_cast<int>(mail.size());
  }
};

TEST(EndToEnd, ViewerAndHostConnectWithTheApplicationCarryingTheExchange) {
  tkrtc_set_log_level(0); // the stack's logger set up, and silent
  EXPECT_STREQ(tkrtc_version_string(), "0.7.0");
  Pair p;
  ASSERT_NE(p.viewer, nullptr);
  ASSERT_NE(p.host, nullptr);

  // Malformed descriptions from the application are refused and leave the session usable.
  EXPECT_EQ(tkrtc_set_remote_description(p.host, TKRTC_SDP_OFFER, "this is not a session description"),
            TKRTC_ERR_SIGNALING);
  EXPECT_EQ(tkrtc_set_remote_description(p.viewer, TKRTC_SDP_ANSWER, "v=0\r\n"), TKRTC_ERR_SIGNALING);
  std::string six = "v=0\r\n";
  for (int i = 0; i < 5; ++i) six += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  EXPECT_EQ(tkrtc_set_remote_description(p.host, TKRTC_SDP_OFFER, six.c_str()), TKRTC_ERR_SIGNALING);

  ASSERT_TRUE(p.connect()) << "viewer " << tkrtc_get_state(p.viewer) << " host " << tkrtc_get_state(p.host);
  for (int r : p.results) EXPECT_EQ(r, TKRTC_OK);
  {
    std::lock_guard<std::mutex> lock(p.viewer_end.m);
    ASSERT_FALSE(p.viewer_end.states.empty());
    EXPECT_EQ(p.viewer_end.states.back(), 2);
  }

  // The viewer's "meta" channel reached the host: data flows both ways over it.
  const uint8_t hello[] = {'h', 'i', 0, 1, 2};
  const auto deadline = Clock::now() + kTimeout;
  int rc = -1;
  while (Clock::now() < deadline && (rc = tkrtc_send_data(p.viewer, hello, sizeof hello)) != TKRTC_OK)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rc, TKRTC_OK);
  ASSERT_TRUE(p.host_end.wait([&] { return !p.host_end.data.empty(); }));
  EXPECT_EQ(p.host_end.data[0], std::string(reinterpret_cast<const char *>(hello), sizeof hello));
  while (Clock::now() < deadline && (rc = tkrtc_send_data(p.host, hello, 2)) != TKRTC_OK)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rc, TKRTC_OK);
  ASSERT_TRUE(p.viewer_end.wait([&] { return !p.viewer_end.data.empty(); }));

  // A keyframe request from the viewer's stack reaches the host's on_keyframe_request. The
  // host sends a little video first so the viewer's stack knows whom to ask.
  const uint8_t idr[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  bool asked = false;
  for (int i = 0; i < 300 && !asked; ++i) {
    tkrtc_send_video_frame(p.host, idr, sizeof idr, static_cast<uint64_t>(i) * 33333, true);
    ASSERT_EQ(tkrtc_request_keyframe(p.viewer), TKRTC_OK);
    asked = p.host_end.wait([&] { return p.host_end.keyframes >= 1; }, 100ms);
  }
  ASSERT_TRUE(asked);

  // Destroying the host while its keyframe callback runs waits for the callback to return.
  {
    std::lock_guard<std::mutex> lock(p.host_end.m);
    p.host_end.block_keyframe = true;
  }
  const int before = p.host_end.keyframes;
  bool blocked = false;
  for (int i = 0; i < 300 && !blocked; ++i) {
    ASSERT_EQ(tkrtc_request_keyframe(p.viewer), TKRTC_OK);
    blocked = p.host_end.wait([&] { return p.host_end.keyframes > before && p.host_end.in_keyframe; }, 100ms);
  }
  ASSERT_TRUE(blocked);
  std::atomic<bool> done{false};
  std::thread killer([&] {
    p.destroy_host();
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  {
    std::lock_guard<std::mutex> lock(p.host_end.m);
    p.host_end.release_keyframe = true;
  }
  p.host_end.cv.notify_all();
  killer.join();
  EXPECT_TRUE(done.load());
  // The viewer's stack may keep asking; nothing reaches the destroyed host.
  tkrtc_request_keyframe(p.viewer);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.host_end.calls_after_destroy.load(), 0);
}

// Sessions are created and destroyed at every stage of connecting, while the stack's threads
// deliver their callbacks; nothing is called after destruction.
TEST(EndToEnd, CreateDestroyLoopWhilePeersConnect) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto p = std::make_unique<Pair>();
    ASSERT_NE(p->viewer, nullptr);
    ASSERT_NE(p->host, nullptr);
    ASSERT_EQ(tkrtc_create_offer(p->viewer), TKRTC_OK);
    const int stage = round % 4;
    if (stage >= 1) p->pump(); // offer (and perhaps candidates) to the host
    if (stage >= 2) {
      // Whatever the ends produce next; often nothing more once both have spoken.
      const auto deadline = Clock::now() + 300ms;
      while (Clock::now() < deadline && p->pump() == 0) std::this_thread::sleep_for(2ms);
    }
    if (stage >= 3) {
      EXPECT_TRUE(p->run_until_state(2));
    }
    // Alternate which end goes first.
    if (round % 2 == 0) {
      p->destroy_viewer();
      p->pump();
      p->destroy_host();
    } else {
      p->destroy_host();
      p->pump();
      p->destroy_viewer();
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(p->viewer_end.calls_after_destroy.load(), 0);
    EXPECT_EQ(p->host_end.calls_after_destroy.load(), 0);
  }
}

} // namespace
