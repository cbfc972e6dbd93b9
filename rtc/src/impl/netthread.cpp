#include "netthread.hpp"

#include <condition_variable>
#include <mutex>

namespace rtc::impl {

namespace {

struct Task {
  std::function<void()> fn;
};

gboolean runTask(gpointer data) {
  auto *task = static_cast<Task *>(data);
  try {
    task->fn();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task *>(data); }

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

} // namespace

NetThread &NetThread::instance() {
  // Never destroyed: transports may still post work while the process exits.
  static NetThread *thread = new NetThread();
  return *thread;
}

NetThread::NetThread() {
  mContext = g_main_context_new();
  mLoop = g_main_loop_new(mContext, FALSE);
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  mThread = std::thread([this, &m, &cv, &started] {
    g_main_context_push_thread_default(mContext);
    {
      std::lock_guard lock(m);
      mThreadId = std::this_thread::get_id();
      started = true;
    }
    cv.notify_all();
    g_main_loop_run(mLoop);
    g_main_context_pop_thread_default(mContext);
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return started; });
  mThread.detach();
}

void NetThread::post(std::function<void()> fn) {
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runTask, new Task{std::move(fn)}, deleteTask);
  g_source_attach(source, mContext);
  g_source_unref(source);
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
  if (mSource) {
    g_source_destroy(mSource);
    g_source_unref(mSource);
    mSource = nullptr;
  }
}

void NetThread::schedule(Timer &timer, std::chrono::milliseconds delay, std::function<bool()> fn) {
  timer.cancel();
  GSource *source = g_timeout_source_new(guint(delay.count() < 0 ? 0 : delay.count()));
  g_source_set_callback(source, runTimer, new TimerTask{std::move(fn)}, deleteTimer);
  g_source_attach(source, mContext);
  timer.mSource = source; // keeps our reference
}

} // namespace rtc::impl
