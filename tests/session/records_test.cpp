// The size-tagged records: defaults, prefix copies of every size the callers use, and the
// library-wide functions (version, log level).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/log.h"
#include "fake_rtc.h"
#include "session.h"
#include "tavik_webrtc.h"

namespace {

// Calls the public C functions and then checks their effect in two places: the session's own
// fields, which session.h opens to the tests, and the fake stack's record of what it was handed.
// Sessions here are created and destroyed but never started, so a setting that only tkrtc_start
// would refuse still passes creation.
class Records : public ::testing::Test {
 protected:
  // The fake is reached through free functions, not through an object the fixture owns, so it has
  // to be cleared before each test for counts such as live_peer_connections() to start from
  // nothing.
  void SetUp() override { fake_rtc::reset(); }
};

// Also the reference record for the other tests. It checks with EXPECT because gtest's ASSERT
// macros return without a value and so cannot be used in a function that returns one.
tkrtc_config full_defaults() {
  tkrtc_config c;
  // A non-zero fill makes an unwritten byte visible: without it, a default of 0 that was never
  // stored could pass by luck.
  std::memset(&c, 0xAB, sizeof c);
  EXPECT_EQ(tkrtc_config_default_sized(&c, sizeof c), TKRTC_OK);
  return c;
}

TEST_F(Records, DefaultConfigurationHasTheDocumentedValues) {
  const tkrtc_config c = full_defaults();
  EXPECT_EQ(c.role, 0);
  EXPECT_EQ(c.signaling, 0);
  EXPECT_EQ(c.video_codec, 1);
  EXPECT_EQ(c.reserved0, 0);
  EXPECT_EQ(c.reserved1, 0);
  EXPECT_EQ(c.video_fps, 30);
  EXPECT_EQ(c.video_bitrate_kbps, 4000);
  EXPECT_EQ(c.reserved2, 0);
  EXPECT_EQ(c.reserved3, 0);
  EXPECT_EQ(c.video_payload_type, 0);
  EXPECT_EQ(c.audio_enabled, 1);
  EXPECT_EQ(c.audio_sample_rate, 48000);
  EXPECT_EQ(c.audio_channels, 2);
  EXPECT_EQ(c.audio_bitrate_kbps, 64);
  EXPECT_EQ(c.audio_payload_type, 0);
  EXPECT_EQ(c.ice_servers, nullptr);
  EXPECT_EQ(c.ice_server_count, 0u);
  EXPECT_EQ(c.lan_only, 1);
  EXPECT_EQ(c.mic_enabled, 0);
  EXPECT_EQ(c.mic_channels, 1);
  EXPECT_EQ(c.mic_bitrate_kbps, 32);
  EXPECT_EQ(c.mic_payload_type, 0);
  EXPECT_EQ(c.data_channel, 0);
  // Padding bytes are zero too: a prefix copy hands out nothing uninitialised.
  const auto *bytes = reinterpret_cast<const uint8_t *>(&c);
  // The indexes are the three gaps in the 104-byte layout: 37 to 39 between the one-byte
  // video_payload_type and audio_enabled at 40, 57 to 63 ahead of the 8-byte aligned ice_servers
  // pointer, and 97 to 99 ahead of data_channel. A field added to or moved in the record changes
  // this list.
  for (size_t i : {37u, 38u, 39u, 57u, 58u, 59u, 60u, 61u, 62u, 63u, 97u, 98u, 99u}) EXPECT_EQ(bytes[i], 0) << i;
}

// A caller's shorter record receives exactly its prefix of the defaults; the rest of its
// memory is left as it was.
TEST_F(Records, DefaultConfigurationWritesOnlyThePrefix) {
  const tkrtc_config defaults = full_defaults();
  // 1 is the smallest accepted size and 104 the whole record; 8, 40 and 48 end between fields, and
  // 103 stops one byte short of the end.
  for (size_t size : {1u, 8u, 40u, 48u, 103u, 104u}) {
    SCOPED_TRACE(size);
    // The 16 extra bytes leave something to inspect after the record even when the size is the
    // full 104.
    uint8_t buf[sizeof(tkrtc_config) + 16];
    std::memset(buf, 0x5A, sizeof buf);
    ASSERT_EQ(tkrtc_config_default_sized(reinterpret_cast<tkrtc_config *>(buf), size), TKRTC_OK);
    EXPECT_EQ(std::memcmp(buf, &defaults, size), 0);
    // Starts at the first byte past the prefix: with size 1 it looks at 119 bytes, with size 104
    // at the last 16. ASSERT stops at the first changed byte instead of reporting every one.
    for (size_t i = size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x5A) << i;
  }
}

TEST_F(Records, DefaultConfigurationRefusesBadArguments) {
  // Larger than the record, so that a wrongly accepted size of 105 would still write inside the
  // buffer and be caught by the loop at the end.
  uint8_t buf[sizeof(tkrtc_config) + 8];
  std::memset(buf, 0x5A, sizeof buf);
  auto *c = reinterpret_cast<tkrtc_config *>(buf);
  EXPECT_EQ(tkrtc_config_default_sized(c, 0), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_config_default_sized(c, 105), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_config_default_sized(c, SIZE_MAX), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_config_default_sized(nullptr, 104), TKRTC_ERR_INVALID);
  // Covers all the refusals above at once: a refused call must not have written even part of the
  // defaults.
  for (uint8_t b : buf) ASSERT_EQ(b, 0x5A);
}

// Creation copies the caller's bytes over the defaults, byte by byte: fields beyond a shorter
// record keep their defaults, and a size that ends inside a field keeps the default's
// remaining bytes of it.
TEST_F(Records, CreationCopiesConfigurationPrefixOverDefaults) {
  tkrtc_config mine;
  // Fields not set below stay 0, and those compared later differ from their defaults, so a value
  // shows whether it came from the caller or from the defaults.
  std::memset(&mine, 0, sizeof mine);
  mine.role = TKRTC_ROLE_HOST;
  mine.signaling = TKRTC_SIGNALING_RELAY;
  mine.video_codec = TKRTC_CODEC_H265;
  mine.video_fps = 60;
  mine.video_bitrate_kbps = 8000;
  mine.video_payload_type = 102;
  mine.audio_enabled = 0;  // beyond 40 bytes: must not be taken
  mine.audio_channels = 1;
  mine.lan_only = 0;
  tkrtc_callbacks cb{};

  struct Case {
    size_t size;
    int32_t role, codec, fps, audio_enabled, audio_channels, lan_only;
    uint8_t video_pt;
  };
  // Fields are taken by offset. With size 48, audio_enabled at bytes 40 to 43 is the caller's 0,
  // while audio_channels starts at byte 48 and so keeps the default 2, as lan_only keeps its 1.
  const Case cases[] = {
      {8, 1, 1, 30, 1, 2, 1, 0},      // role and signaling only
      {40, 1, 2, 60, 1, 2, 1, 102},   // the video fields
      {48, 1, 2, 60, 0, 2, 1, 102},   // up to the audio sample rate
      {104, 1, 2, 60, 0, 1, 0, 102},  // everything
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.size);
    tkrtc_session *s = nullptr;
    ASSERT_EQ(tkrtc_session_create_sized(&mine, k.size, &cb, sizeof cb, &s), TKRTC_OK);
    EXPECT_EQ(s->config.role, k.role);
    EXPECT_EQ(s->config.video_codec, k.codec);
    EXPECT_EQ(s->config.video_fps, k.fps);
    EXPECT_EQ(s->config.audio_enabled, k.audio_enabled);
    EXPECT_EQ(s->config.audio_channels, k.audio_channels);
    EXPECT_EQ(s->config.lan_only, k.lan_only);
    EXPECT_EQ(s->config.video_payload_type, k.video_pt);
    tkrtc_session_destroy(s);
  }

  // A size that ends inside video_codec: its first byte is the caller's, the rest the default.
  tkrtc_config odd;
  std::memset(&odd, 0, sizeof odd);
  odd.video_codec = 0x7F7F7F02;  // on little-endian only the low byte 0x02 lies in the prefix
  tkrtc_session *s = nullptr;
  ASSERT_EQ(tkrtc_session_create_sized(&odd, 9, &cb, sizeof cb, &s), TKRTC_OK);
  // The default 1 is stored as 01 00 00 00; replacing the first byte gives 02 00 00 00, which is
  // 2. Dropping the cut field would leave 1, and taking it whole would give 0x7F7F7F02.
  EXPECT_EQ(s->config.video_codec, 2);
  tkrtc_session_destroy(s);
}

// These callbacks have empty bodies because the test only asks whether their pointers reached the
// session. on_audio_cb fills two slots, on_audio_frame and on_mic_frame, which share a signature.
void on_state_cb(tkrtc_session *, int, void *) {}
void on_error_cb(tkrtc_session *, int, const char *, void *) {}
void on_video_cb(tkrtc_session *, const uint8_t *, size_t, uint64_t, bool, void *) {}
void on_audio_cb(tkrtc_session *, const int16_t *, int, int, int, uint64_t, void *) {}
void on_keyframe_cb(tkrtc_session *, void *) {}
void on_desc_cb(tkrtc_session *, int, const char *, void *) {}
void on_sas_cb(tkrtc_session *, const uint8_t *, const uint8_t *, void *) {}

TEST_F(Records, CreationCopiesCallbackPrefixAndLeavesTheRestNull) {
  tkrtc_config c = full_defaults();
  tkrtc_callbacks cb{};
  int user = 0;
  cb.user_data = &user;
  cb.on_state = on_state_cb;
  cb.on_error = on_error_cb;
  cb.on_video_frame = on_video_cb;
  cb.on_audio_frame = on_audio_cb;
  cb.on_keyframe_request = on_keyframe_cb;
  cb.on_local_description = on_desc_cb;
  cb.on_mic_frame = on_audio_cb;
  cb.on_sas = on_sas_cb;

  struct Case {
    size_t size;
    int slots;  // user_data plus this many callback slots are copied
  };
  // Pointers take 8 bytes, so the slot count is (size - 8) / 8: 8 gives 0, 48 gives 5 and 104
  // gives 12.
  for (const Case &k : {Case{8, 0}, Case{48, 5}, Case{104, 12}}) {
    SCOPED_TRACE(k.size);
    tkrtc_session *s = nullptr;
    ASSERT_EQ(tkrtc_session_create_sized(&c, sizeof c, &cb, k.size, &s), TKRTC_OK);
    EXPECT_EQ(s->callbacks.user_data, &user);
    // Each number is the slot's position after user_data. At size 48 the slots 1 and 5 are set,
    // while 6, 8 and 12 must be null although the caller's record has them filled.
    EXPECT_EQ(s->callbacks.on_state != nullptr, k.slots >= 1);
    EXPECT_EQ(s->callbacks.on_keyframe_request != nullptr, k.slots >= 5);
    EXPECT_EQ(s->callbacks.on_local_description != nullptr, k.slots >= 6);
    EXPECT_EQ(s->callbacks.on_mic_frame != nullptr, k.slots >= 8);
    EXPECT_EQ(s->callbacks.on_sas != nullptr, k.slots >= 12);
    // Only user_data in an 8-byte record: every existing stream is sent.
    if (k.size == 8) {
      EXPECT_TRUE(s->send_video);
      EXPECT_TRUE(s->send_audio);
    }
    tkrtc_session_destroy(s);
  }
}

TEST_F(Records, CreationRefusesBadArguments) {
  tkrtc_config c = full_defaults();
  tkrtc_callbacks cb{};
  // Never dereferenced, only compared. A value that is neither null nor a real session tells "left
  // untouched" apart from "set to null".
  tkrtc_session *const sentinel = reinterpret_cast<tkrtc_session *>(0x1);
  tkrtc_session *s = sentinel;

  EXPECT_EQ(tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, nullptr), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_session_create_sized(nullptr, sizeof c, &cb, sizeof cb, &s), TKRTC_ERR_INVALID);
  EXPECT_EQ(s, sentinel);  // left untouched
  EXPECT_EQ(tkrtc_session_create_sized(&c, sizeof c, nullptr, sizeof cb, &s), TKRTC_ERR_INVALID);
  EXPECT_EQ(s, sentinel);

  // Each pair has one bad size and one good one, so neither check can hide behind the other.
  for (auto [cs, bs] : {std::pair<size_t, size_t>{105, 104}, {0, 104}, {104, 105}, {104, 0}}) {
    // Set again on every pass, or the null from the pass before would satisfy the check below.
    s = sentinel;
    EXPECT_EQ(tkrtc_session_create_sized(&c, cs, &cb, bs, &s), TKRTC_ERR_INVALID);
    EXPECT_EQ(s, nullptr);  // cleared before the size check
  }
  // A refused creation must not leave a peer connection behind in the stack.
  EXPECT_EQ(fake_rtc::live_peer_connections(), 0);
}

TEST_F(Records, CreationDerivesChannelCountsAndIceServers) {
  struct Case {
    int32_t mic_channels, audio_channels;
    int32_t want_mic, want_audio;
  };
  // A channel count of 0 selects the default, 1 for the microphone and 2 for the audio. The other
  // counts pass through unchanged, even -3 and 5: creation applies no range.
  for (const Case &k : {Case{0, 0, 1, 2}, Case{1, 1, 1, 1}, Case{2, 2, 2, 2}, Case{-3, 5, -3, 5}}) {
    tkrtc_config c = full_defaults();
    c.mic_channels = k.mic_channels;
    c.audio_channels = k.audio_channels;
    tkrtc_callbacks cb{};
    tkrtc_session *s = nullptr;
    ASSERT_EQ(tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &s), TKRTC_OK);
    EXPECT_EQ(s->mic.channels, k.want_mic);
    EXPECT_EQ(s->audio.channels, k.want_audio);
    tkrtc_session_destroy(s);
  }

  // The null entry in the middle has to become an empty string and keep its place, so three
  // entries in give three entries out.
  const char *servers[] = {"stun:stun.example.org:3478", nullptr, "turn:u:p@turn.example.org"};
  for (int lan_only : {0, 1}) {
    SCOPED_TRACE(lan_only);
    fake_rtc::reset();
    tkrtc_config c = full_defaults();
    c.ice_servers = servers;
    c.ice_server_count = 3;
    c.lan_only = lan_only;
    tkrtc_callbacks cb{};
    tkrtc_session *s = nullptr;
    ASSERT_EQ(tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &s), TKRTC_OK);
    // Looked up while the session still exists, since its ids name the peer connection.
    const auto pc = fake_rtc::entity(s->ids.pc);
    if (lan_only) {
      // With lan_only set, the caller's servers reach neither the session nor the stack, even
      // though three were given.
      EXPECT_TRUE(s->ice_servers.empty());
      EXPECT_TRUE(pc.ice_servers.empty());
    } else {
      std::vector<std::string> copied;
      for (const auto &uri : s->ice_servers) copied.emplace_back(uri.data(), uri.size());
      EXPECT_EQ(copied, (std::vector<std::string>{servers[0], "", servers[2]}));
      EXPECT_EQ(pc.ice_servers, copied);
    }
    EXPECT_TRUE(pc.config.disableAutoNegotiation);
    tkrtc_session_destroy(s);
  }
}

TEST_F(Records, LibraryFunctions) {
  EXPECT_STREQ(tkrtc_version_string(), "0.7.0");
  EXPECT_EQ(tkrtc_get_state(nullptr), TKRTC_STATE_CLOSED);
  tkrtc_session_destroy(nullptr);  // does nothing

  // The stack's level, and the most this library's own log then shows (0: nothing).
  struct Case {
    unsigned level;
    rtcLogLevel want;
    unsigned own;
  };
  // Levels 0 to 4 map one to one. Anything higher falls back to warning and is not capped at
  // debug, so 5 gives the same result as 2; the largest unsigned value checks that it is not taken
  // for a negative number.
  for (const Case &k : {Case{0, RTC_LOG_NONE, 0}, Case{1, RTC_LOG_ERROR, 1}, Case{2, RTC_LOG_WARNING, 2},
                        Case{3, RTC_LOG_INFO, 3}, Case{4, RTC_LOG_DEBUG, 4}, Case{5, RTC_LOG_WARNING, 2},
                        Case{7, RTC_LOG_WARNING, 2}, Case{0xFFFFFFFFu, RTC_LOG_WARNING, 2}}) {
    tkrtc_set_log_level(k.level);
    ASSERT_TRUE(fake_rtc::last_log_level().has_value());
    EXPECT_EQ(*fake_rtc::last_log_level(), k.want) << k.level;
    // For level 2, the library's levels 1 and 2 are enabled and 3 and 4 are not.
    for (unsigned l = 1; l <= 4; ++l)
      EXPECT_EQ(tkrtc::log_enabled(static_cast<tkrtc::LogLevel>(l)), l <= k.own) << k.level << " " << l;
  }
  // The level belongs to the whole library and not to a session, so it would otherwise stay at
  // warning for the tests that follow.
  tkrtc_set_log_level(0);
}

TEST_F(Records, SignalingEndpoint) {
  tkrtc_config c = full_defaults();
  tkrtc_callbacks cb{};
  tkrtc_session *s = nullptr;
  ASSERT_EQ(tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &s), TKRTC_OK);
  EXPECT_EQ(tkrtc_set_signaling_endpoint(nullptr, "10.0.0.1", 5000), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_signaling_endpoint(s, "10.0.0.1", 5000), TKRTC_OK);
  // Nothing is validated here (the address is read when signaling starts); null means the
  // empty text.
  EXPECT_EQ(tkrtc_set_signaling_endpoint(s, nullptr, 0), TKRTC_OK);
  EXPECT_EQ(tkrtc_set_signaling_endpoint(s, "not an address", 1), TKRTC_OK);
  // Storing an endpoint, even an unusable one, neither starts anything nor moves the session out
  // of its first state.
  EXPECT_EQ(tkrtc_get_state(s), TKRTC_STATE_NEW);
  tkrtc_session_destroy(s);
}

}  // namespace
