/*
 * Starts child processes with a chosen environment and descriptor layout, then exchanges lines
 * with them and collects their exit. spawn() prepares strings, pipes and log before fork, because
 * the child may do little more than system calls before exec. Afterwards the parent holds the pipe
 * ends and the process id; read_lines() drains output without blocking, and poll_exit() is the one
 * place that reaps and records the result. The destructor kills and reaps what still runs.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "report.h"

extern char** environ;

namespace tkrtc_demo_run {

namespace {

// Async-signal-safe decimal formatting for the child between fork and exec.
void format_pid(char* out, pid_t pid) {
  // Digits come out lowest first and are then copied in reverse: 407 is collected as 7, 0, 4 and
  // written as "407".
  char digits[16];
  int n = 0;
  auto v = static_cast<unsigned long>(pid);
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 15);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(std::string name, const SpawnSpec& spec, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = name + ": " + what + ": " + std::strerror(errno);
    return nullptr;
  };
  if (spec.argv.empty()) return fail("nothing to run");

  // Everything the child needs is prepared before fork: the child only rearranges descriptors
  // and calls exec.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // The "=" is part of the comparison, so replacing PATH leaves a variable such as PATH_EXTRA
    // alone.
    for (const auto& [key, value] : spec.env) replaced = replaced || entry.rfind(key + "=", 0) == 0;
    // Inherited LISTEN_ variables describe sockets meant for the runner, so they are not passed
    // on.
    if (!replaced && entry.rfind("LISTEN_", 0) != 0) env_text.emplace_back(entry);
  }
  for (const auto& [key, value] : spec.env) env_text.push_back(key + "=" + value);
  if (spec.listen_pid) {
    env_text.emplace_back("LISTEN_FDS=1");
    // Reserves room for the process id, which is known only after fork; the child fills it in
    // place without allocating.
    env_text.emplace_back("LISTEN_PID=" + std::string(24, '\0'));
  }
  std::vector<char*> envp;
  // These pointers refer into env_text, so it must not grow or change from here on.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The last entry is the null terminator, so the LISTEN_PID string sits second from the end.
  char* listen_pid_value = spec.listen_pid ? envp[envp.size() - 2] + std::strlen("LISTEN_PID=") : nullptr;
  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (spec.pipes && (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)) return fail("pipe");
  const int log_fd = spec.log_path.empty()
                         ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                         : ::open(spec.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) return fail("log file " + spec.log_path);
  // Which descriptor becomes which number in the child.
  std::vector<std::pair<int, int>> plan = {
      {spec.pipes ? in_pipe[0] : null_fd, 0}, {spec.pipes ? out_pipe[1] : log_fd, 1}, {log_fd, 2}};
  // Target numbers must stay below 64, where the child's temporary copies begin.
  plan.insert(plan.end(), spec.fds.begin(), spec.fds.end());
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    // The child dies with the runner, so nothing outlives an interrupted demo.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the runner died before prctl took effect, no signal will come; a changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // Every source is first copied above every target number, so no dup2 overwrites a source
    // still to be placed; the copies close on exec.
    for (auto& step : plan) step.first = ::fcntl(step.first, F_DUPFD_CLOEXEC, 64);
    // dup2 leaves close-on-exec off on the target, so these numbers survive exec while the other
    // descriptors opened here close. A source that could not be copied is -1 and ends the child.
    for (const auto& [src, target] : plan) {
      if (src < 0 || ::dup2(src, target) < 0) ::_exit(127);
    }
    if (listen_pid_value != nullptr) format_pid(listen_pid_value, ::getpid());
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. Descriptor 2 is already the log, so the message lands
    // there.
    tkrtc_demo::write_all(2, "cannot run ", 11);
    tkrtc_demo::write_all(2, argv[0], std::strlen(argv[0]));
    tkrtc_demo::write_all(2, "\n", 1);
    ::_exit(127);
  }

  ::close(log_fd);
  ::close(null_fd);
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  child->name_ = std::move(name);
  child->pid_ = pid;
  if (spec.pipes) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    child->in_fd_ = in_pipe[1];
    child->out_fd_ = out_pipe[0];
    ::fcntl(child->out_fd_, F_SETFL, ::fcntl(child->out_fd_, F_GETFL) | O_NONBLOCK);
  }
  return child;
}

ChildProcess::~ChildProcess() {
  // Once reaped, the process id may belong to another process, so it must not be signaled again.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  close_input();
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reads until the pipe is empty or closed, then cuts off the complete lines. With "a\nb\nc"
// pending it returns "a" and "b" and keeps "c" for the next call.
std::vector<std::string> ChildProcess::read_lines() {
  std::vector<std::string> lines;
  if (out_fd_ < 0) return lines;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ::close(out_fd_);
      out_fd_ = -1;
      if (!pending_.empty()) pending_.push_back('\n');  // a last line without its newline
    }
    break;
  }
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.emplace_back(pending_, start, nl - start);
  pending_.erase(0, start);
  return lines;
}

// True only if the whole line went out in one write; a closed input or a short write gives false.
bool ChildProcess::send_line(std::string_view line) {
  if (in_fd_ < 0) return false;
  std::string whole(line);
  whole.push_back('\n');
  // The runner ignores SIGPIPE: a child that has gone gives EPIPE here.
  return ::write(in_fd_, whole.data(), whole.size()) == ssize_t(whole.size());
}

void ChildProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

bool ChildProcess::poll_exit() {
  if (exited_) return true;
  int status = 0;
  rusage usage{};
  const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
  // wait4 returns 0 while the child is still running, so the fields below stay unset until it has
  // ended.
  if (r != pid_) return false;
  exited_ = true;
  // Exit status 3 stays 3; a child killed by SIGKILL, signal 9, gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // User and system time are added: 1 s 200000 us and 0 s 50000 us make 1.25 s.
  cpu_seconds_ = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return true;
}

// Polls every 10 ms and checks the child before the clock, so a patience of zero still reaps one
// that has ended.
bool ChildProcess::wait_exit(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!poll_exit()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ChildProcess::signal(int sig) {
  if (!exited_ && pid_ > 0) ::kill(pid_, sig);
}

}  // namespace tkrtc_demo_run
