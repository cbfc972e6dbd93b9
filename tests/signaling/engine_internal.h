// Reaching into a running session's signaling, for suites that must move its clocks or read
// what its transport counted. Links against the static library (tkrtc_static).
#ifndef TKRTC_TESTS_SIGNALING_ENGINE_INTERNAL_H
#define TKRTC_TESTS_SIGNALING_ENGINE_INTERNAL_H

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "session.h"
#include "signaling/clocks.h"
#include "signaling/transport.h"

namespace engine {

// Clocks that run with the real ones until a test moves them: the steady clock by an offset
// that only grows, the wall clock by an offset or pinned to a fixed time.
class TestClocks {
 public:
  // A manual steady clock stands still until advanced; otherwise it runs with the real one.
  explicit TestClocks(bool manual_steady = false) {
    if (manual_steady) state_->steady_base_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  tkrtc_signaling::Clocks clocks() const {
    tkrtc_signaling::Clocks c;
    auto st = state_;
    c.steady = [st] {
      const auto offset = std::chrono::nanoseconds(st->steady_offset_ns.load());
      if (st->steady_base_ns != 0) {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(st->steady_base_ns)) + offset;
      }
      return std::chrono::steady_clock::now() + offset;
    };
    if (st->take_pauses) {
      // The viewer's pauses move this clock on instead of waiting; a real millisecond keeps a
      // viewer whose every dial fails at once from spinning.
      c.pause = [st](std::chrono::milliseconds d) {
        {
          std::lock_guard<std::mutex> lock(st->pauses_mutex);
          st->pauses.push_back(d);
        }
        st->steady_offset_ns += std::chrono::nanoseconds(d).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
    }
    c.unix_ms = [st] {
      const int64_t fixed = st->wall_fixed_ms.load();
      if (fixed != kNotFixed) return fixed;
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             st->wall_offset_ms.load();
    };
    return c;
  }
  // Installs these clocks for the session's next tkrtc_start.
  void install(tkrtc_session* s) const { s->signaling_clocks = clocks(); }
  void advance(std::chrono::nanoseconds d) { state_->steady_offset_ns += d.count(); }
  void shift_wall(std::chrono::milliseconds d) { state_->wall_offset_ms += d.count(); }
  void pin_wall(int64_t unix_ms) { state_->wall_fixed_ms = unix_ms; }
  // The viewer's pauses between dials (redial pause, backoff) then pass on this clock at once.
  // Call before install.
  void take_pauses() { state_->take_pauses = true; }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard<std::mutex> lock(state_->pauses_mutex);
    return state_->pauses;
  }
  std::chrono::steady_clock::time_point steady_now() const { return clocks().steady(); }

 private:
  static constexpr int64_t kNotFixed = INT64_MIN;
  struct State {
    std::atomic<int64_t> steady_offset_ns{0};
    std::atomic<int64_t> wall_offset_ms{0};
    std::atomic<int64_t> wall_fixed_ms{kNotFixed};
    int64_t steady_base_ns = 0;  // set once, before the clock is handed out; 0: real time
    bool take_pauses = false;    // set before the clock is handed out
    mutable std::mutex pauses_mutex;
    std::vector<std::chrono::milliseconds> pauses;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The session's running transport, or null.
inline SignalingTransport* transport_of(tkrtc_session* s) {
  std::lock_guard<std::mutex> lock(s->transport_mutex);
  return s->transport.get();
}

inline const SignalingTransport::Counters* counters_of(tkrtc_session* s) {
  SignalingTransport* t = transport_of(s);
  return t != nullptr ? &t->counters() : nullptr;
}

}  // namespace engine

#endif  // TKRTC_TESTS_SIGNALING_ENGINE_INTERNAL_H
