// The helper as a real process: applications signed by its team are served, every other one
// is refused with the log line naming it and the check it failed, a helper without a team
// refuses everyone, a handed-over listening socket is used, the helper says where it listens
// and that it exits, and the exit rule ends the process with status 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper_process.h"

namespace {

using namespace helper_process;

TEST_F(HelperProcess, AnApplicationOfTheSameTeamIsServed) {
  start_helper("TEAMA1");
  keep_connected();
  const std::string out =
      run_app("app", Signing::team, "TEAMA1", {"unknown", "malformed", "noreply", "listen", "shutdown", "events"});
  EXPECT_EQ(out,
            "unknown r=-1 b=0\n"
            "malformed r=-1 b=0\n"
            "noreply sent\n"
            "listen r=0 b=0\n"
            "shutdown r=0 b=0\n"
            "events none\n");
  const std::string log = read_file(helper_log());
  EXPECT_EQ(count_of(log, "[helper] Refused a malformed request: unknownKind(15)"), 2u) << log;
  EXPECT_EQ(count_of(log, "[helper] Refused a malformed request: invalid(\"kbps\")"), 1u) << log;
  EXPECT_EQ(count_of(log, kRefusal), 0u);
  // Nothing secret reaches the log: the host key bytes of the requests never appear.
  EXPECT_EQ(log.find("\x01\x01\x01\x01"), std::string::npos);
  EXPECT_TRUE(helper_running());
}

TEST_F(HelperProcess, EveryOtherApplicationIsRefusedAndTheHelperCarriesOn) {
  start_helper("TEAMA1");
  keep_connected();
  struct Case {
    const char* name;
    Signing how;
    const char* team;
    const char* why;  // what the refusal line says after the peer
  };
  const std::vector<Case> cases = {
      {"other-team", Signing::team, "TEAMB2", "signed by another team (TEAMB2)"},
      {"unsigned", Signing::unsigned_, "", "not signed"},
      {"broken-signature", Signing::broken, "TEAMA1", "bad signature: it does not match the executable"},
      {"foreign-anchor", Signing::foreign, "TEAMA1", "signed under a certificate the trust anchor does not lead to"},
      {"longer-team", Signing::team, "TEAMA12", "signed by another team (TEAMA12)"},
      {"no-team", Signing::team, "", "signed by another team (no team)"},
  };
  size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spawned app = start(APP_PROGRAM, c.name, c.how, c.team, {"listen"});
    EXPECT_EQ(finish(app, c.name), "listen error\n");
    const std::string log = read_file(helper_log());
    EXPECT_EQ(count_of(log, kRefusal), ++refusals);
    const std::string line =
        kRefusal + ": pid " + std::to_string(app.pid) + ", " + pki_.file(c.name) + ": " + c.why + "\n";
    EXPECT_EQ(count_of(log, line), 1u) << log;
  }
  // A file name cannot forge a line of the log: its control characters are written escaped.
  const std::string forged_name = "app\n[helper] forged";
  const Spawned forger = start(APP_PROGRAM, forged_name, Signing::unsigned_, "", {"listen"});
  EXPECT_EQ(finish(forger, forged_name), "listen error\n");
  const std::string log = read_file(helper_log());
  EXPECT_EQ(count_of(log, "\n[helper] forged"), 0u) << log;
  EXPECT_EQ(count_of(log, pki_.file("app") + "\\x0a[helper] forged: not signed\n"), 1u) << log;
  EXPECT_EQ(run_app("good", Signing::team, "TEAMA1", {"shutdown"}), "shutdown r=0 b=0\n");
  EXPECT_TRUE(helper_running());
}

TEST_F(HelperProcess, AHelperWithoutAUsableTeamRefusesEveryone) {
  for (const std::string team : {"", "AB.CD"}) {
    SCOPED_TRACE(team.empty() ? "unsigned helper" : team);
    start_helper(team);
    const Spawned app = start(APP_PROGRAM, "app", Signing::team, team.empty() ? "TEAMA1" : team, {"listen"});
    EXPECT_EQ(finish(app, "app"), "listen error\n");
    const std::string log = read_file(helper_log());
    EXPECT_EQ(count_of(log, kRefusal), 1u);
    EXPECT_EQ(count_of(log, kRefusal + ": pid " + std::to_string(app.pid) + ", " + pki_.file("app") +
                                ": this helper's own signature gives no usable team\n"),
              1u)
        << log;
    stop_helper();
  }
}

TEST_F(HelperProcess, UsesAListeningSocketHandedOverBySocketActivation) {
  // The socket sits where the helper would bind its own; binding again would fail, so an
  // answer proves the handed-over socket is the one in use.
  ASSERT_EQ(::mkdir((runtime_ + "/tkrtc").c_str(), 0700), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  start_helper("TEAMA1", fd);
  ::close(fd);
  EXPECT_EQ(run_app("app", Signing::team, "TEAMA1", {"shutdown"}), "shutdown r=0 b=0\n") << read_file(helper_log());
  EXPECT_EQ(count_of(read_file(helper_log()),
                     "TavikWebRTCHelper: listening on " + socket_path() + " (handed over by the service manager)\n"),
            1u)
      << read_file(helper_log());
}

// The one test that waits for real time to pass.
TEST_F(HelperProcess, ExitsWithStatusZeroWhenTheLastConnectionEndsAfterElevenSeconds) {
  start_helper("TEAMA1");
  EXPECT_EQ(run_app("early", Signing::team, "TEAMA1", {"shutdown"}), "shutdown r=0 b=0\n");
  // The only connection ended well before eleven seconds: the helper stays, with no timer.
  EXPECT_FALSE(wait_exit(helper_.pid, 500ms).has_value());
  std::this_thread::sleep_until(launched_ + 12s);
  EXPECT_TRUE(helper_running());
  // A helper that started late on a loaded machine may still be short of eleven seconds of its
  // own; then a later end is the one that counts.
  std::optional<int> status;
  for (int attempt = 0; attempt < 6 && !status; ++attempt) {
    EXPECT_EQ(run_app("late", Signing::team, "TEAMA1", {"shutdown"}), "shutdown r=0 b=0\n");
    status = wait_exit(helper_.pid, 5s);
  }
  ASSERT_TRUE(status) << "the helper did not exit";
  EXPECT_EQ(*status, 0) << read_file(helper_log());
  helper_.pid = -1;
  // Started by hand, it said where it listened and that it ended, once each.
  const std::string log = read_file(helper_log());
  EXPECT_EQ(count_of(log, "TavikWebRTCHelper: listening on " + socket_path() + "\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "TavikWebRTCHelper: exiting with status 0\n"), 1u) << log;
}

}  // namespace
