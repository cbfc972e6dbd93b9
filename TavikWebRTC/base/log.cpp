#include "base/log.h"

#include <atomic>
#include <cstdio>

namespace tkrtc {
namespace {

std::atomic<unsigned int> g_level{0};

// A line holds the prefix, the record and its newline; longer records are cut.
constexpr size_t kLineRoom = 1024;

const char *level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warning:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
  }
  return "?";
}

}  // namespace

void set_log_level(unsigned int level) noexcept {
  // Levels above Debug mean Warning, as for the stack.
  g_level.store(
      level > static_cast<unsigned int>(LogLevel::Debug) ? static_cast<unsigned int>(LogLevel::Warning) : level,
      std::memory_order_relaxed);
}

bool log_enabled(LogLevel level) noexcept {
  const unsigned int current = g_level.load(std::memory_order_relaxed);
  return current != 0 && static_cast<unsigned int>(level) <= current;
}

void vlog(LogLevel level, const char *format, va_list args) noexcept {
  if (!log_enabled(level)) return;
  char line[kLineRoom];
  // The stack's layout: the source, the level padded to seven, the text.
  int head = std::snprintf(line, sizeof line, "tkrtc %-7s ", level_name(level));
  if (head < 0) return;
  size_t used = static_cast<size_t>(head);
  const int body = std::vsnprintf(line + used, sizeof line - used, format, args);
  if (body < 0) return;
  used += static_cast<size_t>(body);
  if (used > sizeof line - 2) used = sizeof line - 2;  // cut, leaving room for the newline
  for (size_t i = static_cast<size_t>(head); i < used; ++i) {
    if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7F) line[i] = '?';
  }
  line[used++] = '\n';
  // One write per line: stdio locks the stream for each call, so lines of several threads (and
  // the stack's) never interleave.
  std::fwrite(line, 1, used, stdout);
  std::fflush(stdout);
}

void log(LogLevel level, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  vlog(level, format, args);
  va_end(args);
}

#define TKRTC_LOG_AT(name, level)               \
  void name(const char *format, ...) noexcept { \
    va_list args;                               \
    va_start(args, format);                     \
    vlog(level, format, args);                  \
    va_end(args);                               \
  }
TKRTC_LOG_AT(log_error, LogLevel::Error)
TKRTC_LOG_AT(log_warning, LogLevel::Warning)
TKRTC_LOG_AT(log_info, LogLevel::Info)
TKRTC_LOG_AT(log_debug, LogLevel::Debug)
#undef TKRTC_LOG_AT

std::string short_public_key(const unsigned char *key, unsigned int bytes) {
  static const char digits[] = "0123456789abcdef";
  if (bytes > 8) bytes = 8;
  std::string out;
  for (unsigned int i = 0; i < bytes; ++i) {
    out += digits[key[i] >> 4];
    out += digits[key[i] & 15];
  }
  return out;
}

}  // namespace tkrtc
