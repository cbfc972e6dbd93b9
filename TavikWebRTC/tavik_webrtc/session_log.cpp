// The session's lines in the library's log (session_log.h).
#include "session_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "session.h"

namespace tkrtc_internal {

namespace {

std::atomic<uint32_t> g_next_serial{1};

const char *role_name(const tkrtc_session *s) {
  switch (s->config.role) {
    case TKRTC_ROLE_VIEWER:
      return "viewer";
    case TKRTC_ROLE_HOST:
      return "host";
    default:
      return "session";
  }
}

const char *state_name(int state) {
  switch (state) {
    case TKRTC_STATE_NEW:
      return "new";
    case TKRTC_STATE_CONNECTING:
      return "connecting";
    case TKRTC_STATE_CONNECTED:
      return "connected";
    case TKRTC_STATE_DISCONNECTED:
      return "disconnected";
    case TKRTC_STATE_FAILED:
      return "failed";
    case TKRTC_STATE_CLOSED:
      return "closed";
    default:
      return "?";
  }
}

}  // namespace

// True means the caller should write the text as a warning. Repeats within kRepeatWindow return
// false and are only counted, and the first one after it returns true with that count in `folded`.
// For example, one warning, two quick repeats and a late one give true, false, false, then true
// with 2.
bool RepeatFold::warn(const std::string &text, Time now, uint32_t &folded) {
  folded = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen &e) { return e.text == text; });
  if (it == seen_.end()) {
    // Keeps the list at no more than kTexts entries. The evicted entry's count of folded repeats
    // is dropped with it.
    if (seen_.size() >= kTexts) {
      // The text warned longest ago goes; its next report is a warning of its own again.
      seen_.erase(std::min_element(seen_.begin(), seen_.end(),
                                   [](const Seen &a, const Seen &b) { return a.warned < b.warned; }));
    }
    seen_.push_back(Seen{text, now, 0});
    return true;
  }
  // The window runs from the last warning, and a repeat does not move `warned`, so an error that
  // never pauses still surfaces once per window.
  if (now - it->warned < kRepeatWindow) {
    ++it->folded;
    return false;
  }
  folded = it->folded;
  it->folded = 0;
  it->warned = now;
  return true;
}

// Relaxed order is enough: the serial only has to differ between sessions and publishes no other
// data.
void name_for_log(tkrtc_session *s) { s->log.serial = g_next_serial.fetch_add(1, std::memory_order_relaxed); }

void vlog_session(const tkrtc_session *s, tkrtc::LogLevel level, const char *format, va_list args) {
  if (!tkrtc::log_enabled(level)) return;
  char text[900];
  // Longer text is cut to 899 characters. It is then passed on as an argument, so a percent sign
  // in it is not read as a format again.
  if (std::vsnprintf(text, sizeof text, format, args) < 0) return;
  tkrtc::log(level, "%s %u: %s", role_name(s), static_cast<unsigned>(s->log.serial), text);
}

void log_session(const tkrtc_session *s, tkrtc::LogLevel level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vlog_session(s, level, format, args);
  va_end(args);
}

void log_error_report(tkrtc_session *s, int code, const char *text) {
  if (!tkrtc::log_enabled(tkrtc::LogLevel::Warning)) return;
  // The fold builds a std::string from this, which must not be given a null pointer.
  const char *shown = text != nullptr ? text : "";
  uint32_t folded = 0;
  bool warn = true;
  try {
    // Folding goes by the text alone, so the same text under two codes shares one entry.
    warn = s->log.errors.warn(shown, std::chrono::steady_clock::now(), folded);
  } catch (...) {
    // Out of memory for the text's entry: it is written as a warning, unfolded.
  }
  if (!warn) {
    log_session(s, tkrtc::LogLevel::Debug, "error %d: %s", code, shown);
  } else if (folded != 0) {
    log_session(s, tkrtc::LogLevel::Warning, "error %d: %s (and %u times more since this line last came, at debug)",
                code, shown, static_cast<unsigned>(folded));
  } else {
    log_session(s, tkrtc::LogLevel::Warning, "error %d: %s", code, shown);
  }
}

void log_state_report(tkrtc_session *s, int state) {
  // Swapping in one atomic step lets only one of two threads reporting the same new state log it
  // at info.
  const int shown = s->log.shown_state.exchange(state);
  log_session(s, shown == state ? tkrtc::LogLevel::Debug : tkrtc::LogLevel::Info, "state %d (%s)", state,
              state_name(state));
}

}  // namespace tkrtc_internal
