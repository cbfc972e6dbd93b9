// What the library's log says about one session: every line names the session ("viewer 3",
// "host 1"), every report the application hears through on_error and on_state also goes to the
// log, and a report that repeats quickly does not fill it.
//
// Repeats: a host refusing junk under a flood, or a viewer failing the same dial again and
// again, raises the same on_error text many times. The first one of a text is a warning line;
// the same text again within kRepeatWindow of that line goes to the debug level, and the next
// warning of that text says how many were passed over. A state the log has just shown is shown
// again only at the debug level (a viewer that cannot reach its host reports "disconnected"
// after every dial).
#ifndef TKRTC_SESSION_LOG_H
#define TKRTC_SESSION_LOG_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

struct tkrtc_session;

namespace tkrtc_internal {

// Decides, per on_error text, whether a report is a warning line or a repeat to fold away.
class RepeatFold {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // Texts repeating faster than this fold into the next warning of that text.
  static constexpr std::chrono::seconds kRepeatWindow{5};
  // Texts remembered; beyond this the one warned longest ago is forgotten.
  static constexpr size_t kTexts = 16;

  // True when `text` at `now` is a warning line; `folded` is then the count of repeats passed
  // over since the last warning of that text. False for a repeat to fold.
  bool warn(const std::string &text, Time now, uint32_t &folded);

 private:
  struct Seen {
    std::string text;
    Time warned{};
    uint32_t folded = 0;
  };
  std::mutex mutex_;
  std::vector<Seen> seen_;  // mutex_
};

// The log's memory of one session (a member of the session record).
struct SessionLog {
  uint32_t serial = 0;               // "viewer <serial>": numbered in order of creation
  std::atomic<int> shown_state{-1};  // the state last shown at the info level
  RepeatFold errors;
};

// Numbers a new session for its log lines.
void name_for_log(tkrtc_session *s);

// Writes one line for the session: its name, then the text.
void log_session(const tkrtc_session *s, tkrtc::LogLevel level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void vlog_session(const tkrtc_session *s, tkrtc::LogLevel level, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// The line of an on_error report: a warning, or a debug line for a quick repeat.
void log_error_report(tkrtc_session *s, int code, const char *text);
// The line of an on_state report: info for a change, debug for the state just shown.
void log_state_report(tkrtc_session *s, int state);

}  // namespace tkrtc_internal

#endif  // TKRTC_SESSION_LOG_H
