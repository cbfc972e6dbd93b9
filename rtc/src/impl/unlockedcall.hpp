// Calls an application callback that other threads may replace at any time: the callback is
// copied under the lock that guards it and the copy is called after the lock is released, so
// no application code runs under a stack lock and a callback may replace or clear itself.
#pragma once

#include <mutex>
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

} // namespace rtc::impl
