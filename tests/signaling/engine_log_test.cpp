// What a user who turns the library's log on reads on standard output: at TKRTC_LOG_INFO a LAN
// connect tells its story in order on both ends (listening, dialing, handshake, descriptions,
// connected, ended and why); every signaling failure the application hears of through on_error
// is a warning line with the same text; a flooded host does not write a line per attempt; and at
// TKRTC_LOG_NONE nothing is written at all. No line holds key bytes.
//
// The flood comes from a separate process, forked before the first thread exists, sending from
// 100 addresses of the test's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include "test_run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../media_paths/netns_util.h"
#include "engine.h"
#include "engine_internal.h"
#include "raw_peer.h"

namespace {

using namespace engine;

bool g_netns = false;
constexpr uint16_t kPort = 47700;

// The flooder process: started by main() before any thread, it waits for a port on `g_go`.
pid_t g_flooder = -1;
int g_go = -1;

// Everything written to standard output while it lives (every thread's), split into lines.
class Captured {
 public:
  Captured() { ::testing::internal::CaptureStdout(); }
  ~Captured() { take(); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::vector<std::string> take() {
    if (!taken_) {
      std::fflush(stdout);
      text_ = ::testing::internal::GetCapturedStdout();
      taken_ = true;
    }
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  bool taken_ = false;
  std::string text_;
};

std::string name_of(tkrtc_session* s) {
  return std::string(s->config.role == TKRTC_ROLE_HOST ? "host " : "viewer ") + std::to_string(s->log.serial);
}

std::string hex(const engine::Key32& k) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : k) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The index of the first line at or after `from` that is exactly `line`, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& line, int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
    if (lines[i] == line) return static_cast<int>(i);
  return -1;
}

// The library's lines of one session at one level ("tkrtc INFO    host 3: ...").
std::vector<std::string> lines_of(const std::vector<std::string>& lines, const std::string& level,
                                  const std::string& name) {
  std::vector<std::string> out;
  const std::string head = "tkrtc " + level + std::string(8 - level.size(), ' ') + name + ": ";
  for (const auto& l : lines)
    if (l.rfind(head, 0) == 0) out.push_back(l);
  return out;
}

class LibraryLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  }
  void TearDown() override { tkrtc_set_log_level(TKRTC_LOG_NONE); }

  // No key of the test's, public or private, shows in full, and no private key even in part.
  void expect_no_keys(const std::vector<std::string>& lines) {
    const std::string text = joined(lines);
    for (const Identity* id : {&host_id, &viewer_id, &other_id}) {
      EXPECT_EQ(text.find(hex(id->priv).substr(0, 8)), std::string::npos);
      EXPECT_EQ(text.find(hex(id->pub)), std::string::npos);
    }
  }

  Identity host_id, viewer_id, other_id;
};

TEST_F(LibraryLog, ALanConnectAtInfoTellsItsStoryInOrder) {
  End host(EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false});
  End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
  ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
  ASSERT_TRUE(lan_endpoint(host, viewer, "127.0.0.1", kPort));
  const std::string h = name_of(host.s), v = name_of(viewer.s);

  tkrtc_set_log_level(TKRTC_LOG_INFO);
  Captured out;
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  ASSERT_TRUE(all_connected({&host, &viewer}));
  ASSERT_EQ(tkrtc_stop(viewer.s), TKRTC_OK);
  ASSERT_TRUE(host.ev.wait_error("the peer closed the signaling connection"));
  ASSERT_EQ(tkrtc_stop(host.s), TKRTC_OK);
  const std::vector<std::string> lines = out.take();

  const std::vector<std::string> viewer_story = {
      "tkrtc INFO    " + v + ": dialing 127.0.0.1:" + std::to_string(kPort),
      "tkrtc INFO    " + v + ": handshake done: the host is authenticated; sending the offer",
      "tkrtc INFO    " + v + ": descriptions exchanged: the host's answer is applied",
      "tkrtc INFO    " + v + ": state 2 (connected)",
      "tkrtc INFO    " + v + ": session ended: the signaling was stopped",
      "tkrtc INFO    " + v + ": signaling stopped (tkrtc_stop)",
  };
  const std::string glasses = hex(viewer_id.pub).substr(0, 8);
  const std::vector<std::string> host_story = {
      "tkrtc INFO    " + h + ": listening on 127.0.0.1:" + std::to_string(kPort),
      "tkrtc INFO    " + h + ": handshake done: glasses " + glasses + " confirmed",
      "tkrtc INFO    " + h + ": descriptions exchanged: the viewer's offer is applied, the answer sent",
      "tkrtc INFO    " + h + ": state 2 (connected)",
      "tkrtc WARN    " + h + ": error -4: the peer closed the signaling connection",
      "tkrtc INFO    " + h + ": session ended: the peer closed the signaling connection",
      "tkrtc INFO    " + h + ": signaling stopped (tkrtc_stop)",
  };
  for (const std::vector<std::string>* story : {&viewer_story, &host_story}) {
    int at = 0;
    for (const std::string& line : *story) {
      const int found = find_line(lines, line, at);
      EXPECT_GE(found, 0) << "missing or out of order: " << line << "\n" << joined(lines);
      if (found >= 0) at = found + 1;
    }
  }
  // Info shows no debug lines, and every line of the library is one whole record.
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("tkrtc DEBUG", 0), std::string::npos) << l;
    if (l.rfind("tkrtc ", 0) == 0) {
      EXPECT_TRUE(l.find(h + ": ") != std::string::npos || l.find(v + ": ") != std::string::npos) << l;
    }
  }
  expect_no_keys(lines);
}

// Each failure the application hears of through on_error also shows as a warning line with
// the same text, on the end that reports it.
TEST_F(LibraryLog, EachSignalingFailureIsAWarningLine) {
  struct Case {
    const char* name;
    // Starts the ends (on `port`) so that the failure happens.
    std::function<void(End& host, End& viewer, uint16_t port)> provoke;
    bool on_host;  // the end whose report is looked for
    std::string (*text)(uint16_t port);
  };
  // The ways to get there, each shared by the rows that look at its two ends.
  const auto not_enrolled = [&](End& host, End& viewer, uint16_t) {
    ASSERT_EQ(enroll(host.s, {}), TKRTC_OK);
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
    ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  };
  const auto wrong_host_key = [&](End& host, End& viewer, uint16_t) {
    ASSERT_EQ(tkrtc_set_viewer_identity(viewer.s, viewer_id.priv.data(), other_id.pub.data()), TKRTC_OK);
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
    ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  };
  const auto no_host = [&](End&, End& viewer, uint16_t) { ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK); };
  const auto port_in_use = [&](End& host, End&, uint16_t port) {
    const raw::Udp squatter("127.0.0.1", port);
    ASSERT_TRUE(squatter.ok());
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_ERR_TRANSPORT);
  };
  const Case cases[] = {
      {"not enrolled, the viewer's report", not_enrolled, false,
       [](uint16_t) { return std::string("pairing handshake failed (are these glasses enrolled on this Mac?)"); }},
      {"not enrolled, the host's report", not_enrolled, true,
       [](uint16_t) { return std::string("refused glasses that are not enrolled on this host"); }},
      {"wrong host key, the viewer's report", wrong_host_key, false,
       [](uint16_t) {
         return std::string("ignored an answer this Mac didn't sign (a refusal or message 2); redialing");
       }},
      {"wrong host key, the host's report", wrong_host_key, true,
       [](uint16_t) { return std::string("pairing handshake failed"); }},
      {"host unreachable", no_host, false,
       [](uint16_t port) {
         return "can't reach Mac at 127.0.0.1:" + std::to_string(port) +
                " \xE2\x80\x94 is it casting on this Wi-Fi, with a current app?";
       }},
      {"bind failure on a port in use", port_in_use, true,
       [](uint16_t port) {
         return "signaling bind failed: 127.0.0.1:" + std::to_string(port) + ": Address already in use";
       }},
  };
  uint16_t port = kPort + 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++port;
    End host(EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false});
    End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
    ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
    ASSERT_TRUE(lan_endpoint(host, viewer, "127.0.0.1", port));
    End& reporter = c.on_host ? host : viewer;
    const std::string text = c.text(port);

    tkrtc_set_log_level(TKRTC_LOG_INFO);
    std::vector<std::string> lines;
    {
      Captured out;
      c.provoke(host, viewer, port);
      EXPECT_TRUE(reporter.ev.wait_error(text, 20s)) << reporter.ev.error_list();
      tkrtc_stop(viewer.s);
      tkrtc_stop(host.s);
      lines = out.take();
    }
    tkrtc_set_log_level(TKRTC_LOG_NONE);
    EXPECT_GE(find_line(lines, "tkrtc WARN    " + name_of(reporter.s) + ": error -4: " + text), 0) << joined(lines);
    expect_no_keys(lines);
  }
}

// The same connect and a refused viewer with the log off: not one line, from the library or the
// stack.
TEST_F(LibraryLog, AtLevelNoneNothingIsWritten) {
  tkrtc_set_log_level(TKRTC_LOG_NONE);
  End host(EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false});
  End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
  End stranger(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
  ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
  ASSERT_TRUE(lan_endpoint(host, viewer, "127.0.0.1", kPort + 30));
  ASSERT_EQ(tkrtc_set_viewer_identity(stranger.s, other_id.priv.data(), host_id.pub.data()), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_signaling_endpoint(stranger.s, "127.0.0.1", kPort + 30), TKRTC_OK);

  Captured out;
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  ASSERT_TRUE(all_connected({&host, &viewer}));
  ASSERT_EQ(tkrtc_start(stranger.s), TKRTC_OK);
  ASSERT_TRUE(stranger.ev.wait_error("pairing handshake failed (are these glasses enrolled on this Mac?)"));
  EXPECT_EQ(tkrtc_start(host.s), TKRTC_ERR_STATE);  // a refused call
  tkrtc_stop(stranger.s);
  tkrtc_stop(viewer.s);
  tkrtc_stop(host.s);
  EXPECT_EQ(joined(out.take()), "");
}

// A viewer whose host is not there dials again and again; the log says so once (dialing, the
// state it drops to, the warning), not once per dial. Its clocks run fast, so that dozens of
// dials and no-answer reports happen within a few real seconds.
TEST_F(LibraryLog, AViewerRedialingASilentHostSaysSoOnceNotEachDial) {
  End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
  ASSERT_EQ(tkrtc_set_viewer_identity(viewer.s, viewer_id.priv.data(), host_id.pub.data()), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_signaling_endpoint(viewer.s, "127.0.0.1", kPort + 50), TKRTC_OK);
  TestClocks clocks;
  clocks.take_pauses();
  clocks.install(viewer.s);
  const std::string v = name_of(viewer.s);

  tkrtc_set_log_level(TKRTC_LOG_INFO);
  std::vector<std::string> lines;
  const auto begun = Clock::now();
  {
    Captured out;
    ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
    // Each 100 ms receive of a dial now spans far more than the dial's 4 s.
    std::atomic<bool> fast{true};
    std::thread mover([&] {
      while (fast.load()) {
        clocks.advance(1s);
        std::this_thread::sleep_for(10ms);
      }
    });
    const bool many = viewer.ev.wait([&] {
      return std::count(viewer.ev.states.begin(), viewer.ev.states.end(), TKRTC_STATE_DISCONNECTED) >= 20 &&
             viewer.ev.errors.size() >= 10;
    });
    fast = false;
    mover.join();
    tkrtc_stop(viewer.s);
    lines = out.take();
    ASSERT_TRUE(many) << viewer.ev.error_list();
  }
  tkrtc_set_log_level(TKRTC_LOG_NONE);
  const auto windows =
      static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count() / 5);
  const auto info = lines_of(lines, "INFO", v);
  EXPECT_EQ(info, (std::vector<std::string>{"tkrtc INFO    " + v + ": dialing 127.0.0.1:" + std::to_string(kPort + 50),
                                            "tkrtc INFO    " + v + ": state 3 (disconnected)",
                                            "tkrtc INFO    " + v + ": signaling stopped (tkrtc_stop)"}))
      << joined(lines);
  const auto warnings = lines_of(lines, "WARN", v);
  EXPECT_GE(warnings.size(), 1u);
  EXPECT_LE(warnings.size(), 1 + windows) << joined(lines);
}

// A host under a flood of message 1s that carry valid cookies, from 100 addresses: each one
// that passes the handshake budget fails and raises on_error, but the log says so once per
// repeat window, counting the rest, instead of once per attempt.
TEST_F(LibraryLog, AFloodedHostDoesNotWriteALinePerAttempt) {
  if (g_flooder < 0) TKRTC_SKIP_CANNOT_RUN("the flooder process did not start");
  End host(EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false});
  ASSERT_EQ(tkrtc_set_host_identity(host.s, host_id.priv.data()), TKRTC_OK);
  ASSERT_EQ(enroll(host.s, {&viewer_id}), TKRTC_OK);
  const uint16_t port = kPort + 40;
  ASSERT_EQ(tkrtc_set_signaling_endpoint(host.s, "127.0.0.1", port), TKRTC_OK);
  const std::string h = name_of(host.s);

  tkrtc_set_log_level(TKRTC_LOG_INFO);
  std::vector<std::string> lines;
  uint64_t attempts = 0;
  Clock::time_point begun;
  {
    Captured out;
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
    ASSERT_EQ(::write(g_go, &port, sizeof port), static_cast<ssize_t>(sizeof port));
    // Past one repeat window, with far more failed attempts than warning lines may show.
    begun = Clock::now();
    const auto* counters = counters_of(host.s);
    while (Clock::now() - begun < 7s || counters->handshakes.load() < 40) {
      ASSERT_LT(Clock::now() - begun, 60s) << "the flood did not reach the handshake";
      std::this_thread::sleep_for(50ms);
    }
    attempts = counters->handshakes.load();
    ::kill(g_flooder, SIGKILL);
    ::waitpid(g_flooder, nullptr, 0);
    g_flooder = -1;
    tkrtc_stop(host.s);
    lines = out.take();
  }
  tkrtc_set_log_level(TKRTC_LOG_NONE);
  const auto windows =
      static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count() / 5);
  int failures = 0;
  {
    std::lock_guard<std::mutex> lock(host.ev.m);
    failures = host.ev.count_errors_locked("pairing handshake failed");
  }
  ASSERT_GE(failures, 40) << "the flood raised too few reports to tell anything (" << attempts << " attempts)";
  const auto warnings = lines_of(lines, "WARN", h);
  // The first report, then one per repeat window (5 s) that says how many it passed over.
  ASSERT_GE(warnings.size(), 2u) << joined(lines);
  EXPECT_LE(warnings.size(), 2 + windows) << joined(lines);
  EXPECT_EQ(warnings.front(), "tkrtc WARN    " + h + ": error -4: pairing handshake failed");
  EXPECT_NE(warnings.back().find("pairing handshake failed (and "), std::string::npos) << warnings.back();
  EXPECT_LE(lines_of(lines, "INFO", h).size(), 3u) << joined(lines);
}

// The flooder's body: waits for the host's port, fetches a cookie for each of 100 addresses,
// then sends message 1s of noise under those cookies, 200 a second in all, until killed.
[[noreturn]] void flood(int go) {
  uint16_t port = 0;
  if (::read(go, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(0);
  const sockaddr_in to = raw::address("127.0.0.1", port);
  std::vector<std::unique_ptr<raw::Udp>> sources;
  std::vector<std::array<uint8_t, 16>> cookies;
  for (int i = 1; i <= 100; ++i) {
    auto s = std::make_unique<raw::Udp>(("127.0.23." + std::to_string(i)).c_str());
    const auto cookie = s->ok() ? raw::fetch_cookie(*s, to) : std::nullopt;
    if (!cookie) ::_exit(1);
    sources.push_back(std::move(s));
    cookies.push_back(*cookie);
  }
  Identity someone;
  for (;;) {
    for (size_t k = 0; k < sources.size(); ++k) {
      sources[k]->send(
          to, raw::garbage_m1(raw::random_id(), cookies[k].data(), someone.pub, tkrtc_signaling::kM1LanLen).datagram);
      ::usleep(5000);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_netns = media_e2e::enter_private_netns();
  if (g_netns) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) == 0) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(pipe_fds[1]);
        flood(pipe_fds[0]);
      }
      ::close(pipe_fds[0]);
      if (child > 0) {
        g_flooder = child;
        g_go = pipe_fds[1];
      }
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = tkrtc_test::run_all_tests();
  if (g_flooder > 0) {
    ::kill(g_flooder, SIGKILL);
    ::waitpid(g_flooder, nullptr, 0);
  }
  return rc;
}
