// Calls an application callback that other threads may replace at any time: the callback is
// copied under the lock that guards it and the copy is called after the lock is released, so
// no application code runs under a stack lock and a callback may replace or clear itself.
#pragma once

#include "log.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace rtc::impl {

template <class Mutex, class Callback> Callback copyUnderLock(Mutex &mutex, const Callback &callback) {
  std::lock_guard lock(mutex);
  return callback;
}

// Calls the callback's current value, if any, with args.
template <class Mutex, class Callback, class... Args>
void callUnlocked(Mutex &mutex, const Callback &callback, Args &&...args) {
  if (auto copy = copyUnderLock(mutex, callback))
    copy(std::forward<Args>(args)...);
}

// The turn to run an object's callbacks, for an object whose callbacks must run one at a time
// and in order (a channel's open, its messages, its closed) whichever thread brought the
// event. Guarded by the object's own mutex, which is never held while a callback runs.
class CallbackTurn {
public:
  // Called with `lock` held after the caller changed the object's state: runs next() under the
  // lock and each call it returns without it, until next() returns none. A caller that finds
  // another thread holding the turn returns at once and leaves the work to it, so no thread
  // waits for another's application callback, and a callback that sets a callback or raises
  // an event (on its own thread) sees it handled when it returns. A callback that throws is
  // logged and the loop goes on. Returns with `lock` held.
  template <class Next> void run(std::unique_lock<std::mutex> &lock, Next &&next) {
    if (mHolder != std::thread::id())
      return; // that thread sees what changed before it lets go
    mHolder = std::this_thread::get_id();
    while (std::function<void()> call = next()) {
      lock.unlock();
      try {
        call();
      } catch (const std::exception &e) {
        LOG_WARNING << "application callback threw: " << e.what();
      } catch (...) {
        LOG_WARNING << "application callback threw";
      }
      lock.lock();
    }
    mHolder = std::thread::id();
    mIdle.notify_all();
  }

  // True while some thread runs the callbacks; `lock` held.
  bool held() const { return mHolder != std::thread::id(); }

  // Waits, `lock` held, until no other thread runs the callbacks: what was due when it was
  // called has then been delivered. Returns at once on the thread holding the turn.
  void waitIdle(std::unique_lock<std::mutex> &lock) {
    const auto self = std::this_thread::get_id();
    mIdle.wait(lock, [&] { return mHolder == std::thread::id() || mHolder == self; });
  }

private:
  std::thread::id mHolder;
  std::condition_variable mIdle;
};

} // namespace rtc::impl
