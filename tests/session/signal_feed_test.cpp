// Relayed datagrams handed to a session through tkrtc_feed_signal.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_rtc.h"
#include "fake_session.h"
#include "session.h"
#include "signaling/app_wire.h"
#include "tavik_webrtc.h"

namespace {

class FeedSignal : public FakeSession {
 protected:
  void SetUp() override {
    FakeSession::SetUp();
    config.signaling = TKRTC_SIGNALING_RELAY;
    create();
  }
  // What a relay-mode start installs.
  std::shared_ptr<tkrtc_signaling::AppWire> install_wire() {
    auto wire = std::make_shared<tkrtc_signaling::AppWire>(nullptr);
    std::lock_guard<std::mutex> lock(s->app_wire_mutex);
    s->app_wire = wire;
    return wire;
  }
};

TEST_F(FeedSignal, ArgumentsAndMissingWire) {
  const uint8_t d[3] = {1, 2, 3};
  EXPECT_EQ(tkrtc_feed_signal(nullptr, d, 3), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_feed_signal(s, nullptr, 3), TKRTC_ERR_INVALID);
  // Not started: no relay wire.
  EXPECT_EQ(tkrtc_feed_signal(s, d, 3), TKRTC_ERR_STATE);
  EXPECT_EQ(tkrtc_feed_signal(s, nullptr, 0), TKRTC_ERR_STATE);
}

TEST_F(FeedSignal, QueuesUsableDatagramsAndReportsSuccessForDroppedOnes) {
  auto wire = install_wire();
  const std::vector<uint8_t> ok(100, 7), max(16384, 1), over(16385, 2);
  EXPECT_EQ(tkrtc_feed_signal(s, nullptr, 0), TKRTC_OK);
  EXPECT_EQ(wire->queued(), 0u);  // nothing queued for an empty datagram
  EXPECT_EQ(tkrtc_feed_signal(s, ok.data(), ok.size()), TKRTC_OK);
  EXPECT_EQ(tkrtc_feed_signal(s, max.data(), max.size()), TKRTC_OK);
  EXPECT_EQ(tkrtc_feed_signal(s, over.data(), over.size()), TKRTC_OK);  // dropped by the wire
  EXPECT_EQ(wire->queued(), 2u);

  uint8_t buf[20000];
  sockaddr_in from{};
  ASSERT_EQ(wire->recv(buf, sizeof buf, 0, from), 100);
  EXPECT_EQ(buf[0], 7);

  // A closed wire drops silently; the call still succeeds.
  wire->close();
  EXPECT_EQ(tkrtc_feed_signal(s, ok.data(), ok.size()), TKRTC_OK);
  // Released wire (as by a stop): back to -2.
  {
    std::lock_guard<std::mutex> lock(s->app_wire_mutex);
    s->app_wire.reset();
  }
  EXPECT_EQ(tkrtc_feed_signal(s, ok.data(), ok.size()), TKRTC_ERR_STATE);
}

}  // namespace
