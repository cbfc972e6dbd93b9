#include "nicelog.hpp"

#include "log.hpp"

#include <glib.h>
#include <nice/agent.h>

#include <mutex>

namespace rtc::impl {

namespace {

void glibHandler(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer) {
  rtcLogLevel level = RTC_LOG_VERBOSE;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    level = RTC_LOG_ERROR;
  else if (flags & G_LOG_LEVEL_WARNING)
    level = RTC_LOG_WARNING;
  if (!log::enabled(level))
    return;
  log::write(level, domain ? domain : "glib", 0, message ? message : "");
}

} // namespace

void routeLibniceLog(rtcLogLevel level) {
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    g_log_set_handler("libnice", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      glibHandler, nullptr);
  });
  // libnice only produces its debug output when asked; it is very chatty, so only at VERBOSE.
  nice_debug_enable(level >= RTC_LOG_VERBOSE ? TRUE : FALSE);
  if (level < RTC_LOG_VERBOSE)
    nice_debug_disable(TRUE);
}

} // namespace rtc::impl
