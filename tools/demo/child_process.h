// The demo runner's child processes: the helper, the host application and the viewer, each
// started with the descriptors and environment it needs, read line by line through a pipe,
// and reaped with the CPU time it used.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tkrtc_demo_run {

struct SpawnSpec {
  std::vector<std::string> argv;
  // Variables added to (or replacing those of) the runner's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Descriptors handed to the child: (descriptor in the runner, number in the child).
  std::vector<std::pair<int, int>> fds;
  // Socket activation: LISTEN_PID is set to the child's own process id.
  bool listen_pid = false;
  // Standard input and output through pipes to the runner; otherwise input is empty and output
  // goes to the log.
  bool pipes = true;
  std::string log_path;  // standard error (and output without pipes); appended to
};

class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> spawn(std::string name, const SpawnSpec& spec, std::string* error);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  int output_fd() const { return out_fd_; }  // -1 once the output has ended

  // Reads what the child has written and returns its complete lines.
  std::vector<std::string> read_lines();
  bool send_line(std::string_view line);
  void close_input();

  // Reaps the child if it has ended; true once it has.
  bool poll_exit();
  // Waits up to `patience` for the child to end; true once it has.
  bool wait_exit(std::chrono::milliseconds patience);
  void signal(int sig);

  bool exited() const { return exited_; }
  // The exit status as the shell shows it (128 + signal for a killed child).
  int exit_code() const { return exit_code_; }
  double cpu_seconds() const { return cpu_seconds_; }

 private:
  ChildProcess() = default;

  std::string name_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  bool exited_ = false;
  int exit_code_ = 0;
  double cpu_seconds_ = 0;
};

}  // namespace tkrtc_demo_run
