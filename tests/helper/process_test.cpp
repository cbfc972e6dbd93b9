// The helper as a real process: applications signed by its team are served, every other one
// is refused with the log line, a helper without a team refuses everyone, a handed-over
// listening socket is used, and the exit rule ends the process with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../platform/test_pki.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "com.tavik.TavikWebRTCHelper";
constexpr auto kWait = 30s;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Writes a decimal number without the C library, for use between fork and exec.
void put_decimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;  // write end of the child's standard input
};

// Starts program with args; stdout and stderr go to output. With activation_fd, the child
// gets that socket as descriptor 3 and the socket-activation variables naming itself.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, const std::string& runtime,
              const std::string& output, int activation_fd = -1) {
  std::vector<std::string> env_text = {"XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
  }
  if (activation_fd >= 0) env_text.push_back("LISTEN_FDS=1");
  char listen_pid[64] = "LISTEN_PID=";
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  if (activation_fd >= 0) envp.push_back(listen_pid);
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int in_pipe[2];
  EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out, 0);
  Spawned s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (activation_fd >= 0) {
      ::dup2(activation_fd, 3);
      put_decimal(listen_pid + 11, static_cast<long>(::getpid()));
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out);
  s.stdin_fd = in_pipe[1];
  return s;
}

// The exit status, or nothing if the process is still running when the wait ends.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = pki_.file("run");
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    // The test build of the helper trusts the anchor at this path; this test makes it.
    std::filesystem::create_directories(std::filesystem::path(HELPER_ANCHOR).parent_path());
    std::filesystem::copy_file(pki_.anchor(), HELPER_ANCHOR, std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override {
    if (helper_.pid > 0) {
      ::kill(helper_.pid, SIGKILL);
      ::waitpid(helper_.pid, nullptr, 0);
    }
    if (helper_.stdin_fd >= 0) ::close(helper_.stdin_fd);
    std::filesystem::remove(HELPER_ANCHOR);
  }

  std::string socket_path() const { return runtime_ + "/tkrtc/" + kService + ".sock"; }

  // team: sign the helper copy with it; empty: leave it unsigned.
  void start_helper(const std::string& team, int activation_fd = -1) {
    const std::string program = pki_.copy_program(HELPER_PROGRAM, "TavikWebRTCHelper");
    if (!team.empty()) {
      ASSERT_TRUE(pki_.sign(program, team));
    }
    launched_ = std::chrono::steady_clock::now();
    helper_ = spawn(program, {}, runtime_, helper_log(), activation_fd);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!std::filesystem::exists(socket_path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket_path())) << read_file(helper_log());
  }

  std::string helper_log() const { return pki_.file("helper.log"); }

  enum class Signing { team, unsigned_, broken, foreign };
  // Runs a copy of the test application signed as asked; returns its output.
  std::string run_app(const std::string& name, Signing how, const std::string& team,
                      const std::vector<std::string>& steps) {
    const std::string program = pki_.copy_program(APP_PROGRAM, name);
    if (how == Signing::team || how == Signing::broken) pki_.sign(program, team);
    if (how == Signing::foreign) pki_.sign(program, team, true);
    if (how == Signing::broken) std::ofstream(program, std::ios::binary | std::ios::app) << '\0';
    const std::string out = pki_.file(name + ".out");
    Spawned app = spawn(program, steps, runtime_, out);
    ::close(app.stdin_fd);
    std::optional<int> status = wait_exit(app.pid, kWait);
    EXPECT_TRUE(status) << name << " did not finish";
    if (!status) {
      ::kill(app.pid, SIGKILL);
      ::waitpid(app.pid, nullptr, 0);
    }
    return read_file(out);
  }

  bool helper_running() { return !wait_exit(helper_.pid, 0ms).has_value(); }

  tkrtc_test::TestPki pki_;
  std::string runtime_;
  Spawned helper_;
  std::chrono::steady_clock::time_point launched_;
};

const std::string kRefusal = "[helper] Couldn't require the app's signature; refusing the connection";

TEST_F(HelperProcess, AnApplicationOfTheSameTeamIsServed) {
  start_helper("TEAMA1");
  const std::string out = run_app("app", Signing::team, "TEAMA1",
                                  {"unknown", "malformed", "noreply", "listen", "shutdown", "events"});
  EXPECT_EQ(out,
            "unknown r=-1 b=0\n"
            "malformed r=-1 b=0\n"
            "noreply sent\n"
            "listen r=3 b=0\n"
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
  struct Case {
    const char* name;
    Signing how;
    const char* team;
  };
  const std::vector<Case> cases = {
      {"other-team", Signing::team, "TEAMB2"},
      {"unsigned", Signing::unsigned_, ""},
      {"broken-signature", Signing::broken, "TEAMA1"},
      {"foreign-anchor", Signing::foreign, "TEAMA1"},
      {"longer-team", Signing::team, "TEAMA12"},
  };
  size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_app(c.name, c.how, c.team, {"listen"}), "listen error\n");
    EXPECT_EQ(count_of(read_file(helper_log()), kRefusal), ++refusals);
  }
  EXPECT_EQ(run_app("good", Signing::team, "TEAMA1", {"shutdown"}), "shutdown r=0 b=0\n");
  EXPECT_TRUE(helper_running());
}

TEST_F(HelperProcess, AHelperWithoutAUsableTeamRefusesEveryone) {
  for (const std::string team : {"", "AB.CD"}) {
    SCOPED_TRACE(team.empty() ? "unsigned helper" : team);
    start_helper(team);
    EXPECT_EQ(run_app("app", Signing::team, team.empty() ? "TEAMA1" : team, {"listen"}), "listen error\n");
    EXPECT_EQ(count_of(read_file(helper_log()), kRefusal), 1u);
    ::kill(helper_.pid, SIGKILL);
    ::waitpid(helper_.pid, nullptr, 0);
    helper_.pid = -1;
    std::filesystem::remove(socket_path());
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
}

// The one test that waits for real time to pass.
TEST_F(HelperProcess, ExitsWithStatusZeroWhenTheLastConnectionEndsAfterElevenSeconds) {
  start_helper("TEAMA1");
  EXPECT_EQ(run_app("early", Signing::team, "TEAMA1", {"shutdown"}), "shutdown r=0 b=0\n");
  // The only connection ended well before eleven seconds: the helper stays, with no timer.
  EXPECT_FALSE(wait_exit(helper_.pid, 500ms).has_value());
  std::this_thread::sleep_until(launched_ + 12s);
  EXPECT_TRUE(helper_running());
  EXPECT_EQ(run_app("late", Signing::team, "TEAMA1", {"shutdown"}), "shutdown r=0 b=0\n");
  std::optional<int> status = wait_exit(helper_.pid, kWait);
  ASSERT_TRUE(status) << "the helper did not exit";
  EXPECT_EQ(*status, 0) << read_file(helper_log());
  helper_.pid = -1;
}

}  // namespace
