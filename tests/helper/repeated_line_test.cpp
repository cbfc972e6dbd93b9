// Refusal lines a peer can cause at will are summarised: the first in full, then one count per
// interval while repeats keep coming, so a flood of refused connections writes a handful of
// lines instead of one per connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "repeated_line.h"

namespace {

using WebRTCHelper::RefusalLog;
using WebRTCHelper::RepeatedLine;

TEST(RepeatedLine, FirstInFullThenOneCountPerIntervalThenInFullAgain) {
  RepeatedLine line("refused", 10.0);
  std::vector<std::string> written;
  auto take = [&](const std::optional<std::string>& s) {
    if (s) written.push_back(*s);
  };
  // A flood: 5000 refusals in the first 10 s, 3 in the next interval, then quiet.
  take(line.occurred(0.0));
  for (int i = 1; i < 5000; ++i) take(line.occurred(i * 0.002));
  EXPECT_EQ(line.due(), 10.0);
  take(line.tick(9.999));  // not yet due
  take(line.tick(10.0));
  for (double t : {11.0, 12.0, 19.0}) take(line.occurred(t));
  take(line.tick(20.0));
  take(line.tick(30.0));  // an interval without repeats closes
  EXPECT_FALSE(line.due().has_value());
  take(line.tick(40.0));
  take(line.occurred(41.0));  // a later refusal is written in full again
  const std::vector<std::string> expected = {"refused", "refused (4999 more in the last 10 s)",
                                             "refused (3 more in the last 10 s)", "refused"};
  EXPECT_EQ(written, expected);
}

TEST(RepeatedLine, ARepeatBetweenTheEndOfAnIntervalAndItsCountIsCounted) {
  RepeatedLine line("refused", 10.0);
  ASSERT_TRUE(line.occurred(0.0));
  EXPECT_FALSE(line.occurred(10.5));  // the count for the first interval has not run yet
  EXPECT_EQ(line.tick(10.6), std::optional<std::string>("refused (1 more in the last 10 s)"));
}

// The lines a log's own thread writes, and a wait for them.
struct Written {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(m);
      lines.emplace_back(line);
      cv.notify_all();
    };
  }
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= count; });
  }
};

// The log's own thread writes the count of a flood that stopped, and each line is summarised
// on its own.
TEST(RefusalLog, CountsAreWrittenWhenTheIntervalEndsWithoutAnotherRefusal) {
  Written out;
  std::atomic<double> now{0.0};
  {
    RefusalLog log(0.05, out.sink(), [&] { return now.load(); });
    for (int i = 0; i < 100; ++i) log.refused("signature");
    log.refused("too many");
    log.refused("too many");
    now.store(1.0);  // past every interval's end; the thread sees it when it next wakes
    ASSERT_TRUE(out.wait_for(4));
  }
  const std::vector<std::string> expected = {"signature", "too many", "signature (99 more in the last 0.05 s)",
                                             "too many (1 more in the last 0.05 s)"};
  EXPECT_EQ(out.lines, expected);
}

// A refusal names its peer, which differs from one connection to the next: refusals are counted
// by their kind, the first written in full and the count under the kind.
TEST(RefusalLog, RefusalsOfOneKindNamingDifferentPeersAreCountedTogether) {
  Written out;
  std::atomic<double> now{0.0};
  {
    RefusalLog log(0.05, out.sink(), [&] { return now.load(); });
    for (int pid = 100; pid < 200; ++pid) {
      log.refused("refused: not signed", "refused: pid " + std::to_string(pid) + ", /app: not signed");
    }
    log.refused("refused: traced", "refused: pid 7, /app: traced (pid 6)");
    now.store(1.0);
    ASSERT_TRUE(out.wait_for(3));
  }
  const std::vector<std::string> expected = {"refused: pid 100, /app: not signed",
                                             "refused: pid 7, /app: traced (pid 6)",
                                             "refused: not signed (99 more in the last 0.05 s)"};
  EXPECT_EQ(out.lines, expected);
}

TEST(RefusalLog, AnIntervalOfZeroWritesEveryLine) {
  std::vector<std::string> written;
  RefusalLog log(
      0, [&](std::string_view line) { written.emplace_back(line); }, [] { return 0.0; });
  for (int i = 0; i < 3; ++i) log.refused("refused");
  EXPECT_EQ(written.size(), 3u);
}

}  // namespace
