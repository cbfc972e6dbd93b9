// A program of another team connecting as fast as it can, each connection from a process of its
// own (so that every refusal names another pid), makes the helper write a refusal in full, with
// the peer and the reason, only when none came in the interval before (half a second in this
// build), and otherwise one count per interval under the reason; the last count comes after the
// flood stops, and every refusal is in the log once, in full or counted. The helper serves its
// own team throughout. How fast the flood runs (a busy machine slows the helper's checks) moves
// how many lines there are, never whether the log accounts for every refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "helper_process.h"

namespace {

using namespace helper_process;
using namespace std::chrono_literals;

// What the log says of one kind of refusal.
struct RefusalLines {
  size_t full = 0;        // written in full, with the peer
  size_t summaries = 0;   // counts of an interval
  long long counted = 0;  // refusals those counts hold
  bool malformed = false;
};

RefusalLines read_refusals(const std::string& log, const std::string& kind, const std::string& peer_line,
                           const std::string& summary_tail) {
  RefusalLines r;
  r.full = count_of(log, peer_line);
  // Each summary line: the refusal and its reason, " (", a count, summary_tail.
  const std::string head = kind + " (";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const char* digits = log.c_str() + at + head.size();
    char* end = nullptr;
    const long long n = std::strtoll(digits, &end, 10);
    if (end == digits || log.compare(size_t(end - log.c_str()), summary_tail.size(), summary_tail) != 0) {
      r.malformed = true;
      break;
    }
    r.counted += n;
    ++r.summaries;
  }
  return r;
}

TEST_F(HelperProcess, AFloodOfRefusedConnectionsIsSummarised) {
  start_helper("TEAMA1");
  const std::string kind = kRefusal + ": signed by another team";
  const std::string summary_tail = " more in the last 0.5 s)";
  // A refusal in full: who (a pid and the flood's executable) and why.
  const std::string why = ", " + pki_.file("flood") + ": signed by another team (TEAMB2)\n";
  // Reads the helper's log until `done` holds of it (true) or kWait passes (false).
  const auto log_until = [&](const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done(read_file(helper_log()))) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  const auto summaries_reach = [&](size_t n) {
    return log_until([&](const std::string& log) { return count_of(log, summary_tail) >= n; });
  };
  const auto started = std::chrono::steady_clock::now();
  Spawned flood = start(INTRUDER_PROGRAM, "flood", Signing::team, "TEAMB2", {"flood-processes"});
  ASSERT_TRUE(summaries_reach(1)) << read_file(helper_log());
  // An application of the team is served while the flood goes on, and stays connected to the
  // end: the helper's exit rule, checked when its last connection ends, never comes into play.
  Spawned keeper = keep_connected();
  EXPECT_TRUE(summaries_reach(3)) << read_file(helper_log());
  const std::string flood_out = finish(flood, "flood");
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string done_line = "flood done refused=";
  const size_t at = flood_out.find(done_line);
  ASSERT_NE(at, std::string::npos) << flood_out;
  const long long refused = std::atoll(flood_out.c_str() + at + done_line.size());
  ASSERT_GT(refused, 0) << flood_out;

  // The last interval's count is written up to an interval after the last refusal: wait until
  // the log holds every refusal the flood saw.
  RefusalLines lines;
  log_until([&](const std::string& log) {
    lines = read_refusals(log, kind, why, summary_tail);
    return static_cast<long long>(lines.full) + lines.counted >= refused || lines.malformed;
  });
  const std::string log = read_file(helper_log());
  EXPECT_FALSE(lines.malformed) << log;
  EXPECT_EQ(static_cast<long long>(lines.full) + lines.counted, refused) << log;
  // Every refusal written in full names its peer and the flood's executable.
  EXPECT_GE(lines.full, 1u) << log;
  EXPECT_EQ(count_of(log, kRefusal + ": pid "), lines.full) << log;
  // At most one count per interval (and the last one after the flood), and a line in full only
  // after an interval without refusals.
  EXPECT_GE(lines.summaries, 3u) << log;
  EXPECT_LE(double(lines.summaries), flood_seconds / 0.5 + 2) << log;
  EXPECT_LE(double(lines.full), flood_seconds / 0.5 + 1) << log;
  EXPECT_TRUE(helper_running()) << log;
  EXPECT_EQ(finish(keeper, "keeper"), "shutdown r=0 b=0\nhold done\n");
}

}  // namespace
