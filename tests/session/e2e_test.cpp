// End to end through the exported header and the real WebRTC stack: a viewer and a host in
// one process, the test carrying their descriptions and candidates like an application would
// (the pair harness the media suites share). Runs inside a private network namespace
// (scripts/netns-run.sh), where loopback is the only interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "session_pair.h"
#include "tavik_webrtc.h"

namespace {

using namespace media_e2e;

// Generous: the suite must not flake on a loaded machine; connecting takes well under 1 s.
constexpr auto kTimeout = 30s;

TEST(EndToEnd, ViewerAndHostConnectWithTheApplicationCarryingTheExchange) {
  tkrtc_set_log_level(0);  // the stack's logger set up, and silent
  EXPECT_STREQ(tkrtc_version_string(), "0.7.0");
  Pair p(false);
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
    EXPECT_EQ(p.viewer_end.states.back(), TKRTC_STATE_CONNECTED);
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
  // The viewer's stack may keep asking; nothing reaches the destroyed host, also once every
  // callback the stack had queued has run.
  tkrtc_request_keyframe(p.viewer);
  ASSERT_TRUE(drain_callbacks());
  EXPECT_EQ(p.host_end.calls_after_destroy.load(), 0);
}

// Sessions are created and destroyed at every stage of connecting, while the stack's threads
// deliver their callbacks; nothing is called after destruction.
TEST(EndToEnd, CreateDestroyLoopWhilePeersConnect) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto p = std::make_unique<Pair>(false);
    ASSERT_NE(p->viewer, nullptr);
    ASSERT_NE(p->host, nullptr);
    ASSERT_EQ(tkrtc_create_offer(p->viewer), TKRTC_OK);
    const int stage = round % 4;
    if (stage >= 1) p->pump();  // offer (and perhaps candidates) to the host
    if (stage >= 2) {
      // Whatever the ends produce next; often nothing more once both have spoken.
      const auto deadline = Clock::now() + 300ms;
      while (Clock::now() < deadline && p->pump() == 0) std::this_thread::sleep_for(2ms);
    }
    if (stage >= 3) {
      EXPECT_TRUE(p->run_until_state(TKRTC_STATE_CONNECTED));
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
    ASSERT_TRUE(drain_callbacks());
    EXPECT_EQ(p->viewer_end.calls_after_destroy.load(), 0);
    EXPECT_EQ(p->host_end.calls_after_destroy.load(), 0);
  }
}

// Ends that carry nothing but video, set to different codecs: the answer turns its only
// section down, so the viewer's stack refuses it (-4); the viewer still hears why first, and so
// does the host that made the answer.
TEST(EndToEnd, VideoOnlyEndsOfDifferentCodecsAreToldWhyNothingConnects) {
  End viewer_end, host_end;
  tkrtc_session *viewer = nullptr, *host = nullptr;
  for (auto [role, codec, end, out] : {std::tuple{TKRTC_ROLE_VIEWER, TKRTC_CODEC_H264, &viewer_end, &viewer},
                                       std::tuple{TKRTC_ROLE_HOST, TKRTC_CODEC_H265, &host_end, &host}}) {
    tkrtc_config c;
    tkrtc_config_default_sized(&c, sizeof c);
    c.role = role;
    c.video_codec = codec;
    c.audio_enabled = 0;
    tkrtc_callbacks cb;
    std::memset(&cb, 0, sizeof cb);
    cb.user_data = end;
    cb.on_local_description = on_desc;
    cb.on_error = on_error;
    if (role == TKRTC_ROLE_VIEWER) cb.on_video_frame = on_video;
    ASSERT_EQ(tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, out), TKRTC_OK);
  }
  // The description an end handed over.
  auto description = [](End &e) {
    EXPECT_TRUE(e.wait([&] {
      for (const Mail &m : e.outbox)
        if (m.description) return true;
      return false;
    }));
    std::lock_guard<std::mutex> lock(e.m);
    for (const Mail &m : e.outbox)
      if (m.description) return m.text;
    return std::string();
  };
  ASSERT_EQ(tkrtc_create_offer(viewer), TKRTC_OK);
  EXPECT_EQ(tkrtc_set_remote_description(host, TKRTC_SDP_OFFER, description(viewer_end).c_str()), TKRTC_OK);
  EXPECT_EQ(tkrtc_set_remote_description(viewer, TKRTC_SDP_ANSWER, description(host_end).c_str()), TKRTC_ERR_SIGNALING);
  for (End *e : {&host_end, &viewer_end}) {
    std::lock_guard<std::mutex> lock(e->m);
    ASSERT_EQ(e->errors.size(), 1u);
    EXPECT_EQ(e->errors[0].code, TKRTC_ERR_SIGNALING);
    EXPECT_NE(e->errors[0].text.find("H.264"), std::string::npos) << e->errors[0].text;
    EXPECT_NE(e->errors[0].text.find("H.265"), std::string::npos) << e->errors[0].text;
  }
  tkrtc_session_destroy(viewer);
  tkrtc_session_destroy(host);
}

}  // namespace
