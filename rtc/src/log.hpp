// Stack-wide logger behind rtcInitLogger: records go to the application's callback or to
// stdout, serialised, as "function@line: text".
#pragma once

#include "rtc.h"

#include <sstream>
#include <string>

namespace rtc::log {

void init(rtcLogLevel level, rtcLogCallbackFunc cb);
bool enabled(rtcLogLevel level);
void write(rtcLogLevel level, const char *function, int line, const std::string &text);

// Collects one record and writes it when the statement ends.
class Record {
public:
  Record(rtcLogLevel level, const char *function, int line) : mLevel(level), mFunction(function), mLine(line) {}
  ~Record() { write(mLevel, mFunction, mLine, mStream.str()); }
  template <typename T> Record &operator<<(const T &value) {
    mStream << value;
    return *this;
  }

private:
  rtcLogLevel mLevel;
  const char *mFunction;
  int mLine;
  std::ostringstream mStream;
};

} // namespace rtc::log

// A loop that runs at most once (rather than if/else) so the macro nests safely inside an
// unbraced if.
#define RTC_LOG(level)                                                                                                 \
  for (bool rtcLogOnce_ = ::rtc::log::enabled(level); rtcLogOnce_; rtcLogOnce_ = false)                                \
  ::rtc::log::Record(level, __func__, __LINE__)

#define LOG_VERBOSE RTC_LOG(RTC_LOG_VERBOSE)
#define LOG_DEBUG RTC_LOG(RTC_LOG_DEBUG)
#define LOG_INFO RTC_LOG(RTC_LOG_INFO)
#define LOG_WARNING RTC_LOG(RTC_LOG_WARNING)
#define LOG_ERROR RTC_LOG(RTC_LOG_ERROR)
