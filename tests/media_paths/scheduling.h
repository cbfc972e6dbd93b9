// For tests that judge a real-time window (a lost packet resent within the 150 ms hold): keep
// the machine's other work from deciding the outcome, and tell when it decided it all the same.
//
// raise_scheduling_priority() gives the process the CPU before anything else of the machine's
// ordinary work, as a real-time media receiver on a shared machine is given it. Without it a
// receiver on a machine with every core busy waits for a CPU for a good part of the window
// however sound the stack is. A nice value alone is not enough: with the kernel's automatic
// session groups it only ranks the process against its own session, and a build or a test
// suite started from another session takes an equal share of the machine all the same.
//
// RunQueueMeter reads how long the process's own threads waited for a CPU while they could run
// (the kernel's per-thread run-queue delay, /proc/self/task/*/schedstat). Nothing the code
// under test does moves it short of keeping more threads busy than there are cores, unlike a
// sleeping thread's lateness, which the scheduler favours: a sleeper wakes early in the queue
// while threads that use their CPU share (the network thread) wait their turn.
#ifndef TKRTC_TEST_SCHEDULING_H
#define TKRTC_TEST_SCHEDULING_H

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace media_e2e {

// Calls `fn` with the id of every thread of this process.
inline void for_each_thread(const std::function<void(pid_t)> &fn) {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    fn(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  closedir(dir);
}

// Puts every thread of the process in the real-time round-robin class at its lowest priority
// or, where that is refused, at the highest nice value. Call it first in main, before any
// thread exists: the threads the stack starts later, and the programs this process runs, take
// the class and nice value of the thread that starts them. Returns what was obtained, for the
// test's output; nullptr when neither (no privilege): the test then runs at the priority it
// has, and only its run-queue measure tells a busy machine from a fault.
inline const char *raise_scheduling_priority() {
  // The lowest real-time priority: above every ordinary thread, below the kernel's own
  // real-time threads. Its threads still give up the CPU whenever they wait for anything.
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  bool all = true;
  for_each_thread([&](pid_t tid) { all = sched_setscheduler(tid, SCHED_RR, &param) == 0 && all; });
  if (all) return "real-time (round-robin, lowest priority)";
  all = true;
  for_each_thread([&](pid_t tid) { all = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -20) == 0 && all; });
  return all ? "nice -20" : nullptr;
}

// Samples, every few milliseconds, how long each thread of this process (the meter's own
// excepted) has waited for a CPU, from construction until stop().
class RunQueueMeter {
 public:
  using Clock = std::chrono::steady_clock;

  RunQueueMeter() : mThread([this] { run(); }) {}
  ~RunQueueMeter() { stop(); }
  RunQueueMeter(const RunQueueMeter &) = delete;
  RunQueueMeter &operator=(const RunQueueMeter &) = delete;

  void stop() {
    mStop.store(true);
    if (mThread.joinable()) mThread.join();
  }

  // Whether the kernel reports run-queue delays here.
  bool available() const { return mAvailable.load(); }

  // The longest time one thread of the process spent waiting for a CPU in waits that overlap
  // [from, to], added up per thread, in milliseconds; -1 when the kernel does not report it.
  // The kernel adds a wait to a thread's figure once the thread runs again, so a wait counts
  // here once it is over, and it counts whole even where it began before `from`.
  long long longest_wait_ms(Clock::time_point from, Clock::time_point to) const {
    if (!available()) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t longest = 0;
    for (const auto &[tid, waits] : mWaits) {
      uint64_t total = 0;
      for (const Wait &w : waits)
        if (w.begin <= to && w.end >= from) total += w.ns;
      longest = std::max(longest, total);
    }
    return static_cast<long long>(longest / 1000000);
  }

  // The longest single wait of one thread between two samples, in milliseconds (-1 as above).
  long long longest_single_wait_ms() const {
    if (!available()) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t longest = 0;
    for (const auto &[tid, waits] : mWaits)
      for (const Wait &w : waits) longest = std::max(longest, w.ns);
    return static_cast<long long>(longest / 1000000);
  }

 private:
  // Time a thread waited between two samples; it ended by `end` and began `ns` before it at
  // the latest.
  struct Wait {
    Clock::time_point begin, end;
    uint64_t ns;
  };

  // The run-queue delay of one thread so far (the second field of its schedstat line).
  static bool read_delay(pid_t tid, uint64_t &ns) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    unsigned long long on_cpu = 0, waited = 0;
    const bool ok = std::fscanf(f, "%llu %llu", &on_cpu, &waited) == 2;
    std::fclose(f);
    ns = waited;
    return ok;
  }

  void run() {
    using namespace std::chrono_literals;
    const pid_t self = static_cast<pid_t>(gettid());
    uint64_t probe = 0;
    mAvailable.store(read_delay(self, probe));
    std::map<pid_t, uint64_t> last;
    bool first = true;
    while (!mStop.load()) {
      const auto now = Clock::now();
      for_each_thread([&](pid_t tid) {
        uint64_t ns = 0;
        if (tid == self || !read_delay(tid, ns)) return;
        // A thread seen in the first round has waited before the meter began: that is the
        // baseline. One that appears later began meanwhile, and all its waits count.
        auto it = last.find(tid);
        const uint64_t before = it != last.end() ? it->second : (first ? ns : 0);
        last[tid] = ns;
        if (ns <= before) return;
        const uint64_t waited = ns - before;
        std::lock_guard<std::mutex> lock(mMutex);
        mWaits[tid].push_back(Wait{now - std::chrono::nanoseconds(waited), now, waited});
      });
      first = false;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<bool> mStop{false};
  std::atomic<bool> mAvailable{false};
  mutable std::mutex mMutex;
  std::map<pid_t, std::vector<Wait>> mWaits;
  std::thread mThread;
};

}  // namespace media_e2e

#endif  // TKRTC_TEST_SCHEDULING_H
