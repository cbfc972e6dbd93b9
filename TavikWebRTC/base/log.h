// The library's own log: one line per record on standard output, beside the WebRTC stack's
// lines and in their layout ("tkrtc INFO    text" next to "rtc INFO    where: text"), at the
// level tkrtc_set_log_level set last. Nothing is written before that call.
//
// Every record is formatted first and written by one call, so the lines of several threads
// never run into each other. A record never holds a key, a secret or key bytes: callers log
// what happened and why, never what was exchanged.
#ifndef TKRTC_BASE_LOG_H
#define TKRTC_BASE_LOG_H

#include <cstdarg>
#include <string>

namespace tkrtc {

// The levels of tkrtc_set_log_level (TKRTC_LOG_ERROR .. TKRTC_LOG_DEBUG).
enum class LogLevel : unsigned int { Error = 1, Warning = 2, Info = 3, Debug = 4 };

// The level tkrtc_set_log_level was given; a value above Debug means Warning, 0 logs nothing.
void set_log_level(unsigned int level) noexcept;
bool log_enabled(LogLevel level) noexcept;

// Writes one record at `level` when that level is logged. A record longer than a line's room
// (about 1 KB) is cut; control characters (a newline in a caller's text, say) become '?', so a
// record is always exactly one line.
void log(LogLevel level, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
void vlog(LogLevel level, const char *format, va_list args) noexcept __attribute__((format(printf, 2, 0)));

void log_error(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void log_warning(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void log_info(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void log_debug(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The first `bytes` bytes of a public key as hex (at most 8), to tell glasses apart in a line.
// Only ever for public keys.
std::string short_public_key(const unsigned char *key, unsigned int bytes = 4);

}  // namespace tkrtc

#endif  // TKRTC_BASE_LOG_H
