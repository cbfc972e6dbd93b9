// Relayed signaling through a relay that loses, duplicates, reorders and delays datagrams:
// both ends connect, and both report the same short-authentication input, each with the other
// end's key, so both show the same six-digit code.
#include <gtest/gtest.h>
#include "test_run.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../media_paths/netns_util.h"
#include "engine.h"
#include "relay.h"

namespace {

using namespace engine;

// Runs a host and a viewer in one process, with signaling carried by an in-process relay, and
// checks what each end's event record holds. The first two tests follow the same order: give both
// ends their keys, join them to the relay, start them, wait for both to connect, then compare what
// arrived. The last test runs a viewer alone and counts the signals it emits. Callbacks fill the
// records while the test waits, so direct reads of them are mostly made under the record's mutex.
// This flag is set once in main() and makes each test skip when no private network namespace could
// be entered.
bool g_netns = false;

EndOptions relayed(int role) { return EndOptions{role, TKRTC_SIGNALING_RELAY, false}; }

TEST(RelayedSignaling, ConnectsThroughAFaultyRelayWithTheSameCodeOnBothEnds) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  const Identity host_id, viewer_id;
  Relay relay({0.1, 0.1, 40ms}, 7);
  End host(relayed(TKRTC_ROLE_HOST)), viewer(relayed(TKRTC_ROLE_VIEWER));
  ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
  // Joined before either start, so that the first signal an end emits already has a path to the
  // other.
  relay.join(host, viewer);
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);

  // A failed connect is recorded but does not end the test, so the codes below are still compared;
  // only the data check depends on it.
  const bool connected = all_connected({&host, &viewer});
  EXPECT_TRUE(connected) << "host:\n" << host.ev.error_list() << "viewer:\n" << viewer.ev.error_list();
  if (connected) {
    const std::string hello = "over the relay";
    ASSERT_EQ(Pair::retry([&] {
                return tkrtc_send_data(viewer.s, reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
              }),
              TKRTC_OK);
    EXPECT_TRUE(host.ev.wait([&] { return !host.ev.data.empty(); }));
  }

  ASSERT_TRUE(host.ev.wait([&] { return !host.ev.sas.empty(); }));
  ASSERT_TRUE(viewer.ev.wait([&] { return !viewer.ev.sas.empty(); }));
  // The last report on each side belongs to the session that connected (a slow machine may
  // have had an earlier attempt time out).
  Sas h, v;
  {
    // The waits above have returned by now, so the locks are taken afresh, and the reports are
    // copied out to let the checks below run without them.
    std::lock_guard<std::mutex> a(host.ev.m);
    std::lock_guard<std::mutex> b(viewer.ev.m);
    h = host.ev.sas.back();
    v = viewer.ev.sas.back();
  }
  // The keys are checked crosswise: equal codes alone would not show that each end named the right
  // peer.
  EXPECT_EQ(h.peer, viewer_id.pub);
  EXPECT_EQ(v.peer, host_id.pub);
  EXPECT_EQ(h.input, v.input);
  // Six digits and the terminating zero, hence 7 chars.
  char host_code[7], viewer_code[7];
  ASSERT_EQ(tkrtc_sas_code(h.input.data(), host_code), TKRTC_OK);
  ASSERT_EQ(tkrtc_sas_code(v.input.data(), viewer_code), TKRTC_OK);
  EXPECT_STREQ(host_code, viewer_code);
  EXPECT_EQ(std::strlen(host_code), 6u);

  tkrtc_stop(viewer.s);
  tkrtc_stop(host.s);
  relay.stop();
}

// The built-in signaling with the two ends set to each pair of codecs: ends of one codec
// deliver the host's access units unchanged; ends of different codecs stay connected for audio
// and data, each says once why no video flows, naming both codecs, and no frame is delivered.
TEST(RelayedSignaling, VideoFlowsOnlyBetweenEndsOfOneCodec) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  struct Case {
    int32_t host, viewer;
  };
  // Two matching pairs, then the mismatch in both directions, since either end may be the one with
  // H.265.
  const Case cases[] = {{TKRTC_CODEC_H264, TKRTC_CODEC_H264},
                        {TKRTC_CODEC_H265, TKRTC_CODEC_H265},
                        {TKRTC_CODEC_H265, TKRTC_CODEC_H264},
                        {TKRTC_CODEC_H264, TKRTC_CODEC_H265}};
  for (const Case& c : cases) {
    SCOPED_TRACE("host " + std::to_string(c.host) + ", viewer " + std::to_string(c.viewer));
    // Keys, relay and ends are new for each case, so the received lists start empty and can be
    // compared by index with what was sent.
    const Identity host_id, viewer_id;
    Relay relay({}, 11);
    End host(EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_RELAY, true, c.host});
    End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_RELAY, true, c.viewer});
    ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
    relay.join(host, viewer);
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
    ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
    ASSERT_TRUE(all_connected({&host, &viewer})) << "host:\n"
                                                 << host.ev.error_list() << "viewer:\n"
                                                 << viewer.ev.error_list();

    const bool h265 = c.host == TKRTC_CODEC_H265;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 4; ++i)
      sent.push_back(i == 0 ? (h265 ? media_e2e::h265_keyframe(i, 5000) : media_e2e::h264_keyframe(i, 5000))
                            : (h265 ? media_e2e::h265_delta(i, 800) : media_e2e::h264_delta(i, 800)));
    // Frame 0 is the keyframe; timestamps step by 33333, so frame 3 carries 1099999.
    auto send = [&](size_t i) {
      return tkrtc_send_video_frame(host.s, sent[i].data(), sent[i].size(), 1000000 + i * 33333, i == 0);
    };
    if (c.host == c.viewer) {
      // Only the keyframe is retried; once it has been accepted, each later frame must be taken at
      // the first attempt.
      ASSERT_EQ(Pair::retry([&] { return send(0); }), TKRTC_OK);
      for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(send(i), TKRTC_OK);
      ASSERT_TRUE(viewer.ev.wait([&] { return viewer.ev.video.size() >= sent.size(); })) << viewer.ev.video.size();
      std::lock_guard<std::mutex> lock(viewer.ev.m);
      for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(viewer.ev.video[i].bytes, sent[i]) << i;
        EXPECT_EQ(viewer.ev.video[i].keyframe, i == 0) << i;
      }
      // The message is evaluated only if the check fails, so errors[0] is never read from an empty
      // list.
      EXPECT_TRUE(viewer.ev.errors.empty()) << viewer.ev.errors[0].text;
    } else {
      for (End* e : {&host, &viewer}) {
        // Fetched before the lock is taken: ev.m is a std::mutex, which the same thread must not
        // lock twice.
        const std::string all = e->ev.error_list();
        std::lock_guard<std::mutex> lock(e->ev.m);
        int reports = 0;
        for (const Error& err : e->ev.errors) {
          // Other errors are passed over; only mismatch reports count towards the exactly one
          // expected of each end.
          if (err.text.find("video codec mismatch") == std::string::npos) continue;
          ++reports;
          EXPECT_EQ(err.code, TKRTC_ERR_SIGNALING);
          EXPECT_NE(err.text.find("H.264"), std::string::npos) << err.text;
          EXPECT_NE(err.text.find("H.265"), std::string::npos) << err.text;
        }
        EXPECT_EQ(reports, 1) << (e == &host ? "host" : "viewer") << ":\n" << all;
      }
      EXPECT_EQ(send(0), TKRTC_ERR_UNSUPPORTED);
      const std::string hello = "audio and data go on";
      ASSERT_EQ(Pair::retry([&] {
                  return tkrtc_send_data(viewer.s, reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
                }),
                TKRTC_OK);
      // 960 samples for each of 2 channels make 1920 values, which is 20 ms at 48000 Hz.
      std::vector<int16_t> block(960 * 2, 1000);
      ASSERT_EQ(Pair::retry([&] { return tkrtc_send_audio_pcm(host.s, block.data(), 960, 48000, 2, 0); }), TKRTC_OK);
      EXPECT_TRUE(host.ev.wait([&] { return !host.ev.data.empty(); }));
      EXPECT_TRUE(viewer.ev.wait([&] { return viewer.ev.audio_frames > 0; }));
      // Pending callbacks are drained first, so that a video frame still on its way to the
      // application would be seen by the emptiness check.
      ASSERT_TRUE(media_e2e::drain_callbacks());
      std::lock_guard<std::mutex> lock(viewer.ev.m);
      EXPECT_TRUE(viewer.ev.video.empty());
    }
    tkrtc_stop(viewer.s);
    tkrtc_stop(host.s);
    relay.stop();
  }
}

// A viewer holding an enrollment secret enrolls over LAN signaling only: over the relay it
// reports why at every dial and never sends a message 1.
TEST(RelayedSignaling, AViewerWithAnEnrollmentSecretNeverDials) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  const Identity host_id, viewer_id;
  End viewer(relayed(TKRTC_ROLE_VIEWER));
  ASSERT_TRUE(viewer.ok);
  ASSERT_EQ(tkrtc_set_viewer_identity(viewer.s, viewer_id.priv.data(), host_id.pub.data()), TKRTC_OK);
  const uint8_t secret[32] = {1, 2, 3};
  ASSERT_EQ(tkrtc_set_enrollment_code(viewer.s, secret), TKRTC_OK);
  std::atomic<int> sent{0};
  // Set before the start so that the very first signal would be counted; the counter is atomic
  // because the callback may run on another thread.
  viewer.ev.on_signal = [&](const uint8_t*, size_t) { sent++; };
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  EXPECT_TRUE(
      viewer.ev.wait_error("enrollment codes are for built-in signaling; external signaling takes the host's key"));
  ASSERT_EQ(tkrtc_stop(viewer.s), TKRTC_OK);
  // Read after the stop, and after the error above has shown that a dial was attempted, so zero
  // does not merely mean that nothing had happened yet.
  EXPECT_EQ(sent.load(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Entered before any test starts threads: on Linux a thread inherits the network namespace of
  // the thread that creates it.
  g_netns = media_e2e::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
