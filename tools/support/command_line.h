// Reading "--name [value]" options for the demo's programs. Every argument error ends the
// program in the one form of tkrtc_usage.h: the problem, the usage, exit status 2.
#pragma once

#include <cstdlib>
#include <string>

#include "tkrtc_usage.h"

namespace tkrtc_demo {

class CommandLine {
 public:
  // program: the name argument errors start with; usage: what --help prints.
  CommandLine(int argc, char** argv, const char* program, const char* usage)
      : argc_(argc), argv_(argv), program_(program), usage_(usage) {}

  // The next option's name; false once all are read. "--help" (or "-h") prints the usage on
  // standard output and ends the program with status 0.
  bool next(std::string& name) {
    if (i_ + 1 >= argc_) return false;
    name = argv_[++i_];
    current_ = name;
    if (tkrtc_is_help(name.c_str())) tkrtc_usage_help(usage_);
    return true;
  }
  // The value that follows the current option.
  std::string value() {
    if (i_ + 1 >= argc_) error("option " + current_ + " needs a value");
    return argv_[++i_];
  }
  // The value as a whole number from lo to hi.
  int number(int lo, int hi) {
    const std::string text = value();
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < lo || v > hi)
      error(current_ + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " +
            text);
    return int(v);
  }
  // The current option is not one of the program's.
  [[noreturn]] void unknown() const { tkrtc_unknown_option(program_, current_.c_str(), usage_); }
  // Any other argument error: a missing option, a bad value, options that need each other.
  [[noreturn]] void error(const std::string& problem) const { tkrtc_usage_error(program_, problem.c_str(), usage_); }
  // The name of the option being read.
  const std::string& current() const { return current_; }

 private:
  int argc_;
  char** argv_;
  const char* program_;
  const char* usage_;
  int i_ = 0;
  std::string current_;
};

}  // namespace tkrtc_demo
