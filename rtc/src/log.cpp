#include "log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace rtc::log {

namespace {

// The level is read on every log statement, so it is atomic; the sinks change rarely and
// are guarded together with the write itself, which also serialises records.
std::atomic<int> gLevel{RTC_LOG_NONE};
std::mutex gSinkMutex;
bool gStdout = false;
rtcLogCallbackFunc gCallback = nullptr;

} // namespace

void init(rtcLogLevel level, rtcLogCallbackFunc cb) {
  std::lock_guard lock(gSinkMutex);
  if (level < RTC_LOG_NONE || level > RTC_LOG_VERBOSE)
    level = RTC_LOG_VERBOSE;
  gLevel = level;
  if (cb)
    gCallback = cb;
  else {
    gCallback = nullptr;
    gStdout = true;
  }
}

bool enabled(rtcLogLevel level) {
  int current = gLevel.load(std::memory_order_relaxed);
  return current != RTC_LOG_NONE && level <= current;
}

void write(rtcLogLevel level, const char *function, int line, const std::string &text) {
  std::string record = std::string(function ? function : "?") + "@" + std::to_string(line) + ": " + text;
  std::lock_guard lock(gSinkMutex);
  if (gStdout) {
    static const char *const names[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERBOSE"};
    std::fprintf(stdout, "rtc %-7s %s\n", names[level], record.c_str());
    std::fflush(stdout);
  }
  if (gCallback) {
    try {
      gCallback(level, record.c_str());
    } catch (...) {
    }
  }
}

} // namespace rtc::log
