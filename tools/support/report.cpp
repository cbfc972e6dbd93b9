/*
 * Formats record lines, writes them to standard output and splits such lines back into words.
 * report() formats into a fixed buffer and passes the result to report_line(), which holds one
 * process-wide lock for the whole write_all() loop. write_all() takes no lock itself, so a child
 * forked while another thread is reporting cannot block on it.
 */
#include "report.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tkrtc_demo {

namespace {
std::mutex g_out;
}

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

void report_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  // Whole lines under one lock: the runner reads a pipe, and a line must not be split by
  // another thread's line.
  std::lock_guard<std::mutex> lock(g_out);
  write_all(STDOUT_FILENO, whole.data(), whole.size());
}

void report(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the full text needs, not what fitted: for a 1500-character record
  // n is 1500, and the line is cut to 1023.
  report_line(std::string_view(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1));
}

void report_failure(const std::string& text) {
  report("error %s", text.c_str());
  std::exit(1);
}

const char* session_state_name(int64_t state) {
  static const char* kNames[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  return state >= 0 && state <= 5 ? kNames[state] : "?";
}

// The words are views into the caller's characters, which must outlive them. Runs of blanks yield
// no empty words, so a blank line gives an empty vector.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace tkrtc_demo
