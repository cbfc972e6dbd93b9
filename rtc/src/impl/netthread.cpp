#include "netthread.hpp"

#include <glib-unix.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace rtc::impl {

namespace {

struct TimerTask {
  std::function<bool()> fn;
};

gboolean runTimer(gpointer data) {
  auto *task = static_cast<TimerTask *>(data);
  try {
    return task->fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  } catch (...) {
    return G_SOURCE_REMOVE;
  }
}

void deleteTimer(gpointer data) { delete static_cast<TimerTask *>(data); }

// A source that is never ready: GLib prepares every source before it polls, which is the
// moment the work of the last wake-up is done.
struct EndOfWakeupSource {
  GSource source;
  std::function<bool()> *run; // true when work is left for another round
};

gboolean prepareEndOfWakeup(GSource *source, gint *timeout) {
  *timeout = -1;
  return (*reinterpret_cast<EndOfWakeupSource *>(source)->run)() ? TRUE : FALSE;
}

gboolean dispatchNothing(GSource *, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs gEndOfWakeupFuncs = {prepareEndOfWakeup, nullptr, dispatchNothing, nullptr, nullptr, nullptr};

} // namespace

NetThread &NetThread::instance() {
  // Never destroyed: transports may still post work while the process exits.
  static NetThread *thread = [] {
    auto *t = new NetThread();
    // Exit handlers run in the reverse order of their registration: with OpenSSL initialised
    // first, ours runs before OpenSSL's cleanup.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(waitForDisposals);
    return t;
  }();
  return *thread;
}

void NetThread::dispose(std::function<void()> drop) {
  if (!onThread()) {
    run(drop);
    return;
  }
  {
    std::lock_guard lock(mDisposalMutex);
    ++mPendingDisposals;
  }
  post([this, drop = std::move(drop)] {
    try {
      drop();
    } catch (...) {
    }
    std::lock_guard lock(mDisposalMutex);
    --mPendingDisposals;
    mDisposalDone.notify_all();
  });
}

void NetThread::waitForDisposals() {
  // A disposal takes well under a millisecond; the bound only keeps a wedged network thread
  // from holding the exit forever.
  constexpr auto kExitWait = std::chrono::seconds(5);
  NetThread &self = instance();
  if (self.onThread())
    return;
  std::unique_lock lock(self.mDisposalMutex);
  self.mDisposalDone.wait_for(lock, kExitWait, [&] { return self.mPendingDisposals == 0; });
}

NetThread::NetThread() {
  mContext = g_main_context_new();
  mLoop = g_main_loop_new(mContext, FALSE);
  // Work from other threads goes through our own locked queue and an eventfd rather than
  // through GLib's cross-thread calls: cheaper, and the hand-off is visible to race checkers.
  mWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (mWakeFd < 0)
    throw std::runtime_error("eventfd failed");
  GSource *wake = g_unix_fd_source_new(mWakeFd, G_IO_IN);
  g_source_set_callback(wake, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
                          static_cast<NetThread *>(self)->drain();
                          return G_SOURCE_CONTINUE;
                        }),
                        this, nullptr);
  g_source_attach(wake, mContext);
  g_source_unref(wake);
  static std::function<bool()> endOfWakeup = [this] { return runEndOfWakeup(); };
  GSource *end = g_source_new(&gEndOfWakeupFuncs, sizeof(EndOfWakeupSource));
  reinterpret_cast<EndOfWakeupSource *>(end)->run = &endOfWakeup;
  g_source_attach(end, mContext);
  g_source_unref(end);
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  mThread = std::thread([this, &m, &cv, &started] {
    g_main_context_push_thread_default(mContext);
    {
      // Notify under the lock: the constructor's stack (m, cv) is gone once it sees `started`.
      std::lock_guard lock(m);
      mThreadId = std::this_thread::get_id();
      started = true;
      cv.notify_all();
    }
    g_main_loop_run(mLoop);
    g_main_context_pop_thread_default(mContext);
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return started; });
  mThread.detach();
}

void NetThread::post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard lock(mQueueMutex);
    wake = mQueue.empty();
    mQueue.push_back(std::move(fn));
  }
  if (wake) {
    uint64_t one = 1;
    ssize_t ret = write(mWakeFd, &one, sizeof(one));
    (void)ret;
  }
}

void NetThread::drain() {
  uint64_t count;
  ssize_t ret = read(mWakeFd, &count, sizeof(count));
  (void)ret;
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mQueueMutex);
    tasks.swap(mQueue);
  }
  for (auto &task : tasks) {
    try {
      task();
    } catch (...) {
    }
  }
}

void NetThread::atEndOfWakeup(std::function<void()> fn) { mEndOfWakeup.push_back(std::move(fn)); }

bool NetThread::runEndOfWakeup() {
  // What runs here may ask for more (a flush that wakes another transport); bounded rounds,
  // the rest in the next iteration.
  for (int round = 0; round < 4 && !mEndOfWakeup.empty(); ++round) {
    std::vector<std::function<void()>> tasks;
    tasks.swap(mEndOfWakeup);
    for (auto &task : tasks) {
      try {
        task();
      } catch (...) {
      }
    }
  }
  return !mEndOfWakeup.empty();
}

void NetThread::run(const std::function<void()> &fn) {
  if (onThread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  post([&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error)
    std::rethrow_exception(error);
}

NetThread::Timer::~Timer() { cancel(); }

void NetThread::Timer::cancel() {
  if (mSource && !NetThread::instance().onThread()) {
    NetThread::instance().run([this] { cancel(); });
    return;
  }
  if (mSource) {
    g_source_destroy(mSource);
    g_source_unref(mSource);
    mSource = nullptr;
  }
}

void NetThread::schedule(Timer &timer, std::chrono::milliseconds delay, std::function<bool()> fn) {
  // Timers are created, fired and cancelled on the network thread only.
  if (!onThread()) {
    run([&] { schedule(timer, delay, std::move(fn)); });
    return;
  }
  timer.cancel();
  GSource *source = g_timeout_source_new(guint(delay.count() < 0 ? 0 : delay.count()));
  g_source_set_callback(source, runTimer, new TimerTask{std::move(fn)}, deleteTimer);
  g_source_attach(source, mContext);
  timer.mSource = source; // keeps our reference
}

} // namespace rtc::impl

#if defined(__SANITIZE_THREAD__)
// GLib and libnice lock with futexes that ThreadSanitizer cannot see, so their internal
// (correctly locked) memory traffic between our threads reads as races. Ours is still checked.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libnice.so\n";
}
#endif
