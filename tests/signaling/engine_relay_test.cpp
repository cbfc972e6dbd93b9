// Relayed signaling through a relay that loses, duplicates, reorders and delays datagrams:
// both ends connect, and both report the same short-authentication input, each with the other
// end's key, so both show the same six-digit code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../media_paths/netns_util.h"
#include "engine.h"
#include "relay.h"

namespace {

using namespace engine;

bool g_netns = false;

EndOptions relayed(int role) { return EndOptions{role, TKRTC_SIGNALING_RELAY, false}; }

TEST(RelayedSignaling, ConnectsThroughAFaultyRelayWithTheSameCodeOnBothEnds) {
  if (!g_netns) GTEST_SKIP() << "needs root to create a network namespace";
  const Identity host_id, viewer_id;
  Relay relay({0.1, 0.1, 40ms}, 7);
  End host(relayed(TKRTC_ROLE_HOST)), viewer(relayed(TKRTC_ROLE_VIEWER));
  ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
  relay.join(host, viewer);
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);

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
    std::lock_guard<std::mutex> a(host.ev.m);
    std::lock_guard<std::mutex> b(viewer.ev.m);
    h = host.ev.sas.back();
    v = viewer.ev.sas.back();
  }
  EXPECT_EQ(h.peer, viewer_id.pub);
  EXPECT_EQ(v.peer, host_id.pub);
  EXPECT_EQ(h.input, v.input);
  char host_code[7], viewer_code[7];
  ASSERT_EQ(tkrtc_sas_code(h.input.data(), host_code), TKRTC_OK);
  ASSERT_EQ(tkrtc_sas_code(v.input.data(), viewer_code), TKRTC_OK);
  EXPECT_STREQ(host_code, viewer_code);
  EXPECT_EQ(std::strlen(host_code), 6u);

  tkrtc_stop(viewer.s);
  tkrtc_stop(host.s);
  relay.stop();
}

// A viewer holding an enrollment secret enrolls over LAN signaling only: over the relay it
// reports why at every dial and never sends a message 1.
TEST(RelayedSignaling, AViewerWithAnEnrollmentSecretNeverDials) {
  if (!g_netns) GTEST_SKIP() << "needs root to create a network namespace";
  const Identity host_id, viewer_id;
  End viewer(relayed(TKRTC_ROLE_VIEWER));
  ASSERT_TRUE(viewer.ok);
  ASSERT_EQ(tkrtc_set_viewer_identity(viewer.s, viewer_id.priv.data(), host_id.pub.data()), TKRTC_OK);
  const uint8_t secret[32] = {1, 2, 3};
  ASSERT_EQ(tkrtc_set_enrollment_code(viewer.s, secret), TKRTC_OK);
  std::atomic<int> sent{0};
  viewer.ev.on_signal = [&](const uint8_t*, size_t) { sent++; };
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  EXPECT_TRUE(
      viewer.ev.wait_error("enrollment codes are for built-in signaling; external signaling takes the host's key"));
  ASSERT_EQ(tkrtc_stop(viewer.s), TKRTC_OK);
  EXPECT_EQ(sent.load(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  g_netns = media_e2e::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
