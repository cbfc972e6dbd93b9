#include "platform/log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace tkrtc_platform {
namespace {
std::once_flag g_open_once;
// openlog keeps the pointer it is given, so the identifier lives for the whole process.
char g_identifier[128];
}  // namespace

Log::Log(std::string identifier, std::string category, bool mirror_to_stderr)
    : identifier_(std::move(identifier)), category_(std::move(category)) {
  std::call_once(g_open_once, [&] {
    std::snprintf(g_identifier, sizeof(g_identifier), "%s", identifier_.c_str());
    ::openlog(g_identifier, LOG_PID | LOG_NDELAY | (mirror_to_stderr ? LOG_PERROR : 0), LOG_USER);
  });
}

void Log::error(std::string_view message) const {
  // The text always goes in as an argument, never as the format.
  ::syslog(LOG_ERR, "[%s] %.*s", category_.c_str(), static_cast<int>(message.size()), message.data());
}

}  // namespace tkrtc_platform
