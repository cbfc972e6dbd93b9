// A peer in a child process speaking the line protocol (lineproto.hpp) on its stdin/stdout:
// lines go to it under a mutex, its lines are read on a thread and handed to a callback.
#pragma once

#include "lineproto.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class ChildPeer {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // How the child is asked to end when this object goes.
  enum class Shutdown {
    // Send "X", close its stdin, give it 3 s to exit, then kill it; the reader is joined last.
    QuitLine,
    // Close its stdin and join the reader (the child ends its output on end of input); a child
    // not reaped by wait() is killed after that.
    CloseInput,
  };

  // `argv[0]` is the program to run; `env` is set in the child only.
  explicit ChildPeer(std::vector<std::string> argv, Env env = {}, Shutdown shutdown = Shutdown::QuitLine)
      : shutdown_(shutdown) {
    if (argv.empty()) return;
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      close(in[1]);
      close(out[0]);
      return;
    }
    toChild_ = in[1];
    fromChild_ = fdopen(out[0], "r");
  }

  ~ChildPeer() {
    if (shutdown_ == Shutdown::QuitLine) send("X", "-", "-");
    if (toChild_ >= 0) close(toChild_);
    if (shutdown_ == Shutdown::QuitLine && pid_ > 0 && !reaped_) {
      pid_t ended = 0;
      for (int i = 0; i < 300 && (ended = waitpid(pid_, nullptr, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (ended == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      reaped_ = true;
    }
    if (reader_.joinable()) reader_.join();
    if (fromChild_) fclose(fromChild_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  ChildPeer(const ChildPeer &) = delete;
  ChildPeer &operator=(const ChildPeer &) = delete;

  // The child's process id, or -1 when it could not be started.
  pid_t pid() const { return pid_; }

  // True when the whole line was written.
  bool send(const std::string &tag, const std::string &field, const std::string &text) {
    std::lock_guard lock(writeMutex_);
    const std::string line = lineproto::format(tag, field, text);
    return toChild_ >= 0 && write(toChild_, line.data(), line.size()) == ssize_t(line.size());
  }

  // Reads the child's lines on a thread and hands each well-formed one to `fn`; call once.
  void read(std::function<void(const lineproto::Line &)> fn) {
    if (!fromChild_) return;
    reader_ = std::thread([this, fn] {
      char *buf = nullptr;
      size_t cap = 0;
      ssize_t n;
      while ((n = getline(&buf, &cap, fromChild_)) > 0) {
        std::string line(buf, size_t(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lineproto::Line l;
        if (lineproto::parse(line, l)) fn(l);
      }
      free(buf);
    });
  }

  // Exit status, -2 when it ended by a signal, or -1 when it did not end within the timeout.
  int wait(std::chrono::seconds timeout) {
    if (pid_ <= 0 || reaped_) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  Shutdown shutdown_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int toChild_ = -1;
  FILE *fromChild_ = nullptr;
  std::mutex writeMutex_;
  std::thread reader_;
};
