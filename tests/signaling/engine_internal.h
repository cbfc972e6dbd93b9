// Reaching into a running session's signaling, for suites that must move its clocks or read
// what its transport counted. Links against the static library (tkrtc_static).
#ifndef TKRTC_TESTS_SIGNALING_ENGINE_INTERNAL_H
#define TKRTC_TESTS_SIGNALING_ENGINE_INTERNAL_H

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>

#include "session.h"
#include "signaling/clocks.h"
#include "signaling/transport.h"

namespace engine {

// Clocks that run with the real ones until a test moves them: the steady clock by an offset
// that only grows, the wall clock by an offset or pinned to a fixed time.
class TestClocks {
 public:
  tkrtc_signaling::Clocks clocks() const {
    tkrtc_signaling::Clocks c;
    auto st = state_;
    c.steady = [st] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(st->steady_offset_ns.load()); };
    c.unix_ms = [st] {
      const int64_t fixed = st->wall_fixed_ms.load();
      if (fixed != kNotFixed) return fixed;
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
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

 private:
  static constexpr int64_t kNotFixed = INT64_MIN;
  struct State {
    std::atomic<int64_t> steady_offset_ns{0};
    std::atomic<int64_t> wall_offset_ms{0};
    std::atomic<int64_t> wall_fixed_ms{kNotFixed};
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
