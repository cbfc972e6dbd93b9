// A program of another team connecting as fast as it can, each connection from a process of its
// own (so that every refusal names another pid), makes the helper write its refusal once in
// full, with the peer and the reason, then one count per interval (half a second in this build)
// under the reason; the last count comes after the flood stops; the helper serves its own team
// throughout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "helper_process.h"

namespace {

using namespace helper_process;
using namespace std::chrono_literals;

TEST_F(HelperProcess, AFloodOfRefusedConnectionsIsSummarised) {
  start_helper("TEAMA1");
  const std::string kind = kRefusal + ": signed by another team";
  const std::string summary_tail = " more in the last 0.5 s)";
  Spawned flood = start(INTRUDER_PROGRAM, "flood", Signing::team, "TEAMB2", {"flood-processes"});
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kWait;
  while (count_of(read_file(helper_log()), summary_tail) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(run_app("good", Signing::team, "TEAMA1", {"shutdown"}), "shutdown r=0 b=0\n");
  finish(flood, "flood");
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The helper's timer writes the last interval's count up to one interval (0.5 s) after the
  // last refusal, which may come before or after the flood's exit is seen here; nothing the test
  // can watch tells the count that is still to come from one already written, so three
  // intervals pass.
  std::this_thread::sleep_for(1500ms);

  const std::string log = read_file(helper_log());
  // Each summary line: the refusal and its reason, " (", a count, summary_tail.
  long long summarised = 0;
  size_t summaries = 0;
  const std::string head = kind + " (";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const char* digits = log.c_str() + at + head.size();
    char* end = nullptr;
    const long long n = std::strtoll(digits, &end, 10);
    if (end == digits || log.compare(size_t(end - log.c_str()), summary_tail.size(), summary_tail) != 0) {
      ADD_FAILURE() << "a malformed summary at " << at << ":\n" << log;
      break;
    }
    summarised += n;
    ++summaries;
  }
  // The first refusal, in full: who (a pid and the flood's executable) and why.
  EXPECT_EQ(count_of(log, kRefusal + ": pid "), 1u) << log;
  const std::string why = ", " + pki_.file("flood") + ": signed by another team (TEAMB2)\n";
  EXPECT_EQ(count_of(log, why), 1u) << log;
  EXPECT_GE(summaries, 3u) << log;
  // At most one count per interval (and the last one after the flood).
  EXPECT_LE(double(summaries), flood_seconds / 0.5 + 2) << log;
  // Far more connections were refused than lines written.
  EXPECT_GT(summarised, 5 * static_cast<long long>(summaries)) << log;
  EXPECT_TRUE(helper_running());
}

}  // namespace
