// The helper as a real process, with real applications around it: the fixture of the process
// tests. Each test gets a private runtime folder, throwaway signing material, a copy of the
// helper signed as it asks and copies of the test application and of the hostile peer signed
// (or not) as each case needs. A relaying test application (relay_app.cpp) hands request
// frames from the test to the helper and the helper's replies and events back, so that a test
// drives the helper as the application would. A suite defines HELPER_PROGRAM, HELPER_ANCHOR
// and APP_PROGRAM.
#ifndef TKRTC_TESTS_HELPER_PROCESS_H
#define TKRTC_TESTS_HELPER_PROCESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../platform/test_pki.h"
#include "platform/frame.h"
#include "platform/value.h"

namespace helper_process {

using namespace std::chrono_literals;

inline constexpr const char* kService = "com.tavik.TavikWebRTCHelper";
inline constexpr auto kWait = 30s;
inline const std::string kRefusal = "[helper] Couldn't require the app's signature; refusing the connection";

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Writes a decimal number without the C library, for use between fork and exec.
inline void put_decimal(char* out, long value) {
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
  int stdin_fd = -1;   // write end of the child's standard input
  int stdout_fd = -1;  // read end of its standard output, when it was asked for
};

struct SpawnOptions {
  std::vector<std::string> env;  // entries added to the child's environment
  int activation_fd = -1;        // handed over as descriptor 3 with the socket-activation variables
  bool traced = false;           // the child runs under this process as its tracer
  bool pipe_stdout = false;      // its standard output comes back through a pipe (stdout_fd)
};

// Starts program with args; stderr, and stdout unless it is piped, go to output.
inline Spawned spawn(const std::string& program, const std::vector<std::string>& args, const std::string& runtime,
                     const std::string& output, const SpawnOptions& options = {}) {
  std::vector<std::string> env_text = {"XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& entry : options.env) {
    // An entry given here replaces one of the same name.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env_text, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env_text.push_back(entry);
  }
  if (options.activation_fd >= 0) env_text.push_back("LISTEN_FDS=1");
  char listen_pid[64] = "LISTEN_PID=";
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  if (options.activation_fd >= 0) envp.push_back(listen_pid);
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2] = {-1, -1};
  EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  if (options.pipe_stdout) {
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  }
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out, 0);
  Spawned s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(options.pipe_stdout ? out_pipe[1] : out, 1);
    ::dup2(out, 2);
    if (options.activation_fd >= 0) {
      // dup2 onto itself would leave the close-on-exec flag in place.
      if (options.activation_fd == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(options.activation_fd, 3);
      }
      put_decimal(listen_pid + 11, static_cast<long>(::getpid()));
    }
    if (options.traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out);
  s.stdin_fd = in_pipe[1];
  if (options.pipe_stdout) {
    ::close(out_pipe[1]);
    s.stdout_fd = out_pipe[0];
  }
  return s;
}

// The exit status (128 + signal for a signal), or nothing if the process is still running
// when the wait ends. A traced child is let go on at every stop.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid && WIFSTOPPED(status)) {
      const int sig = WSTOPSIG(status);
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig == SIGTRAP ? 0 : sig)));
      continue;
    }
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

inline bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline bool read_all(int fd, uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, p + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// One frame of platform/frame.h from a pipe, or nothing at its end.
inline std::optional<tkrtc_platform::Frame> read_frame(int fd) {
  uint8_t prefix[4];
  if (!read_all(fd, prefix, 4)) return std::nullopt;
  const size_t length = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
  std::vector<uint8_t> payload(length);
  if (!read_all(fd, payload.data(), length)) return std::nullopt;
  return tkrtc_platform::decode_payload(payload.data(), payload.size());
}

// A number from the process's status file ("Threads", "VmHWM" in kB ...), or -1.
inline long proc_status(pid_t pid, const std::string& key) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Waits until the file holds a line that starts with prefix; returns that line.
inline std::optional<std::string> wait_for_line(const std::string& path, const std::string& prefix,
                                                std::chrono::milliseconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// How a copy of a program is signed: by a team under the test anchor, not at all, by a team
// and then changed, or by a team under an anchor the helper does not trust.
enum class Signing { team, unsigned_, broken, foreign };

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = pki_.file("run");
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    // The test build of the helper trusts the anchor at this path; this test makes it.
    std::filesystem::create_directories(std::filesystem::path(HELPER_ANCHOR).parent_path());
    ::chmod(std::filesystem::path(HELPER_ANCHOR).parent_path().c_str(), 0755);
    std::filesystem::copy_file(pki_.anchor(), HELPER_ANCHOR, std::filesystem::copy_options::overwrite_existing);
    ::chmod(HELPER_ANCHOR, 0644);
  }
  void TearDown() override {
    stop_helper();
    for (Spawned& s : others_) {
      if (s.stdin_fd >= 0) ::close(s.stdin_fd);
      if (s.pid > 0) {
        ::kill(s.pid, SIGKILL);
        ::waitpid(s.pid, nullptr, 0);
      }
    }
    std::filesystem::remove(HELPER_ANCHOR);
  }

  std::string socket_path() const { return runtime_ + "/tkrtc/" + kService + ".sock"; }

  // team: sign the helper copy with it; empty: leave it unsigned.
  void start_helper(const std::string& team, int activation_fd = -1, const char* program_path = HELPER_PROGRAM) {
    const std::string program = pki_.copy_program(program_path, "TavikWebRTCHelper");
    if (!team.empty()) {
      ASSERT_TRUE(pki_.sign(program, team));
    }
    // A socket left by an earlier helper of the test would look ready before the new one is.
    if (activation_fd < 0) std::filesystem::remove(socket_path());
    launched_ = std::chrono::steady_clock::now();
    SpawnOptions options;
    options.activation_fd = activation_fd;
    helper_ = spawn(program, {}, runtime_, helper_log(), options);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!std::filesystem::exists(socket_path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket_path())) << read_file(helper_log());
  }

  void stop_helper() {
    if (helper_.pid > 0) {
      ::kill(helper_.pid, SIGKILL);
      ::waitpid(helper_.pid, nullptr, 0);
      helper_.pid = -1;
    }
    if (helper_.stdin_fd >= 0) ::close(helper_.stdin_fd);
    helper_.stdin_fd = -1;
  }

  std::string helper_log() const { return pki_.file("helper.log"); }

  // A copy of program named name, signed as asked.
  std::string prepared(const char* program, const std::string& name, Signing how, const std::string& team) {
    const std::string copy = pki_.copy_program(program, name);
    if (how == Signing::team || how == Signing::broken) pki_.sign(copy, team);
    if (how == Signing::foreign) pki_.sign(copy, team, true);
    if (how == Signing::broken) std::ofstream(copy, std::ios::binary | std::ios::app) << '\0';
    return copy;
  }

  // Starts a copy of program that runs beside the test; its output goes to <name>.out.
  Spawned start(const char* program, const std::string& name, Signing how, const std::string& team,
                const std::vector<std::string>& args, const SpawnOptions& options = {}) {
    const std::string copy = prepared(program, name, how, team);
    Spawned s = spawn(copy, args, runtime_, output_of(name), options);
    others_.push_back(s);
    return s;
  }
  std::string output_of(const std::string& name) const { return pki_.file(name + ".out"); }

  // Closes the program's standard input and waits for it to finish; returns its output.
  std::string finish(const Spawned& s, const std::string& name) {
    for (Spawned& o : others_) {
      if (o.pid == s.pid && o.stdin_fd >= 0) {
        ::close(o.stdin_fd);
        o.stdin_fd = -1;
      }
    }
    std::optional<int> status = wait_exit(s.pid, kWait);
    EXPECT_TRUE(status) << name << " did not finish";
    if (!status) ::kill(s.pid, SIGKILL);
    for (Spawned& o : others_) {
      if (o.pid == s.pid) {
        if (!status) ::waitpid(s.pid, nullptr, 0);
        o.pid = -1;
      }
    }
    return read_file(output_of(name));
  }

  // Runs a copy of the test application signed as asked; returns its output.
  std::string run_app(const std::string& name, Signing how, const std::string& team,
                      const std::vector<std::string>& steps, const SpawnOptions& options = {}) {
    return finish(start(APP_PROGRAM, name, how, team, steps, options), name);
  }

  bool helper_running() { return !wait_exit(helper_.pid, 0ms).has_value(); }

  // A signed application (APP_PROGRAM, of team TEAMA1) that stays connected, once it has been
  // answered. A test that admits one short-lived application after another, or checks that the
  // helper is still up after the last one, needs it: on a slow run (the sanitizers, a loaded
  // machine) the helper may have run eleven seconds when one of them ends, and with no other
  // connection left it would end by its exit rule.
  Spawned keep_connected() {
    // A request that leaves no line in the log, so that the test's own lines are all there is.
    Spawned keeper = start(APP_PROGRAM, "keeper", Signing::team, "TEAMA1", {"shutdown", "hold"});
    EXPECT_EQ(wait_for_line(output_of("keeper"), "shutdown "), "shutdown r=0 b=0");
    return keeper;
  }

  tkrtc_test::TestPki pki_;
  std::string runtime_;
  Spawned helper_;
  std::vector<Spawned> others_;
  std::chrono::steady_clock::time_point launched_;
};

// The signed relaying test application (relay_app.cpp): what the test hands it goes to the helper as the
// application's requests, and the helper's replies and events come back to the test. Messages
// holding "app" are commands for the application itself (quit, or a relayed viewer inside it),
// and its own reports come back holding "app" too.
class RelayApp {
 public:
  RelayApp(const std::string& program, const std::string& runtime, const std::string& output) {
    SpawnOptions options;
    options.pipe_stdout = true;
    process_ = spawn(program, {}, runtime, output, options);
    reader_ = std::thread([this] { readLoop(); });
  }
  ~RelayApp() {
    quit();
    if (reader_.joinable()) reader_.join();
    if (process_.stdout_fd >= 0) ::close(process_.stdout_fd);
    if (process_.pid > 0 && !wait_exit(process_.pid, 10s)) {
      ::kill(process_.pid, SIGKILL);
      ::waitpid(process_.pid, nullptr, 0);
    }
  }
  RelayApp(const RelayApp&) = delete;
  RelayApp& operator=(const RelayApp&) = delete;

  // Sends a request and waits for its reply: a dictionary, or nothing when none came.
  std::optional<tkrtc_platform::Value> request(const tkrtc_platform::Value& message,
                                               std::chrono::milliseconds timeout = kWait) {
    if (!write(tkrtc_platform::FrameKind::request, message)) return std::nullopt;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !replies_.empty() || ended_; }) || replies_.empty()) {
      return std::nullopt;
    }
    tkrtc_platform::Value reply = std::move(replies_.front());
    replies_.pop_front();
    if (reply.get_string("app") != nullptr) {  // the helper gave no reply
      const std::string* why = reply.get_string("why");
      troubles_ += "no reply (" + (why != nullptr ? *why : std::string("?")) + "); ";
      return std::nullopt;
    }
    return reply;
  }
  // The status of a request's reply, or 999 when there was none.
  int64_t status(const tkrtc_platform::Value& message) {
    std::optional<tkrtc_platform::Value> reply = request(message);
    return reply && reply->get_int64("r") ? *reply->get_int64("r") : 999;
  }
  bool send(const tkrtc_platform::Value& message) { return write(tkrtc_platform::FrameKind::message, message); }

  // The first event (or, with app, report of the application) since the start that matches;
  // nothing when none came in time.
  std::optional<tkrtc_platform::Value> waitFor(const std::function<bool(const tkrtc_platform::Value&)>& match,
                                               std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<tkrtc_platform::Value> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const tkrtc_platform::Value& e : events_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::optional<tkrtc_platform::Value> waitForEvent(int64_t ev, std::chrono::milliseconds timeout = kWait) {
    return waitFor([ev](const tkrtc_platform::Value& e) { return e.get_int64("ev") == ev; }, timeout);
  }
  // Every event and report so far.
  std::vector<tkrtc_platform::Value> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t count(const std::function<bool(const tkrtc_platform::Value&)>& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const tkrtc_platform::Value& e : events_) n += match(e) ? 1 : 0;
    return n;
  }
  // What went wrong on the application's side of the connection: requests whose reply never
  // came and why, and messages its client refused to send (by op). Empty when nothing did.
  std::string troubles() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = troubles_;
    for (const tkrtc_platform::Value& e : events_) {
      const std::string* app = e.get_string("app");
      if (app == nullptr || *app != "send-failed") continue;
      const std::optional<int64_t> n = e.get_int64("op");
      text += "send of op " + (n ? std::to_string(*n) : std::string("?")) + " failed; ";
    }
    return text;
  }
  // Asks the application to end its connection and exit.
  void quit() {
    if (process_.stdin_fd < 0) return;
    tkrtc_platform::Value q = tkrtc_platform::Value::dictionary();
    q.set_string("app", "quit");
    write(tkrtc_platform::FrameKind::message, q);
    ::close(process_.stdin_fd);
    process_.stdin_fd = -1;
  }
  // Ends the application at once, as a crash would.
  void kill() {
    if (process_.pid > 0) {
      ::kill(process_.pid, SIGKILL);
      ::waitpid(process_.pid, nullptr, 0);
      process_.pid = -1;
    }
  }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    std::optional<int> status = wait_exit(process_.pid, limit);
    if (status) process_.pid = -1;
    return status;
  }

 private:
  bool write(tkrtc_platform::FrameKind kind, const tkrtc_platform::Value& body) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    const std::vector<uint8_t> frame =
        tkrtc_platform::encode_frame(kind, kind == tkrtc_platform::FrameKind::request ? 1 : 0, body);
    return process_.stdin_fd >= 0 && !frame.empty() && write_all(process_.stdin_fd, frame);
  }
  void readLoop() {
    while (std::optional<tkrtc_platform::Frame> frame = read_frame(process_.stdout_fd)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (frame->kind == tkrtc_platform::FrameKind::reply) {
        replies_.push_back(std::move(frame->body));
      } else {
        events_.push_back(std::move(frame->body));
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  Spawned process_;
  std::thread reader_;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<tkrtc_platform::Value> replies_;
  std::vector<tkrtc_platform::Value> events_;
  std::string troubles_;  // guarded by mutex_
  bool ended_ = false;
};

}  // namespace helper_process

#endif  // TKRTC_TESTS_HELPER_PROCESS_H
