// Life cycle against the stack's threads: destruction waits for a running keyframe callback,
// and sessions created and destroyed while keyframe requests and state reports arrive from
// other threads never see a callback after destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_rtc.h"
#include "session.h"
#include "tavik_webrtc.h"
#include "thread_state.h"

namespace {

using namespace std::chrono_literals;

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
};

void blocking_keyframe(tkrtc_session *, void *u) {
  auto *g = static_cast<Gate *>(u);
  std::unique_lock<std::mutex> lock(g->m);
  g->entered = true;
  g->cv.notify_all();
  g->cv.wait_for(lock, 60s, [&] { return g->release; });
}

tkrtc_session *make_host(tkrtc_callbacks &cb) {
  tkrtc_config c{};
  tkrtc_config_default_sized(&c, sizeof c);
  c.role = TKRTC_ROLE_HOST;
  tkrtc_session *s = nullptr;
  EXPECT_EQ(tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &s), TKRTC_OK);
  return s;
}

TEST(Lifecycle, DestroyWaitsForARunningKeyframeCallback) {
  fake_rtc::reset();
  Gate gate;
  tkrtc_callbacks cb{};
  cb.user_data = &gate;
  cb.on_keyframe_request = blocking_keyframe;
  tkrtc_session *s = make_host(cb);
  ASSERT_NE(s, nullptr);
  const int tr = s->ids.video_track;

  std::thread stack([&] { fake_rtc::pli(tr); });
  {
    std::unique_lock<std::mutex> lock(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(lock, 30s, [&] { return gate.entered; }));
  }
  std::atomic<bool> destroyed{false};
  std::atomic<pid_t> app_tid{0};
  std::thread app([&] {
    app_tid = tkrtc_test::this_thread_id();
    tkrtc_session_destroy(s);
    destroyed = true;
  });
  // The callback still runs: destruction must block rather than finish.
  while (app_tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(tkrtc_test::wait_until_blocked(app_tid, [&] { return destroyed.load(); }));
  EXPECT_FALSE(destroyed.load());
  {
    std::lock_guard<std::mutex> lock(gate.m);
    gate.release = true;
  }
  gate.cv.notify_all();
  stack.join();
  app.join();
  EXPECT_TRUE(destroyed.load());
}

struct Counter {
  std::atomic<int> keyframes{0};
  std::atomic<int> states{0};
  std::atomic<bool> destroyed{false};
  std::atomic<int> after_destroy{0};
};

void count_keyframe(tkrtc_session *, void *u) {
  auto *c = static_cast<Counter *>(u);
  if (c->destroyed) c->after_destroy++;
  c->keyframes++;
}
void count_state(tkrtc_session *, int, void *u) {
  auto *c = static_cast<Counter *>(u);
  if (c->destroyed) c->after_destroy++;
  c->states++;
}

// Stack threads keep firing PLIs and state changes at whatever ids exist while the
// application creates and destroys sessions.
TEST(Lifecycle, CreateDestroyLoopWithCallbacksInFlight) {
  fake_rtc::reset();
  std::atomic<bool> stop{false};
  std::atomic<int> max_id{0};
  std::vector<std::thread> stack;
  for (int t = 0; t < 3; ++t) {
    stack.emplace_back([&, t] {
      unsigned n = static_cast<unsigned>(t);
      while (!stop) {
        const int top = max_id.load();
        if (top > 0) {
          const int id = 1 + static_cast<int>(n++ % static_cast<unsigned>(top));
          fake_rtc::pli(id);
          fake_rtc::state(id, 1 + static_cast<int>(n % 5));
        }
        std::this_thread::yield();
      }
    });
  }

  for (int round = 0; round < 300; ++round) {
    Counter counter;
    tkrtc_callbacks cb{};
    cb.user_data = &counter;
    cb.on_keyframe_request = count_keyframe;
    cb.on_state = count_state;
    tkrtc_session *s = make_host(cb);
    ASSERT_NE(s, nullptr);
    int top = 0;
    for (auto &[id, e] : fake_rtc::entities()) top = std::max(top, id);
    max_id = top;
    std::this_thread::yield();
    tkrtc_session_destroy(s);
    counter.destroyed = true;
    // Give a late callback the chance to show up.
    std::this_thread::yield();
    EXPECT_EQ(counter.after_destroy.load(), 0);
  }
  stop = true;
  for (auto &t : stack) t.join();
}

}  // namespace
