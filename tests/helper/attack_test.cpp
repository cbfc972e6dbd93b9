// Attacks on the helper by real processes: code injected into or tracing a signed
// application, a connection handed from an unsigned process to a signed one, frames that
// decode to far more memory than they take, a peer that never reads, a flood of connections,
// a trust anchor changed or left open to others, and a runtime folder that another user made
// first (the exit while other peers are being checked is exit_race_test.cpp). Where it
// matters a signed application streams beside the attack and must be answered throughout.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "test_run.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "helper_process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TKRTC_SANITIZED 1
#else
#define TKRTC_SANITIZED 0
#endif

namespace {

using namespace helper_process;

const std::string kTooMany = "[helper] Too many connections; refusing the connection";
// What the streaming application reports when every one of its requests was answered.
constexpr const char* kStreamedThroughout = "stream started\nstream ok answered\n";

class HelperAttack : public HelperProcess {
 protected:
  // A signed application casting beside the attack, once its first request has been answered.
  Spawned start_streaming() {
    Spawned good = start(APP_PROGRAM, "good", Signing::team, "TEAMA1", {"stream"});
    EXPECT_EQ(wait_for_line(output_of("good"), "stream "), "stream started");
    return good;
  }
};
constexpr const char* kServed = "unknown r=-1 b=0\n";
constexpr const char* kRefused = "unknown error\n";

// A library of the system that every test program has loaded: the maths library, as this
// process maps it. (Preloading the C library itself would upset the thread sanitizer.)
std::string system_library() {
  std::istringstream maps(read_file("/proc/self/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    const size_t at = line.find('/');
    if (at != std::string::npos && line.find("/libm.so.6") != std::string::npos) return line.substr(at);
  }
  return "";
}

// Sanitizer settings for a program started with a preloaded library or under a tracer: the
// address sanitizer would refuse a library loaded before its own, and the leak check at exit
// cannot stop the threads of a process someone else traces.
std::string sanitizer_options() {
  const char* existing = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (existing ? std::string(existing) + ":" : "") +
         "verify_asan_link_order=0:detect_leaks=0";
}

TEST_F(HelperAttack, OnlySignedCodeWithNothingInjectedOrTracingItIsAdmitted) {
  start_helper("TEAMA1");
  keep_connected();
  const std::string injected = pki_.copy_program(PRELOAD_LIBRARY, "libinjected.so");
  const std::string team_library = pki_.copy_program(PRELOAD_LIBRARY, "libteam.so");
  ASSERT_TRUE(pki_.sign(team_library, "TEAMA1"));
  const std::string libc = system_library();
  ASSERT_FALSE(libc.empty());

  struct Case {
    const char* name;
    SpawnOptions options;
    std::string why;  // what the refusal line says after the peer; empty: served
  };
  const std::vector<Case> cases = {
      {"a system library preloaded",
       {{"LD_PRELOAD=" + libc, sanitizer_options()}},
       "started with a library to load into it (LD_PRELOAD)"},
      {"unsigned code preloaded that hides from the environment",
       {{"LD_PRELOAD=" + injected, sanitizer_options()}},
       "runs code that is neither its own, a system library nor signed by its team (" + injected + ")"},
      {"traced by another process",
       {{sanitizer_options()}, -1, true},
       "traced by another process (pid " + std::to_string(::getpid()) + ")"},
      // Code the team signed may be loaded however it gets there.
      {"a library signed by the team", {{"LD_PRELOAD=" + team_library, sanitizer_options()}}, ""},
  };
  size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spawned app = start(APP_PROGRAM, "app", Signing::team, "TEAMA1", {"unknown"}, c.options);
    EXPECT_EQ(finish(app, "app"), c.why.empty() ? kServed : kRefused);
    if (!c.why.empty()) ++refusals;
    const std::string log = read_file(helper_log());
    EXPECT_EQ(count_of(log, kRefusal), refusals);
    if (!c.why.empty()) {
      EXPECT_EQ(
          count_of(log, kRefusal + ": pid " + std::to_string(app.pid) + ", " + pki_.file("app") + ": " + c.why + "\n"),
          1u)
          << log;
    }
  }
  EXPECT_EQ(run_app("plain", Signing::team, "TEAMA1", {"unknown"}), kServed);
  EXPECT_TRUE(helper_running());
}

TEST_F(HelperAttack, AConnectionHandedFromAnUnsignedProcessToASignedOneServesNeither) {
  start_helper("TEAMA1");
  keep_connected();
  // The unsigned intruder connects and forks; the parent becomes the signed application
  // while the child speaks through the connection they share.
  const std::string app = prepared(APP_PROGRAM, "signed-app", Signing::team, "TEAMA1");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "intruder" + std::to_string(round);
    Spawned intruder = start(INTRUDER_PROGRAM, name, Signing::unsigned_, "", {"fork-exec", app});
    EXPECT_EQ(wait_for_line(output_of(name), "child "), "child refused");
    finish(intruder, name);
  }
  EXPECT_EQ(run_app("good", Signing::team, "TEAMA1", {"unknown"}), kServed);
  EXPECT_TRUE(helper_running());
}

TEST_F(HelperAttack, FramesThatDecodeToMuchMoreThanTheyTakeCostOnlyTheirSender) {
  start_helper("TEAMA1");
  Spawned good = start_streaming();
  // Six frames of 16 MiB at once, each holding eight million booleans.
  start(INTRUDER_PROGRAM, "bomber", Signing::team, "TEAMA1", {"amplify", "6"});
  EXPECT_EQ(wait_for_line(output_of("bomber"), "amplify ", 120s), "amplify replied=0 closed=6");
  EXPECT_TRUE(helper_running());
  // Checked while the streaming application is still connected: once it ends, no connection is
  // left, and a helper that has run eleven seconds (the sanitizers make this test that slow)
  // ends by its exit rule.
  EXPECT_EQ(run_app("after", Signing::team, "TEAMA1", {"unknown"}), kServed);
  // The peak of the helper's resident memory over its whole life, attack included (shown, for
  // the figure; the sanitizers' own memory makes it meaningless there).
  const long peak = proc_status(helper_.pid, "VmHWM");
  std::printf("helper peak resident memory: %ld kB\n", peak);
#if !TKRTC_SANITIZED
  EXPECT_LT(peak, 256 * 1024) << "kB";
#endif
  EXPECT_EQ(finish(good, "good"), kStreamedThroughout);
}

TEST_F(HelperAttack, APeerThatNeverReadsItsRepliesIsDropped) {
  start_helper("TEAMA1");
  Spawned good = start_streaming();
  start(INTRUDER_PROGRAM, "mute", Signing::team, "TEAMA1", {"unread", "100000"});
  EXPECT_EQ(wait_for_line(output_of("mute"), "unread ", 120s), "unread dropped");
  // Checked while the streaming application is still connected: once it ends no connection is
  // left, and a helper that has run eleven seconds (a loaded machine makes this test that slow)
  // ends by its exit rule.
  EXPECT_TRUE(helper_running());
  EXPECT_EQ(finish(good, "good"), kStreamedThroughout);
}

TEST_F(HelperAttack, SignedConnectionsAreCappedAndCostBoundedThreads) {
  start_helper("TEAMA1");
  Spawned good = start_streaming();
  Spawned holder = start(INTRUDER_PROGRAM, "holder", Signing::team, "TEAMA1", {"hold", "60"});
  // Eight connections at most, the streaming application's among them.
  EXPECT_EQ(wait_for_line(output_of("holder"), "hold ", 120s), "hold served=7 refused=53");
  EXPECT_EQ(count_of(read_file(helper_log()), kTooMany), 53u);
  // Two threads per live connection, the acceptor, and the library's own.
  EXPECT_LE(proc_status(helper_.pid, "Threads"), 40);
  finish(holder, "holder");
  // Once the holder's connections have ended, a new application gets in again.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((out = run_app("after", Signing::team, "TEAMA1", {"unknown"})) != kServed &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(out, kServed);
  EXPECT_EQ(finish(good, "good"), kStreamedThroughout);
}

TEST_F(HelperAttack, TheTrustAnchorAndTheHelpersOwnTeamAreReadOnceAtStart) {
  start_helper("TEAMA1");
  keep_connected();
  // A CA added to the anchor file after the start is not trusted.
  std::ofstream(HELPER_ANCHOR, std::ios::app) << read_file(pki_.file("foreign.pem"));
  EXPECT_EQ(run_app("foreign", Signing::foreign, "TEAMA1", {"unknown"}), kRefused);
  EXPECT_EQ(run_app("good", Signing::team, "TEAMA1", {"unknown"}), kServed);
  // The helper's team comes from its own signature, read at start and not per connection (that
  // meant hashing the helper's whole program for every peer): with the signature gone from
  // beside the running program, applications of the team are still served.
  ASSERT_TRUE(std::filesystem::remove(pki_.file("TavikWebRTCHelper") + ".sig"));
  EXPECT_EQ(run_app("after", Signing::team, "TEAMA1", {"unknown"}), kServed);
  EXPECT_EQ(count_of(read_file(helper_log()), kRefusal), 1u);
}

TEST_F(HelperAttack, AnAnchorOthersMayChangeIsRefused) {
  const std::string folder = std::filesystem::path(HELPER_ANCHOR).parent_path();
  struct Case {
    const char* name;
    mode_t file_mode;
    mode_t folder_mode;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"file writable by its group", 0664, 0755, std::string(HELPER_ANCHOR) + ": writable by others than its owner"},
      {"file writable by everyone", 0646, 0755, std::string(HELPER_ANCHOR) + ": writable by others than its owner"},
      {"folder writable by everyone", 0644, 01777, folder + ": writable by others than its owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(HELPER_ANCHOR, c.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    start_helper("TEAMA1");
    EXPECT_EQ(run_app("app", Signing::team, "TEAMA1", {"unknown"}), kRefused);
    const std::string log = read_file(helper_log());
    EXPECT_EQ(count_of(log, "[helper] Refused the trust anchor: " + c.reason), 1u) << log;
    EXPECT_EQ(count_of(log, kRefusal), 1u);
    stop_helper();
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(HELPER_ANCHOR, 0644), 0);
  }
  start_helper("TEAMA1");
  EXPECT_EQ(run_app("app", Signing::team, "TEAMA1", {"unknown"}), kServed);
}

TEST(HelperStart, ARuntimeFolderAnotherUserMadeFirstIsRefusedWithWhatToSet) {
  // Without XDG_RUNTIME_DIR the helper's folder is /tmp/tkrtc-<uid>, which anyone may make
  // first. The helper runs in a mount namespace of its own with a private /tmp, so the folder
  // made here for another user is seen by nobody else.
  tkrtc_test::TestPki scratch;
  const std::string log = scratch.file("helper.log");
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const std::string folder = "/tmp/tkrtc-" + std::to_string(::geteuid());
  const char* program = HELPER_PROGRAM;
  char* argv[] = {const_cast<char*>(program), nullptr};
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_env, nullptr};
  // A build tree below /tmp (a CI clone, say) would vanish under the private /tmp: its top
  // folder is carried over into it. The child enters that folder once it has its own mount
  // namespace and before the private /tmp hides it; a bind mount takes its source only from the
  // namespace it is made in.
  std::string kept;
  const std::string_view program_path = program;
  if (program_path.starts_with("/tmp/")) kept = std::string(program_path.substr(0, program_path.find('/', 5)));
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);  // no right to make a mount namespace here
    }
    if (!kept.empty() && ::chdir(kept.c_str()) != 0) ::_exit(79);
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) ::_exit(77);
    if (!kept.empty() && (::mkdir(kept.c_str(), 0755) != 0 ||
                          ::mount(".", kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 || ::chdir("/") != 0)) {
      ::_exit(79);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 || ::chown(folder.c_str(), 65534, 65534) != 0) ::_exit(78);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(program, argv, envp);
    ::_exit(127);
  }
  ::close(out);
  std::optional<int> status = wait_exit(child, kWait);
  ASSERT_TRUE(status);
  ASSERT_NE(*status, 79) << "the build tree " << kept << " could not be carried into the private /tmp";
  if (*status == 77 || *status == 78)
    TKRTC_SKIP_CANNOT_RUN("no right to make a mount namespace and a folder for another user");
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(count_of(read_file(log), "[helper] Cannot set up the service socket: " + folder +
                                         ": owned by another user; set XDG_RUNTIME_DIR to a folder only this "
                                         "user can enter (for example /run/user/" +
                                         std::to_string(::geteuid()) + ") and start again"),
            1u)
      << read_file(log);
}

}  // namespace
