// A test relay for relayed signaling: it carries each session's outgoing datagrams
// (send_signal) to the other session (tkrtc_feed_signal) on a thread of its own, losing,
// duplicating and delaying them at random, so that they also arrive out of order. A test may
// also hold what goes to one end and release it when it chooses, to put events in an order of
// its own.
#ifndef TKRTC_TESTS_SIGNALING_RELAY_H
#define TKRTC_TESTS_SIGNALING_RELAY_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine.h"

namespace engine {

class Relay {
 public:
  struct Faults {
    double loss = 0;
    double dup = 0;
    std::chrono::milliseconds max_delay{0};
  };

  Relay(Faults f, uint32_t seed) : f_(f), rng_(seed), thread_([this] { run(); }) {}
  ~Relay() { stop(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Joins `a` and `b`: what one sends, the other is fed. Call before starting them. The relay
  // stops feeding before either session goes, and the sessions' threads post to it until they
  // go: declare it before the two ends, so that it outlives them.
  void join(End& a, End& b) {
    std::lock_guard<std::mutex> lock(m_);
    ends_[0] = a.s;
    ends_[1] = b.s;
    a.ev.on_signal = [this](const uint8_t* d, size_t n) { post(1, d, n); };
    b.ev.on_signal = [this](const uint8_t* d, size_t n) { post(0, d, n); };
    a.before_destroy = b.before_destroy = [this] { stop(); };
  }

  // Ends delivery for good; later datagrams are dropped.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // From now on datagrams to end `to` (0 or 1, as joined) wait here until release(to).
  void hold(int to) {
    std::lock_guard<std::mutex> lock(m_);
    held_[to] = true;
  }
  // Hands on what waited for `to`, in the order it came, and holds nothing more for it.
  void release(int to) {
    {
      std::lock_guard<std::mutex> lock(m_);
      held_[to] = false;
      Clock::time_point at = Clock::now();
      for (std::vector<uint8_t>& d : waiting_[to]) {
        queue_.push_back({at, to, std::move(d)});
        at += std::chrono::nanoseconds(1);  // keeps their order
      }
      waiting_[to].clear();
    }
    cv_.notify_all();
  }
  size_t held(int to) {
    std::lock_guard<std::mutex> lock(m_);
    return waiting_[to].size();
  }

  size_t carried() {
    std::lock_guard<std::mutex> lock(m_);
    return carried_;
  }

 private:
  struct Item {
    Clock::time_point at;
    int to;
    std::vector<uint8_t> d;
  };

  void post(int to, const uint8_t* d, size_t n) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (stopped_) return;
      if (held_[to]) {
        waiting_[to].emplace_back(d, d + n);
        return;
      }
      std::uniform_real_distribution<double> u(0, 1);
      if (u(rng_) < f_.loss) return;
      const int copies = u(rng_) < f_.dup ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        std::uniform_int_distribution<int> delay(0, static_cast<int>(f_.max_delay.count()));
        queue_.push_back({Clock::now() + std::chrono::milliseconds(delay(rng_)), to, {d, d + n}});
      }
    }
    cv_.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(m_);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next =
          std::min_element(queue_.begin(), queue_.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
      if (next->at > Clock::now()) {
        const Clock::time_point at = next->at;  // the queue may grow (and move) while waiting
        cv_.wait_until(lock, at);
        continue;
      }
      Item item = std::move(*next);
      queue_.erase(next);
      tkrtc_session* to = ends_[item.to];
      ++carried_;
      lock.unlock();
      if (to != nullptr) tkrtc_feed_signal(to, item.d.data(), item.d.size());
      lock.lock();
    }
  }

  Faults f_;
  std::mt19937 rng_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Item> queue_;
  tkrtc_session* ends_[2] = {nullptr, nullptr};
  bool held_[2] = {false, false};
  std::vector<std::vector<uint8_t>> waiting_[2];
  bool stopped_ = false;
  size_t carried_ = 0;
  std::thread thread_;
};

}  // namespace engine

#endif  // TKRTC_TESTS_SIGNALING_RELAY_H
