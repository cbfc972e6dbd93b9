// LAN signaling between two processes over real UDP, in a network namespace of the test's
// own: the host runs here, each viewer in a child process (signaling_peer) that uses only the
// exported header. Both ends connect by tkrtc_start alone; media, data and keyframe requests
// flow; a killed viewer is noticed and the next one served; a restarted host is found again.
#include <gtest/gtest.h>
#include "test_run.h"

#include <signal.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "../media_paths/netns_util.h"
#include "child_peer.hpp"
#include "engine.h"

namespace {

using namespace engine;

bool g_netns = false;
constexpr uint16_t kPort = 47100;

std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// What a viewer process reported.
struct Remote {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> states;
  std::vector<std::string> errors;
  std::deque<lineproto::Line> video;
  int audio_decoded = 0;  // 20 ms stereo frames at 48 kHz
  std::vector<std::string> data;
  bool ready = false;

  template <typename Pred>
  bool wait(Pred p, std::chrono::seconds d = 30s) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, d, p);
  }
  bool connected() {
    std::lock_guard<std::mutex> lock(m);
    return !states.empty() && states.back() == TKRTC_STATE_CONNECTED;
  }
};

class ViewerProcess {
 public:
  ViewerProcess(const Identity& viewer, const Identity& host)
      : child_({TKRTC_SIGNALING_PEER, "127.0.0.1", std::to_string(kPort), hex(viewer.priv.data(), 32),
                hex(host.pub.data(), 32)}) {
    child_.read([this](const lineproto::Line& l) {
      {
        std::lock_guard<std::mutex> lock(r.m);
        if (l.tag == "state") r.states.push_back(std::stoi(l.field));
        if (l.tag == "error") r.errors.push_back(l.field + " " + l.text);
        if (l.tag == "video") r.video.push_back(l);
        if (l.tag == "audio" && l.field == "960:2:48000") r.audio_decoded++;
        if (l.tag == "data") r.data.push_back(l.text);
        if (l.tag == "ready") r.ready = true;
      }
      r.cv.notify_all();
    });
  }
  void send(const std::string& tag, const std::string& text = "") { child_.send(tag, "-", text); }
  void kill_now() { ::kill(child_.pid(), SIGKILL); }
  pid_t pid() const { return child_.pid(); }

  Remote r;

 private:
  ChildPeer child_;
};

// The host end of the suite: media senders, one enrolled list for every viewer.
struct Host {
  Host(const Identity& id, std::initializer_list<const Identity*> viewers) : end({TKRTC_ROLE_HOST}) {
    std::vector<uint8_t> keys;
    for (const Identity* v : viewers) keys.insert(keys.end(), v->pub.begin(), v->pub.end());
    ok = end.ok && tkrtc_set_host_identity(end.s, id.priv.data()) == TKRTC_OK &&
         tkrtc_set_enrolled(end.s, reinterpret_cast<const uint8_t(*)[32]>(keys.data()), viewers.size()) == TKRTC_OK &&
         tkrtc_set_signaling_endpoint(end.s, "127.0.0.1", kPort) == TKRTC_OK;
  }
  End end;
  bool ok = false;
};

bool wait_until(const std::function<bool()>& p, std::chrono::seconds d = 30s) {
  const auto deadline = Clock::now() + d;
  while (!p()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

uint64_t video_time(uint64_t pts) { return uint64_t((pts * 90000 / 1000000) * 1000000 / 90000); }

// Video, host audio, data both ways and a keyframe request between the host and one viewer.
void exchange_media(Host& host, ViewerProcess& viewer, int round) {
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint64_t> pts;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(i % 4 == 0 ? media_e2e::h264_keyframe(i + round, 4000) : media_e2e::h264_delta(i + round, 700));
    pts.push_back(3000000 + uint64_t(i) * 33333);
  }
  ASSERT_EQ(
      Pair::retry([&] { return tkrtc_send_video_frame(host.end.s, sent[0].data(), sent[0].size(), pts[0], true); }),
      TKRTC_OK);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(tkrtc_send_video_frame(host.end.s, sent[i].data(), sent[i].size(), pts[i], i % 4 == 0), TKRTC_OK);
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_TRUE(viewer.r.wait([&] { return viewer.r.video.size() >= sent.size(); })) << viewer.r.video.size();
  {
    std::lock_guard<std::mutex> lock(viewer.r.m);
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      const lineproto::Line& got = viewer.r.video[i];
      EXPECT_EQ(got.text, hex(sent[i].data(), sent[i].size()));
      const auto colon = got.field.find(':');
      EXPECT_EQ(std::stoull(got.field.substr(0, colon)), video_time(pts[i]));
      EXPECT_EQ(got.field.substr(colon + 1), i % 4 == 0 ? "1" : "0");
    }
    viewer.r.video.clear();
  }

  // Host audio: 10 ms stereo PCM blocks arrive decoded as 20 ms frames.
  std::vector<int16_t> block(480 * 2, 1200);
  ASSERT_EQ(Pair::retry([&] { return tkrtc_send_audio_pcm(host.end.s, block.data(), 480, 48000, 2, 1000000); }),
            TKRTC_OK);
  for (int i = 1; i < 20; ++i)
    tkrtc_send_audio_pcm(host.end.s, block.data(), 480, 48000, 2, 1000000 + uint64_t(i) * 10000);
  EXPECT_TRUE(viewer.r.wait([&] { return viewer.r.audio_decoded >= 5; })) << viewer.r.audio_decoded;

  // Data both ways.
  const std::string to_viewer = "to viewer " + std::to_string(round);
  ASSERT_EQ(Pair::retry([&] {
              return tkrtc_send_data(host.end.s, reinterpret_cast<const uint8_t*>(to_viewer.data()), to_viewer.size());
            }),
            TKRTC_OK);
  EXPECT_TRUE(viewer.r.wait([&] {
    for (const auto& d : viewer.r.data)
      if (d == to_viewer) return true;
    return false;
  }));
  const std::string to_host = "to host " + std::to_string(round);
  viewer.send("D", to_host);
  EXPECT_TRUE(host.end.ev.wait([&] {
    for (const auto& d : host.end.ev.data)
      if (d == to_host) return true;
    return false;
  }));

  // A keyframe request from the viewer reaches the host's callback.
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(host.end.ev.m);
    before = host.end.ev.keyframe_requests;
  }
  EXPECT_TRUE(wait_until([&] {
    viewer.send("K");
    return host.end.ev.wait([&] { return host.end.ev.keyframe_requests > before; }, 200ms);
  }));
}

TEST(LanSignaling, TwoProcessesConnectServeTheNextViewerAndFindARestartedHost) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  const Identity host_id, first_id, second_id;
  Host host(host_id, {&first_id, &second_id});
  ASSERT_TRUE(host.ok);
  ASSERT_EQ(tkrtc_start(host.end.s), TKRTC_OK);

  // The first viewer connects through tkrtc_start alone, and everything flows.
  auto first = std::make_unique<ViewerProcess>(first_id, host_id);
  ASSERT_GT(first->pid(), 0);
  ASSERT_TRUE(wait_until([&] { return first->r.connected() && host.end.state() == TKRTC_STATE_CONNECTED; }))
      << "host errors:\n"
      << host.end.ev.error_list();
  exchange_media(host, *first, 0);

  // The viewer dies without a word: the host reports the end of that session...
  size_t reported = 0;
  {
    std::lock_guard<std::mutex> lock(host.end.ev.m);
    reported = host.end.ev.errors.size();  // a slow machine may have had a failed attempt before
  }
  first->kill_now();
  ASSERT_TRUE(host.end.ev.wait([&] { return host.end.ev.errors.size() > reported; }, 60s));
  {
    std::lock_guard<std::mutex> lock(host.end.ev.m);
    const std::string& end = host.end.ev.errors[reported].text;
    EXPECT_TRUE(end == "signaling peer went silent" || end == "peer connection lost" ||
                end == "connection failed (ICE/DTLS)")
        << end;
  }
  first.reset();

  // ...and serves the next one.
  ViewerProcess second(second_id, host_id);
  ASSERT_TRUE(wait_until([&] { return second.r.connected() && host.end.state() == TKRTC_STATE_CONNECTED; }))
      << "host errors:\n"
      << host.end.ev.error_list();
  exchange_media(host, second, 1);

  // The host stops and starts again; the viewer notices, redials and reconnects.
  ASSERT_EQ(tkrtc_stop(host.end.s), TKRTC_OK);
  ASSERT_TRUE(
      second.r.wait([&] { return !second.r.states.empty() && second.r.states.back() != TKRTC_STATE_CONNECTED; }));
  ASSERT_EQ(tkrtc_start(host.end.s), TKRTC_OK);
  ASSERT_TRUE(wait_until([&] { return second.r.connected() && host.end.state() == TKRTC_STATE_CONNECTED; }))
      << "host errors:\n"
      << host.end.ev.error_list();
  exchange_media(host, second, 2);
  second.send("X");
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: every thread of the stack must live in the namespace.
  g_netns = media_e2e::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
