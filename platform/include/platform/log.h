// The service log: syslog, with the program's identifier, messages tagged with a category,
// error level only (the only level the helper uses).
#pragma once

#include <string>
#include <string_view>

namespace tkrtc_platform {

class Log {
 public:
  // mirror_to_stderr also writes every line to standard error (for test builds, where no
  // syslog daemon may be listening).
  Log(std::string identifier, std::string category, bool mirror_to_stderr = false);
  void error(std::string_view message) const;

 private:
  std::string identifier_;
  std::string category_;
};

}  // namespace tkrtc_platform
