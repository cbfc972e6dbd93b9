#include "threadpool.hpp"

#include "log.hpp"

#include <algorithm>

namespace rtc::impl {

ThreadPool &ThreadPool::instance() {
  static ThreadPool *pool = new ThreadPool();
  return *pool;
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
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mMutex);
      mCondition.wait(lock, [this] { return !mTasks.empty(); });
      task = std::move(mTasks.front());
      mTasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception &e) {
      LOG_WARNING << "task threw: " << e.what();
    } catch (...) {
      LOG_WARNING << "task threw";
    }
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
