// Worker threads that run application callbacks, and the per-peer-connection serial queue
// that keeps one connection's callbacks in order while different connections run in parallel.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rtc::impl {

class ThreadPool {
public:
  // max(hardware threads, 2) workers, started on first use, kept for the life of the process.
  static ThreadPool &instance();
  void post(std::function<void()> task);

private:
  ThreadPool();
  ~ThreadPool() = delete;
  void work();
  // Registered to run at exit, before OpenSSL's own cleanup: waits (bounded) until no task runs
  // or waits, since a task may still be freeing a peer connection's keys and certificate.
  static void waitUntilIdle();

  std::mutex mMutex;
  std::condition_variable mCondition;
  std::condition_variable mIdle;
  std::deque<std::function<void()>> mTasks;
  unsigned mRunning = 0; // tasks being run now
  std::vector<std::thread> mWorkers;
};

// Tasks posted here run one at a time, in order, on the pool.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
  void post(std::function<void()> task);
  // True while called from a task of this queue.
  bool inQueue() const;

private:
  void drain();

  mutable std::mutex mMutex;
  std::deque<std::function<void()>> mTasks;
  bool mRunning = false;
  std::thread::id mRunner;
};

} // namespace rtc::impl
