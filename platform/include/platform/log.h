// The service log: syslog, with the program's identifier, messages tagged with a category,
// error level only (the only level the helper uses). Where no syslog socket exists (no
// /dev/log: containers, minimal machines) the lines would vanish, so they go to standard error
// instead; mirror_to_stderr sends them there as well as to syslog.
#pragma once

#include <string>
#include <string_view>

namespace tkrtc_platform {

class Log {
 public:
  // mirror_to_stderr also writes every line to standard error (a helper started by hand with
  // --log-stderr, test builds).
  Log(std::string identifier, std::string category, bool mirror_to_stderr = false);
  void error(std::string_view message) const;
  // Whether the lines reach standard error (mirrored, or no syslog socket).
  bool writes_stderr() const { return writes_stderr_; }

 private:
  std::string identifier_;
  std::string category_;
  bool writes_stderr_ = false;
};

// Whether a syslog daemon listens on this machine's log socket (/dev/log).
bool syslog_socket_present();

}  // namespace tkrtc_platform
