// One signaling session on either end: the messages sent from the WebRTC stack's threads, the
// read loop that applies what arrives to the peer connection, the wait for the next message
// with every timeout and health check, and the end of a session.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/byte_order.h"
#include "signaling/limits.h"
#include "signaling/read_loop.h"
#include "signaling/reports.h"
#include "signaling/timings.h"

using namespace std::chrono_literals;
using namespace tkrtc_signaling::timings;

namespace tkrtc_signaling {

ReadLoop::ReadLoop(const SessionLink& link, const Clocks& clocks, tkrtc_role role, bool relay,
                   const std::shared_ptr<Wire>& wire, Counters& counters, Callbacks callbacks)
    : link_(link),
      clocks_(clocks),
      role_(role),
      relay_(relay),
      wire_(wire),
      counters_(counters),
      cb_(std::move(callbacks)) {}

void ReadLoop::reset() {
  std::lock_guard<std::mutex> lock(channel_mutex);
  channel_.reset();
  channel_open_ = false;
  has_sas_nonce_ = false;
  OPENSSL_cleanse(sas_nonce_.data(), sas_nonce_.size());
}

void ReadLoop::open(ChannelPtr ch, const uint8_t* sas_nonce) {
  std::lock_guard<std::mutex> lock(channel_mutex);
  channel_ = std::move(ch);
  channel_open_ = true;
  if (sas_nonce != nullptr) {
    std::memcpy(sas_nonce_.data(), sas_nonce, sas_nonce_.size());
    has_sas_nonce_ = relay_;
  }
}

ReadLoop::ChannelPtr ReadLoop::channel() {
  std::lock_guard<std::mutex> lock(channel_mutex);
  return channel_;
}

void ReadLoop::set_pending(unsigned char type, std::string payload) {
  pending_message_.set = true;
  pending_message_.type = type;
  pending_message_.payload = std::move(payload);
}

void ReadLoop::clear_pending() { pending_message_ = PendingMessage{}; }

void ReadLoop::wake() {
  std::lock_guard<std::mutex> lock(channel_mutex);
  if (channel_) {
    { std::lock_guard<std::mutex> channel_lock(channel_->mutex); }
    channel_->cv.notify_all();
  }
}

void ReadLoop::close_channel() {
  std::lock_guard<std::mutex> lock(channel_mutex);
  if (channel_) channel_->close();
  channel_.reset();
  channel_open_ = false;
}

void ReadLoop::send_sdp(tkrtc_sdp_type type, const char* sdp) {
  const char* text = sdp != nullptr ? sdp : "";
  const size_t len = std::strlen(text);
  if (role_ == TKRTC_ROLE_VIEWER && relay_ && type != TKRTC_SDP_ANSWER) {
    // The offer reveals the nonce this viewer committed to in message 1.
    std::string payload;
    {
      std::lock_guard<std::mutex> lock(channel_mutex);
      if (!has_sas_nonce_) return;
      payload.assign(reinterpret_cast<const char*>(sas_nonce_.data()), sas_nonce_.size());
    }
    payload.append(text, len);
    send_frame(kMsgOffer, payload.data(), static_cast<unsigned int>(std::min<size_t>(payload.size(), UINT32_MAX)));
    return;
  }
  if (len > kMaxPayload) return;
  send_frame(type == TKRTC_SDP_ANSWER ? kMsgAnswer : kMsgOffer, text, static_cast<unsigned int>(len));
}

void ReadLoop::send_frame(uint8_t type, const char* data, unsigned int length) {
  ChannelPtr ch;
  {
    std::lock_guard<std::mutex> lock(channel_mutex);
    if (!channel_open_) return;
    ch = channel_;
  }
  // The channel drops what is too large or comes after its close.
  if (ch) ch->send_message(type, reinterpret_cast<const uint8_t*>(data), length);
}

void ReadLoop::send_candidate(const char* mid, const char* candidate) {
  const char* m = mid != nullptr ? mid : "";
  const char* c = candidate != nullptr ? candidate : "";
  const size_t mid_len = std::strlen(m);
  const size_t cand_len = std::strlen(c);
  if (mid_len > UINT16_MAX || 2 + mid_len + cand_len > kMaxPayload) return;
  std::vector<uint8_t> payload;
  payload.reserve(2 + mid_len + cand_len);
  tkrtc::put16(payload, static_cast<uint16_t>(mid_len));
  payload.insert(payload.end(), m, m + mid_len);
  payload.insert(payload.end(), c, c + cand_len);
  send_frame(kMsgCandidate, reinterpret_cast<const char*>(payload.data()), static_cast<unsigned int>(payload.size()));
}

void ReadLoop::read_loop(bool enrolls) {
  ended_why_.clear();
  read_messages(enrolls);
  // A stop ends the loop at its next test of `running`, without a report of its own.
  link_.log(tkrtc::LogLevel::Info, "session ended: %s",
            ended_why_.empty() ? "the signaling was stopped" : ended_why_.c_str());
}

void ReadLoop::ending(const char* why) {
  if (ended_why_.empty()) ended_why_ = why;
}

void ReadLoop::read_messages(bool enrolls) {
  loop_start_ = steady_now();
  disconnected_since_ = SteadyTime{};
  connected_once_ = false;
  // The dial that enrolled keeps its longer limit to the end, even after the answer spent the
  // secret, since the application's decision may have used most of it.
  loop_enrolls_ = enrolls;
  bool enrolling = enrolls;
  counters_.read_loops.fetch_add(1);
  bool description_seen = false;
  const bool viewer = role_ == TKRTC_ROLE_VIEWER;

  while (is_running()) {
    unsigned char type = 0;
    std::string payload;
    if (pending_message_.set) {
      pending_message_.set = false;
      type = pending_message_.type;
      payload.swap(pending_message_.payload);
    } else if (!next_message(type, payload)) {
      return;
    }

    if (type == kMsgOffer || type == kMsgAnswer) {
      const bool fits = viewer ? type == kMsgAnswer : type == kMsgOffer;
      if (description_seen || !fits) {
        report(TKRTC_ERR_SIGNALING, "a signaling peer sent a second or unexpected description");
        return;
      }
      description_seen = true;
    }

    switch (type) {
      case kMsgOffer: {
        if (!apply_remote_description(payload, "offer", "bad offer SDP")) return;
        // The answer leaves through the description hook and send_sdp.
        if (!link_.create_answer(payload)) {
          report(TKRTC_ERR_SIGNALING, "answer generation failed");
          return;
        }
        link_.log(tkrtc::LogLevel::Info, "descriptions exchanged: the viewer's offer is applied, the answer sent");
        break;
      }
      case kMsgAnswer: {
        // The host has let these glasses in: the one-time secret is spent, even if the
        // answer itself turns out unusable.
        if (enrolling) {
          enrolling = false;
          link_.spend_enrollment_code();
        }
        if (!apply_remote_description(payload, "answer", "bad answer SDP")) return;
        link_.log(tkrtc::LogLevel::Info, "descriptions exchanged: the host's answer is applied");
        break;
      }
      case kMsgCandidate: {
        if (payload.size() < 2) break;
        const size_t mid_len = tkrtc::get16(reinterpret_cast<const uint8_t*>(payload.data()));
        if (mid_len + 2 > payload.size()) break;
        link_.add_remote_candidate(payload.substr(2 + mid_len), payload.substr(2, mid_len));
        link_.log(tkrtc::LogLevel::Debug, "a candidate of the peer arrived");
        break;
      }
      case kMsgRefusal: {
        if (!viewer) break;
        const bool denied = !payload.empty() && static_cast<uint8_t>(payload[0]) == kRefuseDenied;
        ending(denied ? reports::kEnrollDenied : reports::kEnrollCodeRefused);
        cb_.enrollment_refused(denied);
        return;
      }
      default:
        break;
    }
  }
}

bool ReadLoop::apply_remote_description(const std::string& sdp, const char* type, const char* failure) {
  if (!link_.apply_remote_description(sdp, type)) {
    report(TKRTC_ERR_SIGNALING, failure);
    return false;
  }
  return true;
}

bool ReadLoop::silent_locked(const Channel& ch) const {
  // The engine's channels stamp last_receive on the engine's steady clock.
  return !ch.connected && silent_for(steady_now() - ch.last_receive);
}

std::chrono::milliseconds ReadLoop::slice() const { return relay_ ? kSliceRelay : kSliceLan; }

bool ReadLoop::next_message(unsigned char& type, std::string& payload) {
  const bool viewer = role_ == TKRTC_ROLE_VIEWER;
  while (is_running()) {
    const int state = link_.state();
    const SteadyTime now = steady_now();
    if (state == TKRTC_STATE_CONNECTED) {
      if (!connected_once_) {
        // From here the peer connection's own consent checks tell whether the peer is still
        // there (a vanished one ends the session as "peer connection lost"), on a path that
        // a flood of the signaling port does not touch. Silence on the signaling channel then
        // no longer ends a session whose media flows: a busy relay, or a host whose socket
        // drops keep-alives among junk, would otherwise cut a healthy session.
        std::lock_guard<std::mutex> lock(channel_mutex);
        if (channel_) {
          std::lock_guard<std::mutex> channel_lock(channel_->mutex);
          channel_->connected = true;
        }
      }
      connected_once_ = true;
      disconnected_since_ = SteadyTime{};
    } else if (state == TKRTC_STATE_FAILED || state == TKRTC_STATE_CLOSED) {
      report(TKRTC_ERR_SIGNALING, peer_said_goodbye() ? reports::kPeerClosed : "connection failed (ICE/DTLS)");
      return false;
    } else if (connected_once_) {
      if (state == TKRTC_STATE_DISCONNECTED) {
        if (disconnected_since_ == SteadyTime{}) {
          disconnected_since_ = now;
          counters_.disconnections.fetch_add(1);
        }
        if (now - disconnected_since_ >= kDisconnectLimit) {
          report(TKRTC_ERR_SIGNALING, "peer connection lost");
          return false;
        }
      }
    } else if (now - loop_start_ >= (loop_enrolls_ ? kEnrollConnectLimit : kConnectLimit)) {
      report(TKRTC_ERR_SIGNALING, "connect timed out \xE2\x80\x94 peer unreachable (Wi-Fi isolation?)");
      return false;
    }

    if (!viewer) {
      if (cb_.newer_viewer_waits()) {
        ending("a newer viewer was confirmed and takes over");  // no report: a quiet end
        return false;
      }
      if (link_.peer_removed()) {
        report(TKRTC_ERR_SIGNALING, reports::kGlassesRemoved);
        return false;
      }
    }

    ChannelPtr ch;
    {
      std::lock_guard<std::mutex> lock(channel_mutex);
      ch = channel_;
    }
    if (!ch) {
      ending("the signaling channel is gone");
      return false;
    }
    if (ch->pop_message(type, payload)) return true;

    const char* ended = nullptr;
    {
      std::lock_guard<std::mutex> lock(ch->mutex);
      if (ch->peer_closed)
        ended = reports::kPeerClosed;
      else if (ch->stopped_acking)
        ended = "signaling peer stopped acknowledging";
      else if (ch->send_failed)
        ended = "signaling send failed";
      else if (silent_locked(*ch))
        ended = "signaling peer went silent";
    }
    if (ended != nullptr) {
      report(TKRTC_ERR_SIGNALING, ended);
      return false;
    }

    wait_slice(ch, slice(), WaitFor::Anything);
  }
  return false;
}

bool ReadLoop::peer_said_goodbye() {
  const ChannelPtr ch = channel();
  if (!ch) return false;
  // A peer that stops sends its close record and then closes its connection. The two reach
  // this loop by different paths and either may come first: the record gets one slice. That
  // slice is a deadline, so it runs on the engine's steady clock; the waits within it keep
  // real time.
  counters_.goodbye_waits.fetch_add(1);
  const SteadyTime until = steady_now() + slice();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(ch->mutex);
      if (ch->peer_closed) return true;
    }
    if (!is_running() || steady_now() >= until) return false;
    wait_slice(ch, slice(), WaitFor::Goodbye);
  }
}

void ReadLoop::wait_slice(const ChannelPtr& ch, std::chrono::milliseconds slice, WaitFor what) {
  // Pacing: real time, whatever clock the deadlines follow.
  const auto deadline = Clocks::real_now() + slice;
  const auto worth_a_look = [&] {
    if (!is_running() || ch->peer_closed) return true;
    return what == WaitFor::Anything &&
           (ch->received_count_locked() > 0 || ch->stopped_acking || ch->send_failed || silent_locked(*ch));
  };

  if (role_ != TKRTC_ROLE_VIEWER) {
    // The host's io thread feeds and ticks the channel; this thread only waits for it.
    std::unique_lock<std::mutex> lock(ch->mutex);
    ch->cv.wait_until(lock, deadline, worth_a_look);
    return;
  }

  // The viewer reads its own wire: nothing else reads it once the handshake is over.
  if (rx_.size() < kMaxDatagram) rx_.resize(kMaxDatagram);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clocks::real_now());
    if (left.count() <= 0 || !is_running()) break;
    // Received in short pieces so that a stop is seen well within the slice.
    sockaddr_in from{};
    const ssize_t n = wire_->recv(
        rx_.data(), rx_.size(), static_cast<int>(std::min<std::chrono::milliseconds>(left, kStopCheck).count()), from);
    if (n < 0) break;
    if (n == 0) continue;
    if (static_cast<size_t>(n) < kDgPrefixLen || rx_[0] != kDgData || tkrtc::get32(rx_.data() + 1) != ch->conn_id)
      continue;
    ch->on_datagram(rx_.data(), static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(ch->mutex);
    if (worth_a_look()) break;
  }
  ch->tick();  // resends, keep-alives and, relayed, the waiting bundle
}

void ReadLoop::close_conn() {
  ChannelPtr ch;
  {
    std::lock_guard<std::mutex> lock(channel_mutex);
    ch = std::move(channel_);
    channel_.reset();
    channel_open_ = false;
  }
  if (!ch) return;
  if (role_ == TKRTC_ROLE_VIEWER)
    ch->close();  // sends the close record
  else
    cb_.drop_conn(ch);
}

}  // namespace tkrtc_signaling
