// The one network thread of the process. It owns a GMainContext on which every libnice
// agent, DTLS retransmission timer and the usrsctp timer run, so signals and timers never
// race each other. Other threads hand work to it with post() or run().
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace rtc::impl {

class NetThread {
public:
  // The process-wide instance, started on first use and kept for the life of the process.
  static NetThread &instance();

  GMainContext *context() const { return mContext; }
  bool onThread() const { return std::this_thread::get_id() == mThreadId; }

  // Queue `fn` on the network thread.
  void post(std::function<void()> fn);
  // Run `fn` on the network thread and wait for it; runs inline when already there.
  void run(const std::function<void()> &fn);

  // A one-shot or repeating timer on the network thread. The returned handle cancels it when
  // destroyed or reset; cancel() must be called from the network thread or before the timer
  // can fire for the guarantee "no call after cancel" to hold.
  class Timer {
  public:
    Timer() = default;
    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;
    void cancel();
    bool active() const { return mSource != nullptr; }

  private:
    friend class NetThread;
    GSource *mSource = nullptr;
  };
  // Schedules `fn` after `delay`; a repeating timer keeps firing while fn returns true.
  void schedule(Timer &timer, std::chrono::milliseconds delay, std::function<bool()> fn);

  // Network thread only: runs `fn` once everything that woke the thread this time has been
  // handled (every datagram read, every timer and task due), before it waits again. Output
  // made while handling them leaves together.
  void atEndOfWakeup(std::function<void()> fn);

  // Runs `drop` (which lets go of transport objects) on the network thread. Called from another
  // thread it returns once they are gone. Called on the network thread, where it cannot wait, it
  // queues `drop` and counts it as pending: the process's exit waits for every pending disposal
  // before OpenSSL's own cleanup runs, so a program that deletes its last connection and returns
  // from main never frees DTLS state while OpenSSL tears itself down.
  void dispose(std::function<void()> drop);

private:
  NetThread();
  ~NetThread() = delete;
  void drain();
  bool runEndOfWakeup();          // true when work is left
  static void waitForDisposals(); // at exit

  std::mutex mDisposalMutex;
  std::condition_variable mDisposalDone;
  size_t mPendingDisposals = 0;

  std::vector<std::function<void()>> mEndOfWakeup; // network thread only

  int mWakeFd = -1;
  std::mutex mQueueMutex;
  std::deque<std::function<void()>> mQueue;

  GMainContext *mContext = nullptr;
  GMainLoop *mLoop = nullptr;
  std::thread mThread;
  std::thread::id mThreadId;
};

} // namespace rtc::impl
