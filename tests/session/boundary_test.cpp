// The C boundary under allocation failure: every exported function is called again and again
// while its first, second, third ... allocation fails, until a call runs through untouched.
// No exception may reach the caller; a failure is answered with the function's failure value
// (-3 for a status) or, where the function is specified to drop the work silently, with its
// usual result; and the session stays usable, so the untouched call at the end succeeds.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "fake_rtc.h"
#include "fake_session.h"
#include "session.h"
#include "tavik_webrtc.h"

namespace {

struct Call {
  const char *name;
  std::function<long()> run;      // the exported call; a handle counts as 0, null as -3
  long success;                   // the result of a call that no failure reached
  std::set<long> on_failure;      // the results allowed when an allocation failed
  std::function<void()> prepare;  // runs before each attempt, with nothing armed
};

const std::set<long> kNomem{TKRTC_ERR_NOMEM};

// Runs the call with its n-th allocation failing, for n = 1, 2, ... until a call reaches
// no armed allocation. Returns the number of allocation points the call went through.
long sweep(const Call &c) {
  for (long n = 1; n < 10000; ++n) {
    if (c.prepare) c.prepare();
    alloc_failure::fail_nth(n);
    const long result = c.run();
    const bool failed = alloc_failure::triggered();
    alloc_failure::disarm();
    if (!failed) {
      EXPECT_EQ(result, c.success) << c.name << " without a failure";
      return n - 1;
    }
    EXPECT_TRUE(c.on_failure.count(result) != 0)
        << c.name << " answered " << result << " when allocation " << n << " failed";
  }
  ADD_FAILURE() << c.name << " never ran through";
  return -1;
}

class Boundary : public FakeSession {
 protected:
  void SetUp() override {
    FakeSession::SetUp();
    // A viewer that sends video, host audio and microphone and opens the data channel.
    config.mic_enabled = 1;
    config.data_channel = 1;
    create();
    fake_rtc::state(s->ids.pc, RTC_CONNECTED);
    ASSERT_EQ(tkrtc_get_state(s), TKRTC_STATE_CONNECTED);
    ASSERT_EQ(tkrtc_generate_keypair(priv.data(), pub.data()), TKRTC_OK);
  }

  std::array<uint8_t, 32> priv{}, pub{};
};

TEST_F(Boundary, EveryExportedFunctionAnswersAnAllocationFailure) {
  const std::vector<int16_t> stereo(2 * 4410, 100), mono(4410, 100);
  const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  const std::array<uint8_t, 32> input{7};
  const uint8_t keys[3][32] = {{1}, {2}, {3}};
  const std::string long_text(200, 'x');
  tkrtc_config rec{};
  char text[512];
  uint8_t share_a[65], share_b[65], confirm_a[32], confirm_b[32];
  const uint8_t binding[32] = {9};
  tkrtc_pake *a = nullptr, *b = nullptr;
  const auto free_pakes = [&] {
    tkrtc_pake_free(a);
    tkrtc_pake_free(b);
    a = b = nullptr;
  };
  // Two exchanges one step short of the step under test.
  const auto started = [&] {
    free_pakes();
    a = tkrtc_pake_start(0, "123456", binding, share_a);
    b = tkrtc_pake_start(1, "123456", binding, share_b);
  };
  const auto finished = [&] {
    started();
    tkrtc_pake_finish(a, share_b, confirm_a);
    tkrtc_pake_finish(b, share_a, confirm_b);
  };
  const auto handle = [](tkrtc_pake *p) {
    const long r = p != nullptr ? 0 : TKRTC_ERR_NOMEM;
    tkrtc_pake_free(p);
    return r;
  };

  // One row per exported function, kept one call per line.
  // clang-format off
  const std::vector<Call> calls = {
      {"tkrtc_version_string", [] { return long(tkrtc_version_string() != nullptr ? 0 : -3); }, 0, kNomem, {}},
      {"tkrtc_set_log_level", [] { tkrtc_set_log_level(0); return 0L; }, 0, {0}, {}},
      {"tkrtc_config_default_sized", [&] { return long(tkrtc_config_default_sized(&rec, sizeof rec)); }, 0, kNomem, {}},
      {"tkrtc_get_state", [&] { return long(tkrtc_get_state(s)); }, 2, {2}, {}},
      {"tkrtc_set_signaling_endpoint",
       [&] { return long(tkrtc_set_signaling_endpoint(s, long_text.c_str(), 5000)); }, 0, kNomem, {}},
      {"tkrtc_feed_signal", [&] { return long(tkrtc_feed_signal(s, frame, sizeof frame)); }, TKRTC_ERR_STATE, {}, {}},
      {"tkrtc_generate_keypair", [&] { return long(tkrtc_generate_keypair(priv.data(), pub.data())); }, 0, kNomem, {}},
      {"tkrtc_public_key", [&] { return long(tkrtc_public_key(priv.data(), pub.data())); }, 0, kNomem, {}},
      {"tkrtc_set_host_identity", [&] { return long(tkrtc_set_host_identity(s, priv.data())); }, 0, kNomem, {}},
      {"tkrtc_set_viewer_identity",
       [&] { return long(tkrtc_set_viewer_identity(s, priv.data(), pub.data())); }, 0, kNomem, {}},
      {"tkrtc_set_enrollment", [&] { return long(tkrtc_set_enrollment(s, input.data(), 1)); }, 0, kNomem, {}},
      {"tkrtc_clear_enrollment", [&] { return long(tkrtc_clear_enrollment(s)); }, 0, kNomem, {}},
      {"tkrtc_set_enrolled", [&] { return long(tkrtc_set_enrolled(s, keys, 3)); }, 0, kNomem, {}},
      {"tkrtc_resolve_enrollment", [&] { return long(tkrtc_resolve_enrollment(s, 1)); }, 0, kNomem,
       [&] {
         // A pending request for a key not yet enrolled: accepting it has to grow the list.
         tkrtc_set_enrolled(s, nullptr, 0);
         std::lock_guard<std::mutex> lock(s->decision.mutex);
         s->decision.pending = true;
         s->decision.key.fill(0x44);
       }},
      {"tkrtc_set_enrollment_code", [&] { return long(tkrtc_set_enrollment_code(s, input.data())); }, 0, kNomem, {}},
      {"tkrtc_is_enrolling", [&] { return long(tkrtc_is_enrolling(s)); }, 1, {1}, {}},
      {"tkrtc_sas_code", [&] { return long(tkrtc_sas_code(input.data(), text)); }, 0, kNomem, {}},
      {"tkrtc_create_offer", [&] { return long(tkrtc_create_offer(s)); }, 0, kNomem, {}},
      {"tkrtc_add_remote_candidate (buffered)",
       [&] { return long(tkrtc_add_remote_candidate(s, "candidate:1 1 udp 1 10.0.0.1 5000 typ host", "video")); }, 0,
       // A candidate lost to an allocation failure is dropped like one the stack refuses.
       {0}, {}},
      {"tkrtc_set_remote_description",
       [&] { return long(tkrtc_set_remote_description(s, TKRTC_SDP_ANSWER, "v=0\r\nm=video 9 UDP 96\r\n")); }, 0,
       kNomem, {}},
      {"tkrtc_add_remote_candidate (applied)",
       [&] { return long(tkrtc_add_remote_candidate(s, "candidate:2 1 udp 1 10.0.0.2 5000 typ host", "video")); }, 0,
       {0}, {}},
      {"tkrtc_ice_server_uri",
       [&] { return long(tkrtc_ice_server_uri("turn:relay.example:3478", long_text.c_str(), "pw", text, sizeof text)); },
       0, kNomem, {}},
      {"tkrtc_send_video_raw", [&] { return long(tkrtc_send_video_raw(s, frame, sizeof frame, 0)); },
       TKRTC_ERR_UNSUPPORTED, kNomem, {}},
      {"tkrtc_send_video_frame", [&] { return long(tkrtc_send_video_frame(s, frame, sizeof frame, 1000, true)); }, 0,
       kNomem, {}},
      {"tkrtc_send_audio_frame", [&] { return long(tkrtc_send_audio_frame(s, frame, sizeof frame, 1000)); }, 0,
       kNomem, {}},
      {"tkrtc_send_audio_pcm", [&] { return long(tkrtc_send_audio_pcm(s, stereo.data(), 4410, 44100, 2, 2000)); }, 0,
       kNomem, {}},
      {"tkrtc_send_mic_pcm", [&] { return long(tkrtc_send_mic_pcm(s, mono.data(), 4410, 44100, 1)); }, 0, kNomem, {}},
      {"tkrtc_send_data", [&] { return long(tkrtc_send_data(s, frame, sizeof frame)); }, 0, kNomem, {}},
      {"tkrtc_request_keyframe", [&] { return long(tkrtc_request_keyframe(s)); }, 0, kNomem, {}},
      {"tkrtc_set_video_bitrate", [&] { return long(tkrtc_set_video_bitrate(s, 1000)); }, 0, kNomem, {}},
      {"tkrtc_video_frame_was_held", [&] { return long(tkrtc_video_frame_was_held(s)); }, 0, {0}, {}},
      {"tkrtc_pake_new_code", [&] { return long(tkrtc_pake_new_code(text)); }, 0, kNomem, {}},
      {"tkrtc_pake_start", [&] { return handle(tkrtc_pake_start(0, "123456", binding, share_a)); }, 0, kNomem, {}},
      {"tkrtc_pake_finish", [&] { return long(tkrtc_pake_finish(a, share_b, confirm_a)); }, 0,
       // A failed finish ends the exchange, as any failure of it does.
       {TKRTC_ERR_NOMEM, TKRTC_ERR_CRYPTO}, started},
      {"tkrtc_pake_verify", [&] { return long(tkrtc_pake_verify(a, confirm_b)); }, 0, kNomem, finished},
      {"tkrtc_pake_free", [&] { tkrtc_pake_free(a); a = nullptr; return 0L; }, 0, {0}, started},
  };
  // clang-format on
  std::map<std::string, long> points;
  for (const Call &c : calls) {
    SCOPED_TRACE(c.name);
    points[c.name] = sweep(c);
  }
  free_pakes();

  // The PCM calls allocate (the resampled samples): their failure is the one that used to
  // escape as an exception.
  EXPECT_GT(points["tkrtc_send_audio_pcm"], 0);
  EXPECT_GT(points["tkrtc_send_mic_pcm"], 0);
}

// Starting the signaling allocates (the transport, its wire, its thread): a start that an
// allocation failure cuts short leaves no transport behind, so the next one runs; stop never
// fails. The viewer dials loopback inside the test's namespace.
TEST_F(Boundary, SignalingStartAndStopAnswerAnAllocationFailure) {
  ASSERT_EQ(tkrtc_set_viewer_identity(s, priv.data(), pub.data()), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_signaling_endpoint(s, "127.0.0.1", 47600), TKRTC_OK);
  const auto has_transport = [&] {
    std::lock_guard<std::mutex> lock(s->transport_mutex);
    return s->transport != nullptr;
  };
  const Call start{"tkrtc_start",
                   [&] {
                     const int r = tkrtc_start(s);
                     EXPECT_EQ(has_transport(), r == TKRTC_OK);
                     return long(r);
                   },
                   0,
                   {TKRTC_ERR_NOMEM, TKRTC_ERR_TRANSPORT},
                   [&] { tkrtc_stop(s); }};
  EXPECT_GT(sweep(start), 0);
  const Call stop{"tkrtc_stop", [&] { return long(tkrtc_stop(s)); }, 0, {0}, [&] { tkrtc_start(s); }};
  sweep(stop);
  EXPECT_FALSE(has_transport());
}

TEST_F(Boundary, CreationAndDestructionAnswerAnAllocationFailure) {
  // ICE servers are copied at creation; a TURN URI with credentials among them.
  const char *servers[] = {"stun:stun.example:3478", "turn:user:secret-password@relay.example:3478"};
  config.ice_servers = servers;
  config.ice_server_count = 2;
  config.lan_only = 0;
  tkrtc_session *made = nullptr;
  const Call create_call{"tkrtc_session_create_sized",
                         [&] {
                           made = nullptr;
                           const int r = tkrtc_session_create_sized(&config, sizeof config, &cb, sizeof cb, &made);
                           // A failed creation hands out nothing; a successful one is destroyed at once.
                           if (r != TKRTC_OK) {
                             EXPECT_EQ(made, nullptr);
                           }
                           tkrtc_session_destroy(made);
                           return long(r);
                         },
                         0,
                         {TKRTC_ERR_NOMEM, TKRTC_ERR_TRANSPORT},
                         {}};
  EXPECT_GT(sweep(create_call), 0);

  tkrtc_session *doomed = nullptr;
  const Call destroy_call{
      "tkrtc_session_destroy",
      [&] {
        tkrtc_session_destroy(doomed);
        doomed = nullptr;
        return 0L;
      },
      0,
      {0},
      [&] { ASSERT_EQ(tkrtc_session_create_sized(&config, sizeof config, &cb, sizeof cb, &doomed), 0); }};
  sweep(destroy_call);
}

}  // namespace

namespace {

// ICE server URIs can carry TURN passwords. Whatever the session copied them into, no block it
// frees still holds one: a long URI (on the heap) and a short one (kept inside the string).
TEST(FreedMemory, IceServerPasswordsAreWipedBeforeTheyAreFreed) {
  fake_rtc::reset();
  static const char kPassword[] = "Pw7Qz";
  const char *servers[] = {"turn:user:Pw7Qz-and-a-long-tail@relay.example:3478?transport=udp", "turn:u:Pw7Qz@h"};
  tkrtc_config config{};
  tkrtc_config_default_sized(&config, sizeof config);
  config.ice_servers = servers;
  config.ice_server_count = 2;
  config.lan_only = 0;
  tkrtc_callbacks cb{};

  freed_memory::watch_for(kPassword, sizeof kPassword - 1);
  tkrtc_session *s = nullptr;
  ASSERT_EQ(tkrtc_session_create_sized(&config, sizeof config, &cb, sizeof cb, &s), TKRTC_OK);
  ASSERT_EQ(s->ice_servers.size(), 2u);
  tkrtc_session_destroy(s);
  const int holding = freed_memory::blocks_holding_text();
  freed_memory::watch_for(nullptr, 0);
  EXPECT_EQ(holding, 0);
}

}  // namespace
