// The host's listener (host_listener.h): on its io thread every signaling datagram passes the
// checks of on_host_datagram, cheapest and stateless first, so that nothing that fails them
// costs a Diffie-Hellman. The same thread services the connections (ticks, deadlines, health)
// and answers with cookies and signed refusals.
#include <algorithm>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "signaling/datagram_batch.h"
#include "signaling/datagrams.h"
#include "signaling/host_listener.h"
#include "signaling/limits.h"
#include "signaling/refusal_tag.h"
#include "signaling/timings.h"

using namespace std::chrono_literals;
using namespace tkrtc_signaling::timings;

namespace tkrtc_signaling {

namespace {

int64_t whole(std::chrono::steady_clock::duration d, int64_t unit_ns) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns >= 0 ? ns / unit_ns : -((-ns + unit_ns - 1) / unit_ns);
}

}  // namespace

HostListener::HostListener(const SessionLink& link, const Clocks& clocks, bool relay, const std::shared_ptr<Wire>& wire,
                           Counters& counters, ConnTable& conns, EnrollmentGate& enrollment, Callbacks callbacks)
    : clocks_(clocks),
      relay_(relay),
      wire_(wire),
      counters_(counters),
      conns_(conns),
      cb_(std::move(callbacks)),
      refusals_(wire, clocks, counters),
      responder_(
          link, clocks, relay, wire, counters, conns, replay_, refusals_, enrollment,
          Responder::Callbacks{
              cb_.report,
              cb_.offer_vetted,
              [this](const sockaddr_in& from) {
                budget_.trust(
                    from.sin_addr.s_addr,
                    std::chrono::duration_cast<std::chrono::milliseconds>(steady_now().time_since_epoch()).count());
              },
          }) {}

HostListener::~HostListener() { join(); }

bool HostListener::start() {
  try {
    io_thread_ = std::thread([this] {
      try {
        io_loop();
      } catch (...) {
        // An allocation failure ends the io thread; the transport's stop still joins it.
      }
    });
  } catch (...) {
    return false;
  }
  return true;
}

void HostListener::join() {
  if (io_thread_.joinable() && io_thread_.get_id() != std::this_thread::get_id()) io_thread_.join();
}

void HostListener::io_loop() {
  DatagramBatch batch;
  // Service is paced on the real clock: it ticks the channels, which keep real time.
  auto last_service = std::chrono::steady_clock::now();
  const auto interval = relay_ ? kServiceRelay : kServiceLan;
  while (is_running()) {
    const int n = wire_->recv_batch(batch, static_cast<int>((relay_ ? kHostReceiveRelay : kHostReceiveLan).count()));
    if (n < 0) return;  // the wire is gone; stop() follows
    // Known connections first: under a flood of handshakes their datagrams are not kept
    // waiting behind the Diffie-Hellman of a new one.
    for (size_t i = 0; i < batch.count(); ++i)
      if (batch.length(i) > 0 && batch.data(i)[0] == kDgData)
        on_host_datagram(batch.data(i), batch.length(i), batch.from(i));
    for (size_t i = 0; i < batch.count(); ++i)
      if (batch.length(i) > 0 && batch.data(i)[0] != kDgData)
        on_host_datagram(batch.data(i), batch.length(i), batch.from(i));
    run_waiting_handshakes();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_service >= interval) {
      last_service = now;
      service_conns();
    }
  }
}

void HostListener::on_host_datagram(const uint8_t* data, size_t len, const sockaddr_in& from) {
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  if (len < kDgPrefixLen) {
    counters_.dropped_short.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!relay_ && !is_lan_source(from.sin_addr.s_addr)) {
    counters_.dropped_source.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint8_t type = data[0];
  const uint32_t conn_id = tkrtc::get32(data + 1);

  const std::shared_ptr<HostConn> match = conns_.find(conn_id, from);

  switch (type) {
    case kDgData:
      if (match) {
        match->channel->on_datagram(data, len);
        if (match->state() == AwaitingConfirm) responder_.confirm(match);
      }
      return;
    case kDgLegacy1:
    case kDgLegacy2:
      if (legacy_answer_due(len)) {
        // Within the limits of every clear answer: a flood of these must not make the host
        // a reflector either.
        if (!clear_answer_allowed(from)) {
          counters_.legacy_limited.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        const Bytes answer = build_untagged_refusal(conn_id);
        wire_->send(from, answer.data(), answer.size());
      }
      return;
    case kDgCookieRequest:
      if (!relay_ && len == kCookieDatagramLen) send_cookie(from, conn_id);
      return;
    case kDgM1Psk:
    case kDgM1:
      break;
    default:
      return;
  }

  if (len < kM1MinLen || (type == kDgM1Psk && relay_)) {
    counters_.dropped_size.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!relay_) {
    // An address sending message 1s far faster than any viewer dials is cut off before the
    // key derivation; the datagrams of other addresses are not held back by it.
    if (!cookie_checks_.allow(from.sin_addr.s_addr, whole(steady_now().time_since_epoch(), 1'000'000))) {
      counters_.dropped_checks.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // One pass over the cookie: the derivation that refutes it yields the fresh one to answer.
    const int64_t seconds = whole(steady_now().time_since_epoch(), 1'000'000'000);
    uint8_t fresh[kCookieLen];
    bool fresh_ok = false;
    if (!cookies_.check(from.sin_addr.s_addr, from.sin_port, seconds, data + kDgPrefixLen, fresh, fresh_ok)) {
      if (fresh_ok) send_cookie(from, conn_id, fresh);
      return;
    }
  }
  if (match) {
    // A repeated message 1 never starts a second handshake: the same answer goes again.
    counters_.msg2_resent.fetch_add(1, std::memory_order_relaxed);
    wire_->send(from, match->msg2.data(), match->msg2.size());
    return;
  }
  if (refusals_.resend_refusal(from, conn_id)) return;
  if (len > kM1MaxLen) {
    counters_.dropped_size.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (replay_.seen(data + kM1HeaderLen, clocks_.wall_ms())) {
    counters_.dropped_replay.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Every relayed attempt counts as one source: the relay hides the real addresses.
  const uint32_t source = relay_ ? 0 : from.sin_addr.s_addr;
  if (!budget_.enqueue(source, whole(steady_now().time_since_epoch(), 1'000'000), data, len, from, conn_id)) {
    counters_.dropped_budget.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  run_waiting_handshakes();
}

void HostListener::run_waiting_handshakes() {
  if (budget_.waiting() == 0) return;
  tkrtc_lan::HandshakeBudget::Attempt a;
  while (budget_.next(whole(steady_now().time_since_epoch(), 1'000'000), a)) {
    // A copy of its ephemeral key may have been answered while it waited.
    if (replay_.seen(a.m1.data() + kM1HeaderLen, clocks_.wall_ms())) {
      counters_.dropped_replay.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    responder_.handshake(a.m1.data(), a.m1.size(), a.from, a.conn_id);
  }
  counters_.dropped_budget.fetch_add(budget_.take_dropped(), std::memory_order_relaxed);
}

void HostListener::service_conns() {
  const std::vector<std::shared_ptr<HostConn>> copy = conns_.snapshot();
  const Clocks::SteadyTime now = steady_now();
  for (const auto& c : copy) {
    Channel& ch = *c->channel;
    ch.tick();  // on the host, the only place channels are ticked
    const ConnState state = c->state();
    if (state == Taken) continue;  // the host main loop watches it
    if (state == Draining) {
      bool drained = false;
      {
        std::lock_guard<std::mutex> lock(ch.mutex);
        drained = ch.in_flight_count_locked() == 0 && ch.queued_count_locked() == 0;
      }
      if (drained || now >= c->deadline.load()) conns_.drop_conn(c->channel);
      continue;
    }
    if (state == AwaitingConfirm && now >= c->deadline.load()) {
      cb_.report(TKRTC_ERR_SIGNALING, "signaling handshake timed out");
      conns_.drop_conn(c->channel);
      continue;
    }
    bool unhealthy = false;
    {
      std::lock_guard<std::mutex> lock(ch.mutex);
      unhealthy = ch.peer_closed || ch.stopped_acking || ch.send_failed ||
                  (!ch.connected && silent_for(steady_now() - ch.last_receive));
    }
    if (unhealthy) conns_.drop_conn(c->channel);
  }

  refusals_.expire(now);
}

bool HostListener::clear_answer_allowed(const sockaddr_in& to) {
  // Relayed signaling has no addresses: all its answers share one source's limit.
  const uint32_t ip = relay_ ? 0 : to.sin_addr.s_addr;
  return replies_.allow(ip, whole(steady_now().time_since_epoch(), 1'000'000), !relay_ && budget_.is_trusted(ip));
}

void HostListener::send_cookie(const sockaddr_in& to, uint32_t conn_id, const uint8_t* value) {
  // The limits come before any derivation: a request over them costs nothing more.
  if (!clear_answer_allowed(to)) {
    counters_.cookies_limited.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint8_t derived[kCookieLen];
  if (value == nullptr) {
    const int64_t seconds = whole(steady_now().time_since_epoch(), 1'000'000'000);
    if (!cookies_.make_at(to.sin_addr.s_addr, to.sin_port, tkrtc_lan::CookieJar::epoch_of(seconds), derived)) return;
    value = derived;
  }
  const Bytes d = build_cookie(conn_id, value);
  counters_.cookies_sent.fetch_add(1, std::memory_order_relaxed);
  wire_->send(to, d.data(), d.size());
}

}  // namespace tkrtc_signaling
