#include "mediainbox.hpp"

#include "log.hpp"
#include "netthread.hpp"
#include "threadpool.hpp"
#include "track.hpp"

namespace rtc::impl {

void MediaInbox::push(std::shared_ptr<Track> track, message_ptr message) {
  bool start = false;
  {
    std::lock_guard lock(mMutex);
    if (mPending.size() >= kMaxPending) {
      if (mDropped++ % 1024 == 0)
        LOG_WARNING << "received media waits for a slow callback; dropping packets";
      return;
    }
    mPending.emplace_back(std::move(track), std::move(message));
    start = !mScheduled;
    mScheduled = true;
  }
  if (start)
    schedule();
}

void MediaInbox::pushMarker(std::function<void()> marker) {
  bool start = false;
  {
    std::lock_guard lock(mMutex);
    mPending.emplace_back(nullptr, nullptr);
    mMarkers.push_back(std::move(marker));
    start = !mScheduled;
    mScheduled = true;
  }
  if (start)
    schedule();
}

void MediaInbox::schedule() {
  // From the network thread the worker is woken once everything that arrived with this wake-up
  // is in (a frame's packets come together), not once per packet.
  auto wake = [self = shared_from_this()] { ThreadPool::instance().post([self] { self->drain(); }); };
  if (NetThread::instance().onThread())
    NetThread::instance().atEndOfWakeup(std::move(wake));
  else
    wake();
}

void MediaInbox::drain() {
  std::vector<std::pair<std::shared_ptr<Track>, message_ptr>> batch;
  {
    std::lock_guard lock(mMutex);
    batch.swap(mPending);
  }
  message_vector run;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].first) {
      std::function<void()> marker;
      {
        std::lock_guard lock(mMutex);
        marker = std::move(mMarkers.front());
        mMarkers.pop_front();
      }
      marker();
      continue;
    }
    run.push_back(std::move(batch[i].second));
    if (i + 1 == batch.size() || batch[i + 1].first != batch[i].first) {
      try {
        batch[i].first->receive(run);
      } catch (const std::exception &e) {
        LOG_WARNING << "media handler threw: " << e.what();
      }
      run.clear();
    }
  }
  // What arrived meanwhile is the next task, so a busy connection takes its turn on the pool
  // instead of keeping a worker for itself.
  bool more;
  {
    std::lock_guard lock(mMutex);
    more = !mPending.empty();
    mScheduled = more;
  }
  if (more)
    ThreadPool::instance().post([self = shared_from_this()] { self->drain(); });
}

} // namespace rtc::impl
