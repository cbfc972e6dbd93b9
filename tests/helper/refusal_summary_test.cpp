// A program of another team connecting as fast as it can (8 threads) makes the helper write its
// refusal once, then one count per interval (half a second in this build), instead of one line
// per connection; the last count comes after the flood stops; the helper serves its own team
// throughout.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "helper_process.h"

namespace {

using namespace helper_process;
using namespace std::chrono_literals;

TEST_F(HelperProcess, AFloodOfRefusedConnectionsIsSummarised) {
  start_helper("TEAMA1");
  const std::string summary_tail = " more in the last 0.5 s)";
  Spawned flood = start(INTRUDER_PROGRAM, "flood", Signing::team, "TEAMB2", {"flood"});
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kWait;
  while (count_of(read_file(helper_log()), summary_tail) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(run_app("good", Signing::team, "TEAMA1", {"shutdown"}), "shutdown r=0 b=0\n");
  finish(flood, "flood");
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The count of the last interval is written once that interval ends, with no further refusal.
  std::this_thread::sleep_for(1500ms);

  const std::string log = read_file(helper_log());
  const std::regex summary_line(std::regex_replace(kRefusal, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                R"( \((\d+) more in the last 0\.5 s\))");
  long long summarised = 0;
  size_t summaries = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), summary_line), end; it != end; ++it) {
    summarised += std::stoll((*it)[1]);
    ++summaries;
  }
  EXPECT_EQ(count_of(log, kRefusal + "\n"), 1u) << log;  // the first refusal, in full
  EXPECT_GE(summaries, 3u) << log;
  // At most one count per interval (and the last one after the flood).
  EXPECT_LE(double(summaries), flood_seconds / 0.5 + 2) << log;
  // Far more connections were refused than lines written.
  EXPECT_GT(summarised, 5 * static_cast<long long>(summaries)) << log;
  EXPECT_TRUE(helper_running());
}

}  // namespace
