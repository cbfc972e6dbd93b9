#include "repeated_line.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace WebRTCHelper {

std::optional<std::string> RepeatedLine::occurred(double now, std::string_view text) {
  if (interval_end_) {
    // Inside the open interval, or past its end before tick() ran: counted either way, so no
    // repeat is lost between the end of an interval and its count.
    ++repeats_;
    return std::nullopt;
  }
  interval_end_ = now + interval_;
  repeats_ = 0;
  return std::string(text);
}

std::optional<double> RepeatedLine::due() const { return interval_end_; }

std::optional<std::string> RepeatedLine::tick(double now) {
  if (!interval_end_ || now < *interval_end_) return std::nullopt;
  if (repeats_ == 0) {
    interval_end_.reset();
    return std::nullopt;
  }
  std::string text = summary(line_, repeats_, interval_);
  repeats_ = 0;
  interval_end_ = now + interval_;
  return text;
}

std::string RepeatedLine::summary(std::string_view line, int64_t repeats, double interval) {
  char tail[96];
  std::snprintf(tail, sizeof tail, " (%lld more in the last %g s)", static_cast<long long>(repeats), interval);
  return std::string(line) + tail;
}

RefusalLog::RefusalLog(double interval, std::function<void(std::string_view)> write, std::function<double()> clock)
    : interval_(interval), write_(std::move(write)), clock_(std::move(clock)) {}

RefusalLog::~RefusalLog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
}

void RefusalLog::refused(std::string_view kind, std::string_view line) {
  if (interval_ <= 0) {
    write_(line);
    return;
  }
  std::optional<std::string> now_text;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without the thread no count would ever be written: start it before counting anything.
    if (!thread_) thread_.emplace([this] { run(); });
    auto it = lines_.find(kind);
    if (it == lines_.end()) it = lines_.emplace(std::string(kind), RepeatedLine(std::string(kind), interval_)).first;
    now_text = it->second.occurred(clock_(), line);
  } catch (...) {
    // No memory or no thread: the line is written in full rather than lost.
    write_(line);
    return;
  }
  wake_.notify_all();
  if (now_text) write_(*now_text);
}

void RefusalLog::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    std::optional<double> next;
    for (const auto& [text, line] : lines_) {
      if (const std::optional<double> due = line.due(); due && (!next || *due < *next)) next = *due;
    }
    const double now = clock_();
    if (next && *next <= now) {
      std::vector<std::string> out;
      for (auto& [text, line] : lines_) {
        if (std::optional<std::string> summary = line.tick(now)) out.push_back(std::move(*summary));
      }
      // Written without the lock, so a slow log never holds up the refusals themselves.
      lock.unlock();
      for (const std::string& s : out) write_(s);
      lock.lock();
      continue;
    }
    if (next) {
      wake_.wait_for(lock, std::chrono::duration<double>(*next - now));
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace WebRTCHelper
