// The helper ends by its exit rule while other peers are still having their signatures checked:
// it must exit with status 0, not crash. The helper built here ends a third of a second after
// launch instead of eleven, so the race runs many times; an exit from the connection's own
// thread crashed in about a third of the rounds. The rounds run in a few lanes at once, each
// with a helper, a runtime folder and a log of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"

namespace {

using namespace helper_process;

constexpr const char* kServed = "unknown r=-1 b=0\n";
constexpr int kRounds = 16;
constexpr int kLanes = 4;

// A process of one round, ended at the end of the round if it is still running.
struct Running {
  Spawned process;
  ~Running() {
    if (process.stdin_fd >= 0) ::close(process.stdin_fd);
    if (process.pid > 0) {
      ::kill(process.pid, SIGKILL);
      ::waitpid(process.pid, nullptr, 0);
    }
  }
  // Closes standard input and waits for the end: the exit status, or nothing in time.
  std::optional<int> finish() {
    if (process.stdin_fd >= 0) ::close(process.stdin_fd);
    process.stdin_fd = -1;
    std::optional<int> status = wait_exit(process.pid, kWait);
    if (status) process.pid = -1;
    return status;
  }
};

class HelperExitRace : public HelperProcess {
 protected:
  // One round in a folder of its own: the helper starts, another team's application connects
  // over and over (each connection has its signature verified to the end before it is
  // refused), and the only admitted connection ends while the flood goes on.
  void round(int n, const std::string& helper, const std::string& flooder, const std::string& app) {
    SCOPED_TRACE("round " + std::to_string(n));
    const std::string dir = pki_.file("round" + std::to_string(n));
    const std::string runtime = dir + "/run";
    ASSERT_TRUE(std::filesystem::create_directories(runtime));
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    const std::string socket = runtime + "/tkrtc/" + kService + ".sock";
    const std::string log = dir + "/helper.log";

    Running running{spawn(helper, {}, runtime, log)};
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << read_file(log);
    Running flood{spawn(flooder, {"flood"}, runtime, dir + "/flood.out")};
    while (count_of(read_file(log), kRefusal) < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Once the helper has run long enough, the end of the application's connection ends it.
    // (A helper that started slowly may not have; a later end counts.)
    std::optional<int> status;
    for (int attempt = 0; attempt < 20 && !status; ++attempt) {
      const std::string out = dir + "/last" + std::to_string(attempt) + ".out";
      Running last{spawn(app, {"unknown"}, runtime, out)};
      EXPECT_TRUE(last.finish()) << "the application did not finish";
      const std::string answer = read_file(out);
      if (attempt > 0 && answer != kServed) {
        // The earlier end did count: the helper was already winding down, which can take more
        // than the wait below under the sanitizers on a loaded machine. It must still end, and
        // with status 0.
        status = wait_exit(running.process.pid, kWait);
        break;
      }
      EXPECT_EQ(answer, kServed);
      status = wait_exit(running.process.pid, 5s);
    }
    ASSERT_TRUE(status) << "the helper did not exit";
    running.process.pid = -1;
    EXPECT_EQ(*status, 0) << read_file(log);
    EXPECT_TRUE(flood.finish()) << "the flood did not end";
  }
};

TEST_F(HelperExitRace, ExitsWithStatusZeroWhileOtherPeersAreStillBeingChecked) {
  const std::string helper = prepared(HELPER_PROGRAM, "TavikWebRTCHelper", Signing::team, "TEAMA1");
  const std::string flooder = prepared(INTRUDER_PROGRAM, "flooder", Signing::team, "TEAMB2");
  const std::string app = prepared(APP_PROGRAM, "last", Signing::team, "TEAMA1");
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back([&, lane] {
      for (int n = lane; n < kRounds; n += kLanes) round(n, helper, flooder, app);
    });
  }
  for (std::thread& t : lanes) t.join();
}

}  // namespace
