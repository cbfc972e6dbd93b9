// Lets a test wait until another thread of the process is blocked (asleep in the kernel on a
// lock, a condition or a read) instead of pausing for a guessed time.
#ifndef TKRTC_TESTS_SUPPORT_THREAD_STATE_H
#define TKRTC_TESTS_SUPPORT_THREAD_STATE_H

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace tkrtc_test {

// The calling thread's kernel id, for wait_until_blocked.
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True once thread `tid` of this process sleeps in the kernel; false when `gone` holds first
// (the thread went past the point it should block at) or after `limit`.
inline bool wait_until_blocked(pid_t tid, const std::function<bool()> &gone,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    if (gone()) return false;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // "tid (name) S ...": the state follows the closing parenthesis of the name.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace tkrtc_test

#endif  // TKRTC_TESTS_SUPPORT_THREAD_STATE_H
