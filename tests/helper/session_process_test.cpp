// The application's road through the real helper process and the real library: a signed test
// application (test_app.cpp, relay mode) drives the helper while this process plays the other
// end with the library's exported functions. Runs inside a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include "test_run.h"

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>

#include "../media_paths/netns_util.h"
#include "../media_paths/session_pair.h"
#include "../signaling/engine.h"
#include "helper_process.h"
#include "requests.h"
#include "tavik_webrtc.h"

namespace {

using namespace helper_process;
using engine::End;
using engine::EndOptions;
using engine::Identity;
using tkrtc_platform::Type;
using tkrtc_platform::Value;
namespace rq = helper_requests;
using Bytes = std::vector<uint8_t>;

constexpr const char* kTeam = "TEAMA1";
// The suite runs in a network namespace of its own (see main), so fixed ports are free.
constexpr uint16_t kPort = 47400;
bool g_netns = false;

Bytes keyBytes(const engine::Key32& k) { return Bytes(k.begin(), k.end()); }
Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool isEvent(const Value& e, int64_t ev) { return e.get_int64("ev") == ev; }
bool isState(const Value& e, int64_t st) { return isEvent(e, 1) && e.get_int64("st") == st; }
bool isReport(const Value& e, const char* what) {
  const std::string* app = e.get_string("app");
  return app != nullptr && *app == what;
}
Bytes dataOf(const Value& e, std::string_view key) {
  const std::vector<uint8_t>* b = e.get_data(key);
  return b == nullptr ? Bytes{} : *b;
}

// The RTP clock is 90 kHz: a presentation time comes back rounded down to it.
uint64_t videoTime(uint64_t pts) { return (pts * 90000 / 1000000) * 1000000 / 90000; }

// Repeats a request until its status is 0 (media is refused with -6 until the tracks open, a
// moment after the state says connected); the last status.
int64_t untilDone(RelayApp& app, const Value& request, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int64_t status = app.status(request);
  while (status != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    status = app.status(request);
  }
  return status;
}

// A viewer session in this process that dials the helper's host over the LAN.
std::unique_ptr<End> lanViewer(const Identity& viewer, const Identity& host,
                               const uint8_t* enrollmentSecret = nullptr) {
  auto end = std::make_unique<End>(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, true});
  EXPECT_TRUE(end->ok);
  EXPECT_EQ(tkrtc_set_viewer_identity(end->s, viewer.priv.data(), host.pub.data()), TKRTC_OK);
  if (enrollmentSecret != nullptr) {
    EXPECT_EQ(tkrtc_set_enrollment_code(end->s, enrollmentSecret), TKRTC_OK);
  }
  EXPECT_EQ(tkrtc_set_signaling_endpoint(end->s, "127.0.0.1", kPort), TKRTC_OK);
  EXPECT_EQ(tkrtc_start(end->s), TKRTC_OK);
  return end;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class HelperSessions : public HelperProcess {
 protected:
  // The helper, started once per test, and a new application connection to it.
  std::unique_ptr<RelayApp> connectApp(const std::string& name = "app") {
    if (helper_.pid <= 0) start_helper(kTeam);
    return std::make_unique<RelayApp>(prepared(RELAY_APP_PROGRAM, name, Signing::team, kTeam), runtime_,
                                      output_of(name));
  }

  // Fails the test with the helper's log when it is no longer running.
  void expectHelperAlive() { EXPECT_TRUE(helper_running()) << read_file(helper_log()); }
};

Bytes bytesOf(const std::optional<Value>& reply) {
  if (!reply) return {};
  const std::vector<uint8_t>* b = reply->get_data("b");
  return b == nullptr ? Bytes{} : *b;
}

TEST_F(HelperSessions, CodeComparisonAgainstTheLibraryOnTheOtherEnd) {
  auto app = connectApp();
  const Bytes binding(32, 0x3C), otherBinding(32, 0x3D);
  struct Case {
    const char* name;
    int helperRole;  // 0 shows the code, 1 types it
    std::string helperCode;
    std::string otherCode;
    const Bytes* otherBinding;
    int expected;  // verify on both ends
  };
  const std::vector<Case> cases = {
      {"same code, the helper shows it", 0, "123456", "123456", &binding, 0},
      {"same code, the helper types it", 1, "000042", "000042", &binding, 0},
      {"different code", 0, "123456", "123457", &binding, -9},
      {"different binding", 1, "654321", "654321", &otherBinding, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Value> started = app->request(rq::pakeStart(c.helperRole, c.helperCode, binding));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->get_int64("r"), 0);
    const Bytes helperShare = bytesOf(started);
    ASSERT_EQ(helperShare.size(), 65u);

    uint8_t otherShare[65];
    tkrtc_pake* other = tkrtc_pake_start(1 - c.helperRole, c.otherCode.c_str(), c.otherBinding->data(), otherShare);
    ASSERT_NE(other, nullptr);
    std::optional<Value> finished = app->request(rq::withBytes(13, Bytes(otherShare, otherShare + 65)));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->get_int64("r"), 0);
    const Bytes helperConfirm = bytesOf(finished);
    ASSERT_EQ(helperConfirm.size(), 32u);

    uint8_t otherConfirm[32];
    EXPECT_EQ(tkrtc_pake_finish(other, helperShare.data(), otherConfirm), 0);
    EXPECT_EQ(app->status(rq::withBytes(14, Bytes(otherConfirm, otherConfirm + 32))), c.expected);
    EXPECT_EQ(tkrtc_pake_verify(other, helperConfirm.data()), c.expected);
    tkrtc_pake_free(other);
  }
  // The exchange went with the last verify: finish and verify find none.
  EXPECT_EQ(app->status(rq::withBytes(13, Bytes(65, 4))), -2);
  EXPECT_EQ(app->status(rq::withBytes(14, Bytes(32, 4))), -2);
  // A share that is no point on the curve fails the finish with the library's -1; the
  // poisoned exchange then answers verify with -2 and is gone.
  ASSERT_EQ(app->status(rq::pakeStart(0, "111111", binding)), 0);
  EXPECT_EQ(app->status(rq::withBytes(13, Bytes(65, 4))), -1);
  EXPECT_EQ(app->status(rq::withBytes(14, Bytes(32, 4))), -2);
  EXPECT_EQ(app->status(rq::withBytes(14, Bytes(32, 4))), -2);
  expectHelperAlive();
}

// A valid body of each op, or with one of its keys taken away.
Value someRequest(std::mt19937& rng) {
  const int op = static_cast<int>(rng() % 15) + 1;
  Value d;
  switch (op) {
    case 1:
      d = rq::listen(1 + rng() % 200000, Bytes(32 * (rng() % 4), 7), "127.0.0.1", 20000 + rng() % 100);
      break;
    case 2:
      d = rq::connectExternal(1 + rng() % 200000, Bytes(32, 9), {"stun:127.0.0.1:3478"});
      break;
    case 3:
      d = rq::withBytes(3, Bytes(rng() % 8193, 0xA5));
      break;
    case 4:
      d = rq::setEnrollment(Bytes(32, 1), static_cast<int64_t>(rng()));
      break;
    case 6:
      d = rq::setEnrolled(Bytes(32 * (rng() % 1025), 2));
      break;
    case 7:
      d = rq::resolveEnrollment(rng() % 2 == 0);
      break;
    case 8:
      d = rq::video(Bytes(rng() % 300000, 0x11), rng(), rng() % 2 == 0);
      break;
    case 9:
      d = rq::audio(std::vector<int16_t>(2 * (1 + rng() % 4800), 100), 8000 + rng() % 184001, rng());
      break;
    case 10:
      d = rq::withBytes(10, Bytes(rng() % 262145, 0x22));
      break;
    case 12:
      d = rq::pakeStart(rng() % 2, "123456", Bytes(32, 3));
      break;
    case 13:
      d = rq::withBytes(13, Bytes(65, 4));
      break;
    case 14:
      d = rq::withBytes(14, Bytes(32, 5));
      break;
    default:
      d = rq::op(op);
      break;  // 5, 11 and the unknown 15
  }
  if (rng() % 5 == 0 && d.count() > 1) {
    // Drop one key other than "op".
    const std::vector<std::string> keys = d.keys();
    const std::string& gone = keys[1 + rng() % (keys.size() - 1)];
    Value trimmed = Value::dictionary();
    for (const std::string& k : keys) {
      if (k != gone) trimmed.set(k, *d.get(k));
    }
    d = trimmed;
  }
  return d;
}

// A signed application that sends whatever it likes, as fast as it likes: requests in every
// order with and without replies, the largest video frames, and a flood of code-comparison
// starts. The helper answers each request it is asked to answer, stays up, and serves the
// next application. The application keeps within what its client holds for the helper: it
// waits for an answer between the largest frames, as an application must that does not want
// its client to give the connection up (that limit has tests of its own, in the platform's).
TEST_F(HelperSessions, AHostileApplicationCannotUpsetTheHelper) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace (listen opens sockets)");
  auto app = connectApp();
  // Connected from the start, so that the hostile one's end is not the last (which would end
  // the helper by its exit rule once it has run eleven seconds).
  auto next = connectApp("next");
  std::mt19937 rng(12);
  for (int i = 0; i < 1500; ++i) {
    const Value request = someRequest(rng);
    if (i % 10 == 0) {
      const int64_t status = app->status(request);
      EXPECT_NE(status, 999) << "no reply to request " << i << ": " << app->troubles();
      EXPECT_GE(status, -9);
      EXPECT_LE(status, 4);
    } else {
      ASSERT_TRUE(app->send(request));
    }
  }
  for (int i = 0; i < 8; ++i) {
    const int64_t status = app->status(rq::video(Bytes(8u * 1024u * 1024u, 0x5A), i, true));
    EXPECT_NE(status, 999) << "no reply to video frame " << i << ": " << app->troubles();
    EXPECT_GE(status, -9);
    EXPECT_LE(status, 4);
  }
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(app->send(rq::pakeStart(i % 2, "000000", Bytes(32, 1))));
  // Served in order: everything above has run once this reply arrives.
  EXPECT_EQ(app->status(rq::op(11)), 0) << app->troubles();
  // The last start left an exchange: verify before finish is the library's wrong-state -2, and
  // frees it, so finish then finds none.
  EXPECT_EQ(app->status(rq::withBytes(14, Bytes(32, 1))), -2);
  EXPECT_EQ(app->status(rq::withBytes(13, Bytes(65, 4))), -2);
  EXPECT_EQ(app->troubles(), "") << "every message went to the helper";
  app->quit();
  ASSERT_TRUE(app->wait(kWait));
  expectHelperAlive();

  EXPECT_EQ(next->status(rq::withBytes(13, Bytes(65, 4))), -2);
  EXPECT_EQ(next->status(rq::op(11)), 0);
  expectHelperAlive();
  // Only refusals of malformed requests were logged; beside the log, standard error holds the
  // helper's word of where it listens and nothing else.
  const std::string log = read_file(helper_log());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TavikWebRTCHelper: listening on ", 0) == 0) continue;
    EXPECT_NE(line.find("[helper] Refused a malformed request: "), std::string::npos) << line;
  }
}

// The application starts a LAN host session through the helper; a viewer dials it, and video,
// host audio, data and keyframe requests flow both ways through the helper.
TEST_F(HelperSessions, ListenServesAViewerOnTheLan) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  auto app = connectApp();
  const Identity host, viewerId;
  ASSERT_EQ(app->status(rq::listen(2000, keyBytes(viewerId.pub), "127.0.0.1", kPort, keyBytes(host.priv))), 0);
  auto viewer = lanViewer(viewerId, host);
  ASSERT_TRUE(app->waitFor([](const Value& e) { return isState(e, 2); })) << read_file(helper_log());
  ASSERT_TRUE(engine::all_connected({viewer.get()})) << viewer->ev.error_list();
  // A second start on the same connection is refused while the first runs.
  EXPECT_EQ(app->status(rq::listen(2000, {}, "127.0.0.1", kPort + 1)), 4);

  // Video: access units arrive byte for byte, with their keyframe flags and times.
  std::vector<Bytes> sent;
  std::vector<uint64_t> pts;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(i % 5 == 0 ? media_e2e::h264_keyframe(i, 20000) : media_e2e::h264_delta(i, 1500));
    pts.push_back(5000000 + uint64_t(i) * 33333);
  }
  ASSERT_EQ(untilDone(*app, rq::video(sent[0], pts[0], true)), 0);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(app->status(rq::video(sent[i], pts[i], i % 5 == 0)), 0);
  ASSERT_TRUE(viewer->ev.wait([&] { return viewer->ev.video.size() >= sent.size(); })) << viewer->ev.video.size();
  {
    std::lock_guard<std::mutex> lock(viewer->ev.m);
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(viewer->ev.video[i].bytes, sent[i]);
      EXPECT_EQ(viewer->ev.video[i].keyframe, i % 5 == 0);
      EXPECT_EQ(viewer->ev.video[i].ts_us, videoTime(pts[i]));
    }
  }

  // Host audio: 10 ms blocks of stereo PCM arrive decoded.
  std::vector<int16_t> block(480 * 2);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>((i % 96) * 300 - 14000);
  ASSERT_EQ(untilDone(*app, rq::audio(block, 48000, 1000000)), 0);
  for (int i = 1; i < 30; ++i) EXPECT_EQ(app->status(rq::audio(block, 48000, 1000000 + uint64_t(i) * 10000)), 0);
  EXPECT_TRUE(viewer->ev.wait([&] { return viewer->ev.audio_frames >= 5; })) << viewer->ev.audio_frames;

  // Data to the viewer, and the viewer's data back as event 3.
  ASSERT_EQ(untilDone(*app, rq::withBytes(10, textBytes("to the glasses"))), 0);
  EXPECT_TRUE(viewer->ev.wait([&] {
    return std::find(viewer->ev.data.begin(), viewer->ev.data.end(), "to the glasses") != viewer->ev.data.end();
  }));
  const std::string toHost = "to the mac";
  ASSERT_EQ(media_e2e::Pair::retry([&] {
              return tkrtc_send_data(viewer->s, reinterpret_cast<const uint8_t*>(toHost.data()), toHost.size());
            }),
            TKRTC_OK);
  EXPECT_TRUE(app->waitFor([&](const Value& e) { return isEvent(e, 3) && dataOf(e, "b") == textBytes(toHost); }));

  // The glasses' microphone reaches the helper, which drops it: no event comes of it.
  const std::vector<int16_t> mic(960, 500);
  for (int i = 0; i < 10; ++i) tkrtc_send_mic_pcm(viewer->s, mic.data(), 960, 48000, 1);

  // A keyframe request from the viewer arrives as event 4 holding nothing else.
  std::optional<Value> keyframe;
  for (int i = 0; i < 100 && !keyframe; ++i) {
    tkrtc_request_keyframe(viewer->s);
    keyframe = app->waitForEvent(4, 200ms);
  }
  ASSERT_TRUE(keyframe);
  EXPECT_EQ(keyframe->count(), 1u);
  for (const Value& e : app->events()) {
    const std::optional<int64_t> ev = e.get_int64("ev");
    EXPECT_TRUE(ev == 1 || ev == 3 || ev == 4) << "unexpected event " << (ev ? *ev : -1);
  }

  // Shutdown destroys the session, and the connection goes on serving.
  EXPECT_EQ(app->status(rq::op(11)), 0);
  EXPECT_TRUE(viewer->ev.wait([&] { return viewer->state() != 2; })) << "the viewer still sees a connection";
  EXPECT_EQ(app->status(rq::withBytes(10, textBytes("late"))), -2);
  EXPECT_EQ(app->status(rq::listen(2000, keyBytes(viewerId.pub), "127.0.0.1", kPort, keyBytes(host.priv))), 0);
  EXPECT_EQ(app->status(rq::listen(2000, keyBytes(viewerId.pub), "127.0.0.1", kPort, keyBytes(host.priv))), 4);
  EXPECT_EQ(app->status(rq::op(11)), 0);
  expectHelperAlive();
}

// Relayed signaling: the application carries the helper's event-6 datagrams to a viewer in its
// own process and the viewer's datagrams back with op 3.
TEST_F(HelperSessions, ConnectExternalConnectsThroughTheApplicationsRelay) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  auto app = connectApp();
  const Identity host, viewerId;
  ASSERT_EQ(app->status(rq::connectExternal(2000, keyBytes(viewerId.pub), {}, keyBytes(host.priv))), 0);
  Value startViewer = Value::dictionary();
  startViewer.set_string("app", "viewer");
  startViewer.set_data("key", keyBytes(viewerId.priv));
  startViewer.set_data("host", keyBytes(host.pub));
  ASSERT_TRUE(app->send(startViewer));
  std::optional<Value> started = app->waitFor([](const Value& e) { return isReport(e, "viewer-started"); });
  ASSERT_TRUE(started);
  ASSERT_EQ(started->get_int64("r"), 0);

  ASSERT_TRUE(app->waitFor([](const Value& e) { return isState(e, 2); })) << read_file(helper_log());
  ASSERT_TRUE(app->waitFor([](const Value& e) { return isReport(e, "viewer-state") && e.get_int64("st") == 2; }));
  EXPECT_GT(app->count([](const Value& e) { return isEvent(e, 6); }), 0u);

  // Both ends derived the same short-authentication input, each naming the other's key.
  std::optional<Value> hostSas = app->waitForEvent(7);
  std::optional<Value> viewerSas = app->waitFor([](const Value& e) { return isReport(e, "viewer-sas"); });
  ASSERT_TRUE(hostSas && viewerSas);
  EXPECT_EQ(dataOf(*hostSas, "peer"), keyBytes(viewerId.pub));
  EXPECT_EQ(dataOf(*viewerSas, "peer"), keyBytes(host.pub));
  EXPECT_EQ(dataOf(*hostSas, "sas").size(), 32u);
  EXPECT_EQ(dataOf(*hostSas, "sas"), dataOf(*viewerSas, "sas"));

  // Media and data flow over the relayed session.
  const Bytes frame = media_e2e::h264_keyframe(1, 5000);
  ASSERT_EQ(untilDone(*app, rq::video(frame, 2000000, true)), 0);
  EXPECT_TRUE(app->waitFor([&](const Value& e) { return isReport(e, "viewer-video") && dataOf(e, "b") == frame; }));
  ASSERT_EQ(untilDone(*app, rq::withBytes(10, textBytes("relayed"))), 0);
  EXPECT_TRUE(app->waitFor(
      [](const Value& e) { return isReport(e, "viewer-data") && dataOf(e, "b") == textBytes("relayed"); }));
  Value viewerData = Value::dictionary();
  viewerData.set_string("app", "viewer-data");
  viewerData.set_data("b", textBytes("from the viewer"));
  ASSERT_TRUE(app->send(viewerData));
  EXPECT_TRUE(
      app->waitFor([](const Value& e) { return isEvent(e, 3) && dataOf(e, "b") == textBytes("from the viewer"); }));

  EXPECT_EQ(app->status(rq::op(11)), 0);
  expectHelperAlive();
}

// Enrollment of new glasses through the helper: op 4 installs a secret, the glasses ask with
// it, event 5 names their key, and the application's answer lets them in or keeps them out.
TEST_F(HelperSessions, EnrollmentThroughTheHelper) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  auto app = connectApp();
  const Identity host;
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(0xE0 + i);

  // Approved: the key is added to the enrolled list and the viewer connects.
  const Identity approved;
  ASSERT_EQ(app->status(rq::listen(2000, {}, "127.0.0.1", kPort, keyBytes(host.priv))), 0);
  ASSERT_EQ(app->status(rq::setEnrollment(Bytes(secret, secret + 32), unixNow() + 600)), 0);
  auto first = lanViewer(approved, host, secret);
  std::optional<Value> request = app->waitForEvent(5);
  ASSERT_TRUE(request) << first->ev.error_list();
  EXPECT_EQ(dataOf(*request, "peer"), keyBytes(approved.pub));
  EXPECT_EQ(request->count(), 2u);
  EXPECT_EQ(app->status(rq::setEnrolled(keyBytes(approved.pub))), 0);
  EXPECT_EQ(app->status(rq::resolveEnrollment(true)), 0);
  EXPECT_TRUE(engine::all_connected({first.get()})) << first->ev.error_list();
  EXPECT_TRUE(app->waitFor([](const Value& e) { return isState(e, 2); }));
  // Nothing is pending any more: the library's wrong-state answer comes back unchanged.
  EXPECT_EQ(app->status(rq::resolveEnrollment(true)), -2);
  first.reset();
  ASSERT_EQ(app->status(rq::op(11)), 0);

  // Denied: the viewer is refused for good and told why.
  auto second = connectApp("second");
  const Identity denied;
  ASSERT_EQ(second->status(rq::listen(2000, keyBytes(approved.pub), "127.0.0.1", kPort, keyBytes(host.priv))), 0);
  secret[0] ^= 0xFF;
  ASSERT_EQ(second->status(rq::setEnrollment(Bytes(secret, secret + 32), unixNow() + 600)), 0);
  auto refused = lanViewer(denied, host, secret);
  request = second->waitForEvent(5);
  ASSERT_TRUE(request) << refused->ev.error_list();
  EXPECT_EQ(dataOf(*request, "peer"), keyBytes(denied.pub));
  EXPECT_EQ(second->status(rq::resolveEnrollment(false)), 0);
  EXPECT_TRUE(refused->ev.wait([&] {
    for (const engine::Error& e : refused->ev.errors) {
      if (e.code == TKRTC_ERR_ENROLLMENT_REFUSED) return true;
    }
    return false;
  })) << refused->ev.error_list();
  EXPECT_TRUE(refused->ev.wait([&] { return !refused->ev.states.empty() && refused->ev.states.back() == 4; }));
  // The host side reports the denial as an error event.
  EXPECT_TRUE(second->waitFor([](const Value& e) {
    const std::string* msg = e.get_string("msg");
    return isEvent(e, 2) && msg != nullptr && msg->find("enrollment denied") != std::string::npos;
  }));
  EXPECT_EQ(second->count([](const Value& e) { return isState(e, 2); }), 0u);
  EXPECT_EQ(second->status(rq::op(11)), 0);
  expectHelperAlive();
}

// The application goes away while its session streams video to a viewer and the viewer
// streams data back, and while it floods the helper with further requests (the largest data
// messages among them): the helper tears
// the session down (the viewer loses it), sends nothing on the ended connection, and, being
// its last connection after eleven seconds, exits with status 0.
TEST_F(HelperSessions, AnApplicationThatLeavesWhileStreamingEndsItsSession) {
  if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  auto app = connectApp();
  const Identity host, viewerId;
  ASSERT_EQ(app->status(rq::listen(2000, keyBytes(viewerId.pub), "127.0.0.1", kPort, keyBytes(host.priv))), 0);
  auto viewer = lanViewer(viewerId, host);
  ASSERT_TRUE(engine::all_connected({viewer.get()})) << viewer->ev.error_list();
  ASSERT_EQ(untilDone(*app, rq::video(media_e2e::h264_keyframe(0, 10000), 0, true)), 0);

  std::atomic<bool> stop{false};
  std::atomic<bool> flood{false};
  std::thread media([&] {
    std::mt19937 rng(3);
    for (int i = 1; !stop; ++i) {
      if (!app->send(rq::video(i % 30 == 0 ? media_e2e::h264_keyframe(i, 30000) : media_e2e::h264_delta(i, 3000),
                               uint64_t(i) * 33333, i % 30 == 0))) {
        break;
      }
      // Once the stream is seen to flow, a flood of other requests goes in between: anything
      // but those that end or replace the session, a new enrolled list (which would end the
      // connection of a viewer it leaves out), or media whose times would jump about.
      for (int k = 0; flood && k < 3; ++k) {
        Value r = someRequest(rng);
        const std::optional<int64_t> op = r.get_int64("op");
        if (op != 1 && op != 2 && op != 6 && op != 8 && op != 9 && op != 11) app->send(r);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread glasses([&] {
    const std::string message(1000, 'g');
    while (!stop) {
      tkrtc_send_data(viewer->s, reinterpret_cast<const uint8_t*>(message.data()), message.size());
      std::this_thread::sleep_for(2ms);
    }
  });
  // Video reaches the viewer and the viewer's data comes back as events...
  EXPECT_TRUE(viewer->ev.wait([&] { return viewer->ev.video.size() >= 20; })) << viewer->ev.video.size();
  EXPECT_TRUE(app->waitFor([](const Value& e) { return isEvent(e, 3); }));
  // ...then the flood joins the stream, and the stream goes on, until the helper has run for
  // eleven seconds.
  flood = true;
  size_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(viewer->ev.m);
    seen = viewer->ev.video.size();
  }
  EXPECT_TRUE(viewer->ev.wait([&] { return viewer->ev.video.size() >= seen + 20; })) << viewer->ev.video.size();
  // The largest frames the protocol carries go out in the middle of it all.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(app->status(rq::video(media_e2e::h264_keyframe(i, 8u * 1024u * 1024u - 32), 0, true)), 0);
  }
  std::this_thread::sleep_until(launched_ + 11500ms);
  app->kill();
  stop = true;
  media.join();
  glasses.join();

  EXPECT_TRUE(viewer->ev.wait([&] { return viewer->state() != 2; }, 60s)) << "the session outlived its application";
  std::optional<int> status = wait_exit(helper_.pid, 5s);
  // A helper that started late on a loaded machine may still have been short of eleven seconds
  // of its own when the application went; then a later end is the one that counts.
  for (int attempt = 0; attempt < 6 && !status; ++attempt) {
    run_app("later", Signing::team, kTeam, {"unknown"});
    status = wait_exit(helper_.pid, 5s);
  }
  ASSERT_TRUE(status) << "the helper did not exit\n" << read_file(helper_log());
  EXPECT_EQ(*status, 0) << read_file(helper_log());
  helper_.pid = -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The helper and the applications inherit the namespace; no address but loopback exists.
  g_netns = media_e2e::enter_private_netns();
  // A test application killed on purpose must not take the test with it on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
