// Reading "--name [value]" options for the demo's programs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tkrtc_demo {

class CommandLine {
 public:
  // `fail` is called with a message for an option that lacks its value or a bad number; it is
  // expected not to return.
  CommandLine(int argc, char** argv, std::function<void(const std::string&)> fail)
      : argc_(argc), argv_(argv), fail_(std::move(fail)) {}

  // The next option's name; false once all are read. "--help" (or "-h") prints `usage` on
  // standard output and ends the program with status 0 when a usage text was given.
  bool next(std::string& name) {
    if (i_ + 1 >= argc_) return false;
    name = argv_[++i_];
    current_ = name;
    if ((name == "--help" || name == "-h") && usage_ != nullptr) {
      std::fputs(usage_, stdout);
      std::exit(0);
    }
    return true;
  }
  // The text --help prints.
  void set_usage(const char* usage) { usage_ = usage; }
  // The value that follows the current option.
  std::string value() {
    if (i_ + 1 >= argc_) fail_("option " + current_ + " needs a value");
    return i_ + 1 < argc_ ? argv_[++i_] : std::string();
  }
  // The value as a whole number from lo to hi.
  int number(int lo, int hi) {
    const std::string text = value();
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < lo || v > hi)
      fail_(current_ + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return int(v);
  }

 private:
  int argc_;
  char** argv_;
  std::function<void(const std::string&)> fail_;
  int i_ = 0;
  std::string current_;
  const char* usage_ = nullptr;
};

}  // namespace tkrtc_demo
