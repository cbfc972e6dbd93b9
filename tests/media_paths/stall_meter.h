// The longest time a thread of this process was kept from running while it measured: it sleeps
// 2 ms at a time and records how much later than that it woke. A test that bounds a delay the
// stack causes adds this to its bound: a process that is not scheduled for a while (sanitizer
// builds on a machine with every core busy) is late however sound the stack is.
#ifndef TKRTC_TEST_STALL_METER_H
#define TKRTC_TEST_STALL_METER_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace media_e2e {

class StallMeter {
 public:
  StallMeter()
      : mThread([this] {
          using namespace std::chrono_literals;
          while (!mStop.load()) {
            const auto before = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(2ms);
            const auto late =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before - 2ms);
            mWorst.store(std::max<long long>(mWorst.load(), late.count()));
          }
        }) {}
  ~StallMeter() { stop(); }
  StallMeter(const StallMeter &) = delete;
  StallMeter &operator=(const StallMeter &) = delete;

  // Stops measuring; the worst lateness seen, in milliseconds.
  long long stop() {
    mStop.store(true);
    if (mThread.joinable()) mThread.join();
    return mWorst.load();
  }

 private:
  std::atomic<bool> mStop{false};
  std::atomic<long long> mWorst{0};
  std::thread mThread;
};

}  // namespace media_e2e

#endif  // TKRTC_TEST_STALL_METER_H
