#include "platform/log.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace tkrtc_platform {
namespace {
std::once_flag g_open_once;
// openlog keeps the pointer it is given, so the identifier lives for the whole process.
char g_identifier[128];
}  // namespace

bool syslog_socket_present() {
  struct stat st {};
  return ::stat(_PATH_LOG, &st) == 0 && S_ISSOCK(st.st_mode);
}

Log::Log(std::string identifier, std::string category, bool mirror_to_stderr)
    : identifier_(std::move(identifier)),
      category_(std::move(category)),
      writes_stderr_(mirror_to_stderr || !syslog_socket_present()) {
  std::call_once(g_open_once, [&] {
    std::snprintf(g_identifier, sizeof(g_identifier), "%s", identifier_.c_str());
    // LOG_PERROR writes each line to standard error whether or not the socket takes it.
    ::openlog(g_identifier, LOG_PID | LOG_NDELAY | (writes_stderr_ ? LOG_PERROR : 0), LOG_USER);
  });
}

void Log::error(std::string_view message) const {
  // The text always goes in as an argument, never as the format.
  ::syslog(LOG_ERR, "[%s] %.*s", category_.c_str(), static_cast<int>(message.size()), message.data());
}

}  // namespace tkrtc_platform
