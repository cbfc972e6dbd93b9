// Request execution against the recording stand-in library: which library calls each request
// makes, with which arguments and in which order, every status of the starts and the cleanup
// on each failure path, the session requests, the code-comparison steps, and the same road
// through a real connection (replies with their payloads, requests without a reply, the end of
// a connection while its session streams).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "events.h"
#include "in_process.h"
#include "requests.h"
#include "standin_library.h"
#include "wire.h"

namespace {

using namespace WebRTCHelper;
using namespace WebRTCHelperWire;
using helper_in_process::kWait;
using standin::library;
using tkrtc_platform::Type;
using tkrtc_platform::Value;
namespace rq = helper_requests;
using namespace std::chrono_literals;

// Tests give each key its own fill byte, so a key passed in the wrong place is noticed.
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Enrolled keys travel as one block of 32-byte keys laid end to end; two keys make 64 bytes.
Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Compares field by field, so a failure names the field that differs. The ice_servers pointer is
// left out because addresses say nothing about content; tests that care check it, or the recorded
// strings, themselves.
void expectConfig(const tkrtc_config& actual, const tkrtc_config& expected) {
#define TKRTC_EXPECT_FIELD(f) EXPECT_EQ(actual.f, expected.f) << #f
  TKRTC_EXPECT_FIELD(role);
  TKRTC_EXPECT_FIELD(signaling);
  TKRTC_EXPECT_FIELD(video_codec);
  TKRTC_EXPECT_FIELD(reserved0);
  TKRTC_EXPECT_FIELD(reserved1);
  TKRTC_EXPECT_FIELD(video_fps);
  TKRTC_EXPECT_FIELD(video_bitrate_kbps);
  TKRTC_EXPECT_FIELD(reserved2);
  TKRTC_EXPECT_FIELD(reserved3);
  TKRTC_EXPECT_FIELD(video_payload_type);
  TKRTC_EXPECT_FIELD(audio_enabled);
  TKRTC_EXPECT_FIELD(audio_sample_rate);
  TKRTC_EXPECT_FIELD(audio_channels);
  TKRTC_EXPECT_FIELD(audio_bitrate_kbps);
  TKRTC_EXPECT_FIELD(audio_payload_type);
  TKRTC_EXPECT_FIELD(ice_server_count);
  TKRTC_EXPECT_FIELD(lan_only);
  TKRTC_EXPECT_FIELD(mic_enabled);
  TKRTC_EXPECT_FIELD(mic_channels);
  TKRTC_EXPECT_FIELD(mic_bitrate_kbps);
  TKRTC_EXPECT_FIELD(mic_payload_type);
  TKRTC_EXPECT_FIELD(data_channel);
#undef TKRTC_EXPECT_FIELD
}

// The configuration every start begins with, for a request of kbps, fps, h265 and audio.
tkrtc_config expectedBase(uint32_t kbps, uint32_t fps, bool h265, bool audio) {
  // Starts from zero, so every field not set below is expected to be 0, among them lan_only,
  // signaling and ice_server_count. Tests for a listen or a relayed start change only the fields
  // in which those differ.
  tkrtc_config c;
  std::memset(&c, 0, sizeof c);
  c.role = 1;
  c.video_codec = h265 ? 2 : 1;
  c.video_fps = static_cast<int32_t>(fps);
  c.video_bitrate_kbps = static_cast<int32_t>(kbps);
  c.audio_enabled = audio ? 1 : 0;
  c.audio_sample_rate = 48000;
  c.audio_channels = 2;
  c.audio_bitrate_kbps = 64;  // the library's default
  c.mic_enabled = 1;
  c.mic_channels = 1;
  c.mic_bitrate_kbps = 32;  // the library's default
  c.data_channel = 1;
  return c;
}

// Runs requests without a connection, straight on the state that a connection would hold. The
// state lasts through a test, so a later request sees the session or exchange that an earlier one
// left.
class Execution : public ::testing::Test {
 protected:
  void SetUp() override {
    library().reset();
    // A sink without a connection. The tests of this fixture need only its address, which must
    // turn up as the user data of the callbacks.
    state_.sink = std::make_shared<EventSink>(nullptr);
  }
  // Releases what the test left in state_ before counting. Anything still alive after that is a
  // session or exchange that the code under test lost track of.
  void TearDown() override {
    if (state_.session != nullptr) tkrtc_session_destroy(state_.session);
    if (state_.pake != nullptr) tkrtc_pake_free(state_.pake);
    EXPECT_EQ(library().liveSessions(), 0u);
    EXPECT_EQ(library().livePakes(), 0u);
    library().reset();
  }
  // Decodes and executes one request as the service does; the payload goes to payload_.
  int32_t run(const Value& message) {
    // performPake is asked first and returns nothing for a request that is not a code-comparison
    // step; only then does performRequest get it.
    const HelperRequest request = decodeRequest(message);
    if (std::optional<PakeResult> pake = performPake(request, state_)) {
      payload_ = pake->payload;
      return pake->status;
    }
    // Clears the payload of an earlier step, so a test cannot take it for the result of this
    // request.
    payload_.reset();
    return performRequest(request, state_);
  }
  // Starts from default results each time, so a call replaces all earlier settings instead of
  // adding to them.
  void setResults(const std::function<void(standin::Results&)>& change) {
    standin::Results r;
    change(r);
    library().setResults(r);
  }

  // The session and exchange pointers that one request leaves for the next.
  HelperConnection::State state_;
  // Payload of the last request, empty when it produced none.
  std::optional<std::vector<uint8_t>> payload_;
};

TEST_F(Execution, MakeLibraryConfigSetsTheHelperFieldsOverTheLibraryDefaults) {
  // The values run from 1 kbps at 1 fps to 200000 kbps at 240 fps and must arrive unchanged, so
  // this step neither clamps nor rounds them.
  for (const HelperSessionConfig& request :
       {HelperSessionConfig{false, true, 2000, 30}, HelperSessionConfig{true, false, 200000, 240},
        HelperSessionConfig{true, true, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << request.h265 << request.includeAudio << request.bitrateKbps << request.fps);
    // Forgets the calls of the previous round, so the count of one below covers only this
    // conversion.
    library().reset();
    const tkrtc_config config = makeLibraryConfig(request);
    expectConfig(config, expectedBase(request.bitrateKbps, request.fps, request.h265, request.includeAudio));
    EXPECT_EQ(config.ice_servers, nullptr);
    ASSERT_EQ(library().calls().size(), 1u);
    EXPECT_EQ(library().calls()[0].name, "config_default_sized");
    EXPECT_EQ(library().calls()[0].number, 104);
  }
}

// Follows a direct start from the request to the library. The identity, the enrolled keys and the
// endpoint all have to be set before start, and the exact call list fixes that order.
TEST_F(Execution, ListenCreatesAHostOnTheLanAndStartsIt) {
  const Bytes key1 = filled(32, 0x11), key2 = filled(32, 0x22), hostKey = filled(32, 0x77);
  ASSERT_EQ(run(rq::listen(2000, concat({key1, key2}), "10.1.2.3", 7000, hostKey)), 0);
  ASSERT_NE(state_.session, nullptr);
  EXPECT_EQ(library().callNames(),
            (std::vector<std::string>{"config_default_sized", "session_create_sized", "set_host_identity",
                                      "set_enrolled", "set_signaling_endpoint", "start"}));
  const std::vector<standin::Call> calls = library().calls();
  EXPECT_EQ(calls[1].number, 104);  // both records passed whole
  EXPECT_EQ(calls[1].extra, 104);
  EXPECT_EQ(calls[2].bytes, hostKey);
  EXPECT_EQ(calls[3].bytes, concat({key1, key2}));
  // The library is told the number of keys, not of bytes: 64 bytes are 2 keys.
  EXPECT_EQ(calls[3].number, 2);
  EXPECT_EQ(calls[4].text, "10.1.2.3");
  EXPECT_EQ(calls[4].number, 7000);
  // The first two calls are made before a session exists, so the handle is compared from the third
  // on.
  for (size_t i = 2; i < calls.size(); ++i) EXPECT_EQ(calls[i].handle, state_.session) << calls[i].name;

  const standin::Session made = library().sessions().at(0);
  tkrtc_config expected = expectedBase(2000, 30, false, true);
  // Besides the requested values, this is the only field in which a listen differs from the common
  // base.
  expected.lan_only = 1;
  expectConfig(made.config, expected);
  // The callbacks expected to be null matter as much as the others: a listen must not set
  // send_signal, which only a relayed session uses.
  const tkrtc_callbacks& cb = made.callbacks;
  EXPECT_EQ(cb.user_data, state_.sink.get());
  EXPECT_EQ(cb.on_state, &stateCallback);
  EXPECT_EQ(cb.on_error, &errorCallback);
  EXPECT_EQ(cb.on_video_frame, nullptr);
  EXPECT_EQ(cb.on_audio_frame, nullptr);
  EXPECT_EQ(cb.on_keyframe_request, &keyframeRequestCallback);
  EXPECT_EQ(cb.on_local_description, nullptr);
  EXPECT_EQ(cb.on_local_candidate, nullptr);
  EXPECT_EQ(cb.on_mic_frame, &micFrameCallback);
  EXPECT_EQ(cb.on_data, &dataCallback);
  EXPECT_EQ(cb.on_enroll, &enrollCallback);
  EXPECT_EQ(cb.send_signal, nullptr);
  EXPECT_EQ(cb.on_sas, &sasCallback);
}

TEST_F(Execution, ListenWithNoEnrolledKeysPassesANullList) {
  ASSERT_EQ(run(rq::listen(2000, {})), 0);
  // Index 3 follows the defaults, the creation and the host identity. The call is made even
  // without keys, with a null pointer and a count of 0 instead of a pointer to an empty block.
  const standin::Call enrolled = library().calls().at(3);
  ASSERT_EQ(enrolled.name, "set_enrolled");
  EXPECT_TRUE(enrolled.nullPointer);
  EXPECT_EQ(enrolled.number, 0);
}

// The peer's key goes in as the whole enrolled list, a single key, which is what keeps other peers
// out. The ICE servers must reach the library both as strings and as a count.
TEST_F(Execution, ConnectExternalCreatesARelayedHostThatAdmitsOnlyThePeer) {
  const Bytes peer = filled(32, 0x33), hostKey = filled(32, 0x44);
  ASSERT_EQ(run(rq::connectExternal(3000, peer, {"stun:stun.example.org", "turn:user@t.example.org:3478"}, hostKey)),
            0);
  ASSERT_NE(state_.session, nullptr);
  // No signaling endpoint for a relayed session.
  EXPECT_EQ(library().callNames(), (std::vector<std::string>{"config_default_sized", "session_create_sized",
                                                             "set_host_identity", "set_enrolled", "start"}));
  const std::vector<standin::Call> calls = library().calls();
  EXPECT_EQ(calls[2].bytes, hostKey);
  EXPECT_EQ(calls[3].bytes, peer);
  EXPECT_EQ(calls[3].number, 1);

  const standin::Session made = library().sessions().at(0);
  // lan_only keeps the 0 of the base here, unlike in a listen.
  tkrtc_config expected = expectedBase(3000, 30, false, true);
  expected.signaling = 2;
  expected.ice_server_count = 2;
  expectConfig(made.config, expected);
  EXPECT_EQ(made.iceServers, (std::vector<std::string>{"stun:stun.example.org", "turn:user@t.example.org:3478"}));
  EXPECT_EQ(made.callbacks.send_signal, &signalCallback);
  EXPECT_EQ(made.callbacks.on_mic_frame, &micFrameCallback);
  EXPECT_EQ(made.callbacks.on_sas, &sasCallback);
  EXPECT_EQ(made.callbacks.user_data, state_.sink.get());

  // Without servers the count is 0.
  ASSERT_EQ(run(rq::op(11)), 0);
  ASSERT_EQ(run(rq::connectExternal(3000, peer)), 0);
  EXPECT_EQ(library().sessions().at(1).config.ice_server_count, 0u);
  EXPECT_TRUE(library().sessions().at(1).iceServers.empty());
}

// Makes each step fail in turn. The status names the step and hides the library's own code: a -5
// from the creation becomes 1, a -5 from start becomes 3.
TEST_F(Execution, EveryFailedStepOfAStartHasItsStatusAndLeavesNoSession) {
  struct Case {
    const char* name;
    bool relayed;
    std::function<void(standin::Results&)> fail;
    int32_t status;
    std::vector<std::string> calls;  // after config_default_sized
  };
  // A failed creation has nothing to destroy, so its list ends there; every later failure must end
  // with session_destroy. A creation that yields no session counts as failed as well, with status
  // 1.
  const std::vector<Case> cases = {
      {"listen: create fails", false, [](standin::Results& r) { r.create = -5; }, 1, {"session_create_sized"}},
      {"listen: create gives no session",
       false,
       [](standin::Results& r) { r.createGivesNoSession = true; },
       1,
       {"session_create_sized"}},
      {"listen: host key refused",
       false,
       [](standin::Results& r) { r.hostIdentity = -1; },
       2,
       {"session_create_sized", "set_host_identity", "session_destroy"}},
      {"listen: enrolled keys refused",
       false,
       [](standin::Results& r) { r.enrolled = -3; },
       2,
       {"session_create_sized", "set_host_identity", "set_enrolled", "session_destroy"}},
      {"listen: endpoint refused",
       false,
       [](standin::Results& r) { r.endpoint = -1; },
       3,
       {"session_create_sized", "set_host_identity", "set_enrolled", "set_signaling_endpoint", "session_destroy"}},
      {"listen: start refused",
       false,
       [](standin::Results& r) { r.start = -5; },
       3,
       {"session_create_sized", "set_host_identity", "set_enrolled", "set_signaling_endpoint", "start",
        "session_destroy"}},
      {"connectExternal: create fails", true, [](standin::Results& r) { r.create = -3; }, 1, {"session_create_sized"}},
      {"connectExternal: create gives no session",
       true,
       [](standin::Results& r) { r.createGivesNoSession = true; },
       1,
       {"session_create_sized"}},
      {"connectExternal: host key refused",
       true,
       [](standin::Results& r) { r.hostIdentity = -1; },
       2,
       {"session_create_sized", "set_host_identity", "session_destroy"}},
      {"connectExternal: peer key refused",
       true,
       [](standin::Results& r) { r.enrolled = -1; },
       2,
       {"session_create_sized", "set_host_identity", "set_enrolled", "session_destroy"}},
      {"connectExternal: start refused",
       true,
       [](standin::Results& r) { r.start = -1; },
       3,
       {"session_create_sized", "set_host_identity", "set_enrolled", "start", "session_destroy"}},
  };
  // ICE servers on every relayed case: their copies must be freed on each path (the leak
  // checker of the sanitizer build watches this).
  const Value listen = rq::listen(2000, filled(64, 9));
  const Value relayed = rq::connectExternal(2000, filled(32, 3), {"stun:a.example", "turns:b.example:5349"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    library().reset();
    setResults(c.fail);
    EXPECT_EQ(run(c.relayed ? relayed : listen), c.status);
    EXPECT_EQ(state_.session, nullptr);
    EXPECT_EQ(library().liveSessions(), 0u);
    // Each start asks for the default configuration first, so the table leaves that call out and
    // it is put in front here.
    std::vector<std::string> expected = {"config_default_sized"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(library().callNames(), expected);
    // Nothing is left behind: a corrected request starts at once.
    library().setResults({});
    // A session pointer left over from the failed attempt would turn this into status 4.
    EXPECT_EQ(run(c.relayed ? relayed : listen), 0);
    EXPECT_NE(state_.session, nullptr);
    // Without this shutdown the next case would be refused with 4 before it reached the step that
    // should fail.
    EXPECT_EQ(run(rq::op(11)), 0);
  }
}

// The refusal has to come before any library call. A second session created and then dropped would
// show in the call list even if the first pointer survived.
TEST_F(Execution, ASecondStartIsRefusedAndTheFirstSessionKeepsRunning) {
  ASSERT_EQ(run(rq::listen(2000, {})), 0);
  tkrtc_session* first = state_.session;
  library().reset();
  EXPECT_EQ(run(rq::listen(2000, {}, "127.0.0.1", 9001)), 4);
  EXPECT_EQ(run(rq::connectExternal(2000, filled(32, 3))), 4);
  EXPECT_TRUE(library().calls().empty());
  EXPECT_EQ(state_.session, first);
}

// Session and exchange live independently on one connection: ending the session must leave a code
// comparison in progress untouched. A shutdown without a session succeeds, so it can be repeated.
TEST_F(Execution, ShutdownDestroysOnlyTheSession) {
  EXPECT_EQ(run(rq::op(11)), 0);  // without a session
  EXPECT_TRUE(library().calls().empty());
  ASSERT_EQ(run(rq::pakeStart(0, "123456", filled(32, 5))), 0);
  tkrtc_pake* exchange = state_.pake;
  ASSERT_EQ(run(rq::listen(2000, {})), 0);
  tkrtc_session* session = state_.session;
  // Clears the recorded calls but not the live objects; the exchange is still counted below.
  library().reset();
  EXPECT_EQ(run(rq::op(11)), 0);
  EXPECT_EQ(state_.session, nullptr);
  ASSERT_EQ(library().calls().size(), 1u);
  EXPECT_EQ(library().calls()[0].name, "session_destroy");
  EXPECT_EQ(library().calls()[0].handle, session);
  EXPECT_EQ(state_.pake, exchange);
  EXPECT_EQ(library().livePakes(), 1u);
  EXPECT_EQ(run(rq::op(11)), 0);
}

// Runs every session request through the same loop: one library call, the right arguments, and the
// library's result handed back unchanged.
TEST_F(Execution, SessionRequestsMakeOneLibraryCallAndPassItsResultThrough) {
  struct Case {
    const char* name;
    Value request;
    std::string call;
    // Sets the result of just the function under test, so a request that returned some other
    // function's result would fail for the nonzero values.
    std::function<void(standin::Results&, int)> result;
    std::function<void(const standin::Call&)> check;
  };
  const Bytes secret = filled(32, 0x5E);
  // Six samples are three stereo frames. They include both ends of the int16 range, so a
  // conversion that clips or loses the sign is noticed.
  const std::vector<int16_t> pcm = {1, -1, 300, -300, 32767, -32768};
  const Bytes frame = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  const std::vector<Case> cases = {
      {"feedSignal", rq::withBytes(3, filled(8192, 0xAA)), "feed_signal",
       [](standin::Results& r, int v) { r.feedSignal = v; },
       [](const standin::Call& c) { EXPECT_EQ(c.bytes, filled(8192, 0xAA)); }},
      {"setEnrollment", rq::setEnrollment(secret, -7), "set_enrollment",
       [](standin::Results& r, int v) { r.setEnrollment = v; },
       [&](const standin::Call& c) {
         EXPECT_EQ(c.bytes, secret);
         // The negative number must reach the library as it is, neither rejected nor made positive
         // here.
         EXPECT_EQ(c.number, -7);
       }},
      {"clearEnrollment", rq::op(5), "clear_enrollment", [](standin::Results& r, int v) { r.clearEnrollment = v; },
       [](const standin::Call&) {}},
      {"setEnrolled", rq::setEnrolled(concat({filled(32, 1), filled(32, 2), filled(32, 3)})), "set_enrolled",
       [](standin::Results& r, int v) { r.enrolled = v; },
       [](const standin::Call& c) {
         EXPECT_EQ(c.bytes, concat({filled(32, 1), filled(32, 2), filled(32, 3)}));
         EXPECT_EQ(c.number, 3);
       }},
      {"setEnrolled empty", rq::setEnrolled({}), "set_enrolled", [](standin::Results& r, int v) { r.enrolled = v; },
       [](const standin::Call& c) {
         EXPECT_TRUE(c.nullPointer);
         EXPECT_EQ(c.number, 0);
       }},
      {"resolveEnrollment allow", rq::resolveEnrollment(true), "resolve_enrollment",
       [](standin::Results& r, int v) { r.resolveEnrollment = v; },
       [](const standin::Call& c) { EXPECT_EQ(c.number, 1); }},
      {"resolveEnrollment deny", rq::resolveEnrollment(false), "resolve_enrollment",
       [](standin::Results& r, int v) { r.resolveEnrollment = v; },
       [](const standin::Call& c) { EXPECT_EQ(c.number, 0); }},
      {"video", rq::video(frame, 123456789, true), "send_video_frame", [](standin::Results& r, int v) { r.video = v; },
       [&](const standin::Call& c) {
         EXPECT_EQ(c.bytes, frame);
         EXPECT_EQ(c.timestamp, 123456789u);
         EXPECT_EQ(c.extra, 1);
       }},
      {"video delta", rq::video(frame, UINT64_MAX, false), "send_video_frame",
       [](standin::Results& r, int v) { r.video = v; },
       [](const standin::Call& c) {
         EXPECT_EQ(c.timestamp, UINT64_MAX);
         EXPECT_EQ(c.extra, 0);
       }},
      {"audio", rq::audio(pcm, 44100, 20000), "send_audio_pcm", [](standin::Results& r, int v) { r.audio = v; },
       [&](const standin::Call& c) {
         // The library counts frames, so 6 samples in 2 channels are passed as 3, while the bytes
         // compared below cover all 6 samples.
         EXPECT_EQ(c.number, 3);  // frames
         EXPECT_EQ(c.extra, 44100);
         EXPECT_EQ(c.channels, 2);
         EXPECT_EQ(c.timestamp, 20000u);
         ASSERT_EQ(c.bytes.size(), pcm.size() * 2);
         EXPECT_EQ(std::memcmp(c.bytes.data(), pcm.data(), c.bytes.size()), 0);
       }},
      {"data", rq::withBytes(10, filled(262144, 0x0D)), "send_data", [](standin::Results& r, int v) { r.data = v; },
       [](const standin::Call& c) { EXPECT_EQ(c.bytes, filled(262144, 0x0D)); }},
  };
  ASSERT_EQ(run(rq::listen(2000, {})), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value -2 is also the answer when there is no session, so the result alone proves little;
    // the call list shows that it came from the library. The 7 shows that positive results pass
    // through as well.
    for (int result : {0, -6, -2, 7}) {
      library().reset();
      setResults([&](standin::Results& r) { c.result(r, result); });
      EXPECT_EQ(run(c.request), result);
      ASSERT_EQ(library().callNames(), std::vector<std::string>{c.call});
      EXPECT_EQ(library().calls()[0].handle, state_.session);
      c.check(library().calls()[0]);
    }
  }
  // Empty signaling, video and data bytes are refused without a call.
  library().reset();
  // An empty key list is valid for setEnrolled, but these three requests need at least one byte
  // and get -1.
  for (const Value& empty : {rq::withBytes(3, {}), rq::video({}, 1, true), rq::withBytes(10, {})}) {
    EXPECT_EQ(run(empty), -1);
  }
  EXPECT_TRUE(library().calls().empty());

  // Without a session every one of them is -2, whatever its bytes, and nothing is called.
  ASSERT_EQ(run(rq::op(11)), 0);
  library().reset();
  for (const Case& c : cases) EXPECT_EQ(run(c.request), -2) << c.name;
  // The same empty requests gave -1 while a session existed. Now they give -2, so the session is
  // checked before the bytes.
  for (const Value& empty : {rq::withBytes(3, {}), rq::video({}, 1, true), rq::withBytes(10, {})}) {
    EXPECT_EQ(run(empty), -2);
  }
  EXPECT_TRUE(library().calls().empty());
}

// Takes one exchange through start, finish and verify, then through each failure. The exchange is
// kept between requests in state_.pake and goes away at a verify or at the next start, whatever
// their result.
TEST_F(Execution, CodeComparisonStepsKeepOneExchangePerConnection) {
  const Bytes binding = filled(32, 0xB1);
  // Only the three steps are handled here; anything else is left alone.
  EXPECT_FALSE(performPake(decodeRequest(rq::op(11)), state_));
  EXPECT_TRUE(library().calls().empty());

  // Finish and verify without an exchange.
  EXPECT_EQ(run(rq::withBytes(13, filled(65, 4))), -2);
  EXPECT_FALSE(payload_);
  EXPECT_EQ(run(rq::withBytes(14, filled(32, 4))), -2);
  EXPECT_TRUE(library().calls().empty());

  // Start: the role's number, the code with its NUL, the binding; the share comes back.
  ASSERT_EQ(run(rq::pakeStart(1, "012345", binding)), 0);
  ASSERT_TRUE(payload_);
  ASSERT_EQ(payload_->size(), 65u);
  EXPECT_EQ((*payload_)[0], 0x40);
  standin::Call start = library().calls().at(0);
  EXPECT_EQ(start.number, 1);
  EXPECT_EQ(start.bytes, (Bytes{'0', '1', '2', '3', '4', '5', 0}));
  EXPECT_EQ(start.text, std::string(binding.begin(), binding.end()));
  EXPECT_EQ(state_.pake, start.handle);

  // A new start frees the old exchange first.
  tkrtc_pake* old = state_.pake;
  library().reset();
  ASSERT_EQ(run(rq::pakeStart(0, "999999", binding)), 0);
  EXPECT_EQ(library().callNames(), (std::vector<std::string>{"pake_free", "pake_start"}));
  EXPECT_EQ(library().calls()[0].handle, old);
  EXPECT_EQ(library().calls()[1].number, 0);

  // Finish: the 32-byte confirmation comes back, and the exchange stays.
  ASSERT_EQ(run(rq::withBytes(13, filled(65, 0x04))), 0);
  ASSERT_TRUE(payload_);
  EXPECT_EQ(payload_->size(), 32u);
  EXPECT_NE(state_.pake, nullptr);

  // Verify frees the exchange whatever its result; a second verify has none.
  library().setResults([] {
    standin::Results r;
    // A value that the missing-exchange path, which gives -2, cannot produce.
    r.pakeVerify = -9;
    return r;
  }());
  EXPECT_EQ(run(rq::withBytes(14, filled(32, 1))), -9);
  EXPECT_FALSE(payload_);
  EXPECT_EQ(state_.pake, nullptr);
  EXPECT_EQ(library().livePakes(), 0u);
  EXPECT_EQ(run(rq::withBytes(14, filled(32, 1))), -2);

  // A failing finish passes its result on without a payload and keeps the exchange for
  // verify, which then reports the library's answer and frees it.
  library().setResults({});
  ASSERT_EQ(run(rq::pakeStart(0, "123456", binding)), 0);
  // Set only after the start above, which needs the default results to succeed.
  library().setResults([] {
    standin::Results r;
    r.pakeFinish = -1;
    r.pakeVerify = -2;
    return r;
  }());
  EXPECT_EQ(run(rq::withBytes(13, filled(65, 0x05))), -1);
  EXPECT_FALSE(payload_);
  EXPECT_NE(state_.pake, nullptr);
  // This -2 is the result set for pakeVerify, not the answer for a missing exchange: the check
  // just before shows that the exchange was still there.
  EXPECT_EQ(run(rq::withBytes(14, filled(32, 1))), -2);
  EXPECT_EQ(state_.pake, nullptr);

  // A start that fails leaves no exchange, the earlier one freed.
  library().setResults({});
  ASSERT_EQ(run(rq::pakeStart(0, "123456", binding)), 0);
  library().setResults([] {
    standin::Results r;
    r.pakeStartFails = true;
    return r;
  }());
  EXPECT_EQ(run(rq::pakeStart(1, "123456", binding)), -1);
  EXPECT_FALSE(payload_);
  EXPECT_EQ(state_.pake, nullptr);
  EXPECT_EQ(library().livePakes(), 0u);
  // The failed start has already freed the earlier exchange, so finishing does not fall back to
  // it.
  EXPECT_EQ(run(rq::withBytes(13, filled(65, 0x04))), -2);
}

// The same road through the service's connection handling and a real IPC connection.
class ExecutionService : public helper_in_process::ServiceFixture {
 protected:
  // The service itself is started by each test, which leaves room to install a library hook before
  // any request can arrive.
  void SetUp() override { library().reset(); }
  void TearDown() override {
    // The service is taken down first, so the counts below are read when its connections should
    // have given up everything they held.
    ServiceFixture::TearDown();
    EXPECT_EQ(library().liveSessions(), 0u);
    EXPECT_EQ(library().livePakes(), 0u);
    library().reset();
  }
};

// The rows form one sequence on a single connection and cannot be reordered: the finish needs the
// start before it, the second listen is refused because of the first, and the last row gets -2
// because of the shutdown.
TEST_F(ExecutionService, RepliesCarryTheStatusAndOnlyTheCodeComparisonPayloads) {
  start(false);
  auto client = connect();
  struct Case {
    const char* name;
    Value request;
    int64_t status;
    size_t payload;  // 0: no "b"
  };
  const std::vector<Case> cases = {
      {"pakeFinish without exchange", rq::withBytes(13, filled(65, 4)), -2, 0},
      {"pakeStart", rq::pakeStart(0, "123456", filled(32, 1)), 0, 65},
      {"pakeFinish", rq::withBytes(13, filled(65, 4)), 0, 32},
      {"pakeVerify", rq::withBytes(14, filled(32, 4)), 0, 0},
      {"listen", rq::listen(2000, {}), 0, 0},
      {"second listen", rq::listen(2000, {}), 4, 0},
      {"data", rq::withBytes(10, filled(5, 1)), 0, 0},
      {"empty data", rq::withBytes(10, {}), -1, 0},
      {"shutdown", rq::op(11), 0, 0},
      {"data without session", rq::withBytes(10, filled(5, 1)), -2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Value> reply = client->send_with_reply(c.request, kWait);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type(), Type::dictionary);
    EXPECT_EQ(reply->get_int64("r"), c.status);
    const std::vector<uint8_t>* b = reply->get_data("b");
    EXPECT_EQ(b == nullptr ? 0u : b->size(), c.payload);
    // Counts the keys: "r" alone, or "r" and "b". A reply without a payload must leave "b" out
    // altogether, which the size check above could not tell from an empty one.
    EXPECT_EQ(reply->count(), c.payload == 0 ? 1u : 2u);
  }
}

TEST_F(ExecutionService, ARequestSentWithoutAReplyIsStillExecuted) {
  start(false);
  auto client = connect();
  // The listen may still be running when the results change below. That makes no difference to it,
  // because they differ from the defaults only in clearEnrollment.
  ASSERT_TRUE(client->send(rq::listen(2000, {})));
  // The session exists: a session request reaches the library and gets its result.
  library().setResults([] {
    standin::Results r;
    r.clearEnrollment = 17;
    return r;
  }());
  // The 17 can come only from the library. If the listen had been skipped, or handled after this
  // request, the answer would be -2.
  EXPECT_EQ(client->send_with_reply(rq::op(5), kWait)->get_int64("r"), 17);
  EXPECT_EQ(library().liveSessions(), 1u);
  // Nobody asked for a reply to the listen, so none may turn up as a stray message either.
  EXPECT_FALSE(client->next_event(50ms));
}

// The application sends neither a shutdown nor a verify; closing the connection alone has to
// release both objects.
TEST_F(ExecutionService, TheEndOfTheConnectionReleasesTheSessionAndTheExchange) {
  start(false);
  process_.at(30);
  auto client = connect();
  ASSERT_EQ(client->send_with_reply(rq::pakeStart(1, "123456", filled(32, 1)), kWait)->get_int64("r"), 0);
  ASSERT_EQ(client->send_with_reply(rq::connectExternal(2000, filled(32, 2)), kWait)->get_int64("r"), 0);
  EXPECT_EQ(library().liveSessions(), 1u);
  EXPECT_EQ(library().livePakes(), 1u);
  client->close();
  // The service notices the closing on its own time, so the counts are read only after its last
  // connection has gone.
  helper_in_process::waitLive(0);
  EXPECT_EQ(library().liveSessions(), 0u);
  EXPECT_EQ(library().livePakes(), 0u);
  EXPECT_EQ(process_.exits.load(), 1);
}

// A session whose library keeps calling back from a thread of its own, as a streaming
// session does, while the application goes away: the session is destroyed while its sink is
// still alive, no callback runs after that, and the sink goes only afterwards.
TEST_F(ExecutionService, AnApplicationThatLeavesWhileItsSessionStreams) {
  // Shared by the hook, the streaming thread and the test, each holding the shared pointer. The
  // members that the thread touches while others may use them are atomic.
  struct Streamer {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterDestroy{0};
    std::atomic<bool> destroyed{false};
    // Weak, so that watching the sink does not keep it alive and spoil the check for its release.
    std::weak_ptr<EventSink> sink;
    bool sinkAliveAtDestroy = false;
    std::thread thread;
  };
  auto streamer = std::make_shared<Streamer>();
  // The hook stands in for a streaming library: the session's start launches the thread, and its
  // destruction stops the thread.
  library().setHook([streamer](const std::string& call, tkrtc_session* session) {
    if (call == "start") {
      const tkrtc_callbacks cb = standin::callbacksOf(session);
      // Recovers shared ownership from the raw user data. This works only because the helper holds
      // the sink in a shared pointer.
      streamer->sink = static_cast<EventSink*>(cb.user_data)->shared_from_this();
      streamer->thread = std::thread([streamer, cb, session] {
        const uint8_t message[3] = {1, 2, 3};
        while (!streamer->stop) {
          if (streamer->destroyed) streamer->callsAfterDestroy++;
          cb.on_data(session, message, sizeof message, cb.user_data);
          cb.on_state(session, 2, cb.user_data);
          streamer->calls++;
          std::this_thread::sleep_for(1ms);
        }
      });
    } else if (call == "session_destroy") {
      // Looked at before the thread is stopped, since until the join below it may still be inside
      // a callback that uses the sink.
      streamer->sinkAliveAtDestroy = !streamer->sink.expired();
      streamer->stop = true;
      // The destruction returns only once the last callback has finished. If the helper held a
      // lock here that a callback also needs, neither side could go on and the test would hang.
      if (streamer->thread.joinable()) streamer->thread.join();
      streamer->destroyed = true;
    }
  });
  start(false);
  process_.at(30);
  auto client = connect();
  ASSERT_EQ(client->send_with_reply(rq::listen(2000, {}), kWait)->get_int64("r"), 0);
  // Events flow to the application.
  for (int i = 0; i < 10; ++i) {
    // Each round of the thread sends two messages, one for the data and one for the state, so ten
    // messages cover about five rounds.
    std::optional<Value> ev = client->next_event(kWait);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->type(), Type::dictionary);
  }
  // The thread is still running at this point, so some callbacks go on to send into a connection
  // whose far end is gone and must cope with that.
  client->close();
  helper_in_process::waitLive(0);
  EXPECT_TRUE(streamer->destroyed);
  EXPECT_TRUE(streamer->sinkAliveAtDestroy);
  EXPECT_EQ(streamer->callsAfterDestroy.load(), 0);
  // The handler, and with it the sink, is released after the error event.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!streamer->sink.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The release may come a little later than the end of the connection, hence the polling above. A
  // sink that never expires means that something still holds a reference to it.
  EXPECT_TRUE(streamer->sink.expired());
  EXPECT_EQ(process_.exits.load(), 1);
}

}  // namespace
