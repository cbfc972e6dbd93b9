// Reaching into a running session's signaling, for suites that must move its clocks or read
// what its transport counted. Links against the static library (tkrtc_static).
#ifndef TKRTC_TESTS_SIGNALING_ENGINE_INTERNAL_H
#define TKRTC_TESTS_SIGNALING_ENGINE_INTERNAL_H

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine.h"
#include "session.h"
#include "signaling/clocks.h"
#include "signaling/timings.h"
#include "signaling/transport.h"

// What the suites reach inside a running transport: its current channel, its connection
// table, the parked enrollment request and the hand-over slot; and, for a transport that is
// never started, its host dispatcher fed one datagram at a time.
struct SignalingTransportProbe {
  using ConnPtr = std::shared_ptr<tkrtc_signaling::HostConn>;
  static SignalingTransport::ChannelPtr channel(SignalingTransport& t) { return t.session_.channel(); }
  static std::vector<ConnPtr> conns(SignalingTransport& t) { return t.conns.snapshot(); }
  static const void* parked_conn(SignalingTransport& t) { return t.enrollment.parked_conn(); }
  // Puts a connection straight into the hand-over slot, whatever its state.
  static void hand_over(SignalingTransport& t, SignalingTransport::Vetted v) {
    const auto replaced = t.handover.offer(std::move(v));
    if (replaced) t.drop_conn(replaced);
  }
  static bool handover_ready(SignalingTransport& t) { return t.handover.ready(); }
  // The enrollment branch of confirmation, as the io thread runs it.
  static void confirm_enrollment(SignalingTransport& t, SignalingTransport::Vetted v) {
    t.enrollment.confirm_enrollment(std::move(v));
  }
  // A LAN host's dispatcher that answers through `wire`, with a cookie secret of its own.
  static void lan_host(SignalingTransport& t, std::shared_ptr<tkrtc_signaling::Wire> wire) {
    t.wire = std::move(wire);
    const uint8_t secret[32] = {7, 7, 7};
    t.listener_.cookies_.set_secret(secret);
  }
  static void datagram(SignalingTransport& t, const uint8_t* data, size_t len, const sockaddr_in& from) {
    t.listener_.on_host_datagram(data, len, from);
  }
  // The cookie the host expects from `from` at its current steady time.
  static std::array<uint8_t, 16> cookie(const SignalingTransport& t, const sockaddr_in& from) {
    std::array<uint8_t, 16> c{};
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(t.clocks_.steady_now().time_since_epoch()).count();
    t.listener_.cookies_.make_at(from.sin_addr.s_addr, from.sin_port, tkrtc_lan::CookieJar::epoch_of(seconds),
                                 c.data());
    return c;
  }
};

namespace engine {

// Clocks that run with the real ones until a test moves them: the steady clock by an offset
// that only grows, the wall clock by an offset or pinned to a fixed time.
class TestClocks {
 public:
  // A manual steady clock stands still until advanced; otherwise it runs with the real one.
  explicit TestClocks(bool manual_steady = false) {
    if (manual_steady) hold();
  }
  tkrtc_signaling::Clocks clocks() const {
    tkrtc_signaling::Clocks c;
    auto st = state_;
    c.steady = [st] {
      const auto offset = std::chrono::nanoseconds(st->steady_offset_ns.load());
      const int64_t held = st->steady_held_ns.load();
      if (held != 0) return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(held)) + offset;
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
  // From now on the steady clock stands still until advanced (also while sessions use it).
  void hold() {
    int64_t running = 0;
    state_->steady_held_ns.compare_exchange_strong(running,
                                                   std::chrono::steady_clock::now().time_since_epoch().count());
  }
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
    std::atomic<int64_t> steady_held_ns{0};  // where the steady clock stands still; 0: real time
    bool take_pauses = false;                // set before the clock is handed out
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

// Polls `done` until it holds or `within` has passed; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 10000ms) {
  const auto deadline = Clock::now() + within;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether `ch` has heard from its peer (an authenticated datagram) since `t`, a reading of the
// clock its owner stamps it on, within `within`. `meanwhile` runs between looks: a peer the
// test plays pumps its own channel there.
inline bool heard_since(const SignalingTransport::ChannelPtr& ch, Clock::time_point t, std::chrono::milliseconds within,
                        const std::function<void()>& meanwhile = {}) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(ch->mutex);
      if (ch->last_receive >= t) return true;
      if (!meanwhile && ch->cv.wait_for(lock, 10ms, [&] { return ch->last_receive >= t; })) return true;
    }
    if (Clock::now() >= deadline) return false;
    if (meanwhile) meanwhile();
  }
}

// Lets `d` pass on `clock`, the steady clock of the session that owns `ch`, the way time passes
// for a live channel: in steps of `step`, each followed by a datagram from the peer. The peer's
// keep-alive is due at once when `peer_step` moves the peer's clock on by a second or more;
// otherwise it comes within a second of real time. (Moving the clock past the silence limit at
// once is, to the channel, a peer gone silent that long.) Half the silence limit leaves room for
// a clock that also runs in real time; a clock that stands still between steps may take steps
// up to just short of the limit. False when the peer stayed silent after a step.
inline bool pass_live(TestClocks& clock, std::chrono::nanoseconds d, const SignalingTransport::ChannelPtr& ch,
                      const std::function<void()>& peer_step = {}, const std::function<void()>& meanwhile = {},
                      std::chrono::nanoseconds step = tkrtc_signaling::timings::kSilence / 2) {
  while (d > std::chrono::nanoseconds::zero()) {
    const auto this_step = std::min(d, step);
    clock.advance(this_step);
    if (peer_step) peer_step();
    if (!heard_since(ch, clock.steady_now(), 5000ms, meanwhile)) return false;
    d -= this_step;
  }
  return true;
}

}  // namespace engine

#endif  // TKRTC_TESTS_SIGNALING_ENGINE_INTERNAL_H
