// Lines that a peer can make the helper write as often as it likes (a refused connection costs
// the peer one connect) are summarised: the first is written at once, and while more keep
// coming, one line per interval gives their count. A flood of thousands of connections a
// second then writes two lines in its first interval and one per interval after that.
//
// Lines are counted by kind: a refusal names its peer (a pid, an executable), which differs
// from one connection to the next, so what is counted together is the refusal and its reason.
// The first line of an interval is written in full, with the peer; the count names the kind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace WebRTCHelper {

// How long repeats of one refusal line are counted before their count is written.
inline constexpr double kRefusalSummarySeconds = 10.0;

// The summary state of one line; times are seconds on any steady clock. Not thread-safe.
class RepeatedLine {
 public:
  // line: the kind, which the counts name.
  RepeatedLine(std::string line, double interval) : line_(std::move(line)), interval_(interval) {}

  // A line of this kind, `text` in full, occurred at `now`: what to write now (text when no
  // interval is open, else nothing: the repeat is counted).
  std::optional<std::string> occurred(double now, std::string_view text);
  std::optional<std::string> occurred(double now) { return occurred(now, line_); }
  // When the open interval ends and tick() has something to decide; nothing when none is open.
  std::optional<double> due() const;
  // At or after due(): the count of the repeats in the interval that ended, if any. An interval
  // with repeats is followed by the next one; one without closes, and the next occurrence is
  // written in full again.
  std::optional<std::string> tick(double now);

  // "<line> (N more in the last S s)".
  static std::string summary(std::string_view line, int64_t repeats, double interval);

 private:
  const std::string line_;
  const double interval_;
  std::optional<double> interval_end_;
  int64_t repeats_ = 0;
};

// The helper's refusal lines, summarised by kind, written through `write`. A thread of its own
// writes the counts when their intervals end, so the last count of a flood that stopped is
// written too. An interval of 0 or less writes every line in full. The kinds must come from a
// fixed set (never from what a peer chooses): each has its state for as long as the log lives.
class RefusalLog {
 public:
  RefusalLog(double interval, std::function<void(std::string_view)> write, std::function<double()> clock);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;
  ~RefusalLog();

  // A refusal of kind `kind`, written as `line` when it is the first of an interval.
  void refused(std::string_view kind, std::string_view line);
  // A refusal whose line is its kind.
  void refused(std::string_view line) { refused(line, line); }

 private:
  void run();

  const double interval_;
  const std::function<void(std::string_view)> write_;
  const std::function<double()> clock_;
  std::mutex mutex_;  // guards lines_, stop_ and the thread's start
  std::condition_variable wake_;
  std::map<std::string, RepeatedLine, std::less<>> lines_;
  bool stop_ = false;
  std::optional<std::thread> thread_;
};

}  // namespace WebRTCHelper
