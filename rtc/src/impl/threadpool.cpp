#include "threadpool.hpp"

#include "log.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace rtc::impl {

namespace {
thread_local bool tOnWorker = false;
} // namespace

ThreadPool &ThreadPool::instance() {
  // Never destroyed: tasks may still be posted while the process exits.
  static ThreadPool *pool = [] {
    auto *p = new ThreadPool();
    // Exit handlers run in the reverse order of their registration: with OpenSSL initialised
    // first, ours runs before OpenSSL's cleanup.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(waitUntilIdle);
    return p;
  }();
  return *pool;
}

void ThreadPool::waitUntilIdle() {
  // Tasks take milliseconds at most; the bound only keeps a task wedged in an application
  // callback from holding the exit forever.
  constexpr auto kExitWait = std::chrono::seconds(5);
  ThreadPool &self = instance();
  std::unique_lock lock(self.mMutex);
  // A task that exits the process waits for the other tasks only, not for itself.
  const unsigned own = tOnWorker ? 1 : 0;
  self.mIdle.wait_for(lock, kExitWait, [&] { return self.mTasks.empty() && self.mRunning <= own; });
}

ThreadPool::ThreadPool() {
  unsigned count = std::max(std::thread::hardware_concurrency(), 2u);
  for (unsigned i = 0; i < count; ++i) {
    mWorkers.emplace_back([this] { work(); });
    mWorkers.back().detach();
  }
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mMutex);
    mTasks.push_back(std::move(task));
  }
  mCondition.notify_one();
}

void ThreadPool::work() {
  tOnWorker = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mMutex);
      mCondition.wait(lock, [this] { return !mTasks.empty(); });
      task = std::move(mTasks.front());
      mTasks.pop_front();
      ++mRunning;
    }
    try {
      task();
    } catch (const std::exception &e) {
      LOG_WARNING << "task threw: " << e.what();
    } catch (...) {
      LOG_WARNING << "task threw";
    }
    // What the task held (a peer connection's last reference, say) goes before it counts as
    // done.
    task = nullptr;
    std::lock_guard lock(mMutex);
    --mRunning;
    if (mTasks.empty())
      mIdle.notify_all();
  }
}

void SerialQueue::post(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(mMutex);
    mTasks.push_back(std::move(task));
    if (!mRunning) {
      mRunning = true;
      start = true;
    }
  }
  if (start)
    ThreadPool::instance().post([self = shared_from_this()] { self->drain(); });
}

bool SerialQueue::inQueue() const {
  std::lock_guard lock(mMutex);
  return mRunning && mRunner == std::this_thread::get_id();
}

void SerialQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mMutex);
      if (mTasks.empty()) {
        mRunning = false;
        mRunner = {};
        return;
      }
      task = std::move(mTasks.front());
      mTasks.pop_front();
      mRunner = std::this_thread::get_id();
    }
    try {
      task();
    } catch (const std::exception &e) {
      LOG_WARNING << "callback threw: " << e.what();
    } catch (...) {
      LOG_WARNING << "callback threw";
    }
  }
}

} // namespace rtc::impl
