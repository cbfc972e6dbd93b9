/*
 * Cuts outgoing messages into fragments, seals them for the wire, and turns incoming datagrams
 * back into whole messages in order. A fragment waits in queued_, moves to in_flight_ when the
 * window has room and leaves it when its acknowledgement arrives. Incoming datagrams must pass the
 * replay window and decryption before their records are handled; fragments then gather in
 * partials_ until the finished message moves to received_. Both directions share one mutex, which
 * the private helpers expect to be held already. No thread runs here, so resends, pings and
 * part-filled bundles depend on the owner calling tick regularly.
 */
#include "signaling/channel.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"

namespace tkrtc_signaling {

Channel::Channel(std::shared_ptr<Wire> wire, const sockaddr_in& peer, uint32_t conn_id_in,
                 tkrtc_noise::CipherState send_cs, tkrtc_noise::CipherState recv_cs, bool relay_in, Clock clock,
                 Clock pace)
    : conn_id(conn_id_in),
      relay(relay_in),
      frag_size(relay_in ? kFragSizeRelay : kFragSizeLan),
      wire_(std::move(wire)),
      peer_(peer),
      clock_(std::move(clock)),
      pace_(std::move(pace)),
      send_cs_(std::move(send_cs)),
      recv_cs_(std::move(recv_cs)) {
  // Both ages start at creation, so a new channel is neither silent nor due for a ping before any
  // traffic.
  last_receive = now();
  last_send_ = last_receive;
}

// The cipher states wipe their keys themselves; nothing is sent on the way out.
Channel::~Channel() = default;

void Channel::send_message(uint8_t type, const uint8_t* data, size_t len) {
  if (len > kMaxPayload || (data == nullptr && len > 0)) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (closed_) return;

  const size_t size = 1 + len;
  const uint32_t id = next_send_id_++;
  // Rounds up, counting the type byte: with a frag_size of 1000, a payload of 2500 gives size 2501
  // and 3 fragments. An empty payload still makes one fragment, holding just the type.
  const auto count = static_cast<uint16_t>((size + frag_size - 1) / frag_size);
  for (uint16_t i = 0; i < count; ++i) {
    Out out;
    out.id = id;
    out.index = i;
    out.count = count;
    // Message byte range of this fragment; byte 0 is the type.
    const size_t begin = size_t{i} * frag_size;
    const size_t end = std::min(size, begin + frag_size);
    out.bytes.reserve(end - begin);
    // Positions count the type byte, so message position pos is payload byte pos - 1.
    for (size_t pos = begin; pos < end;) {
      if (pos == 0) {
        out.bytes.push_back(static_cast<char>(type));
        ++pos;
        continue;
      }
      out.bytes.append(reinterpret_cast<const char*>(data) + (pos - 1), end - pos);
      pos = end;
    }
    queued_.push_back(std::move(out));
  }
  flush_locked();
}

// Resends go out before new fragments. Ages are judged on two clocks: first_sent against the
// give-up time, last_sent against the resend interval.
void Channel::flush_locked() {
  const TimePoint t = now();
  const TimePoint paced = pace_now();
  for (Out& out : in_flight_) {
    // Past the give-up time a fragment is no longer resent, unless the owner sets connected, which
    // lets its resends resume.
    if (!connected && t - out.first_sent >= kGiveUp) {
      stopped_acking = true;  // reported by the owner; the fragment stays in flight
    } else if (paced - out.last_sent >= kResendInterval) {
      send_fragment_locked(out);
      out.last_sent = paced;
    }
  }
  while (!queued_.empty() && in_flight_.size() < kWindow) {
    Out out = std::move(queued_.front());
    queued_.pop_front();
    out.first_sent = t;
    out.last_sent = paced;
    send_fragment_locked(out);
    in_flight_.push_back(std::move(out));
  }
}

// The header is type, id (4 bytes), index (2) and count (2), which on_fragment reads back at
// offsets 1, 5 and 7.
void Channel::send_fragment_locked(const Out& out) {
  std::vector<uint8_t> rec;
  rec.reserve(kFragmentHeaderLen + out.bytes.size());
  rec.push_back(kRecFragment);
  tkrtc::put32(rec, out.id);
  tkrtc::put16(rec, out.index);
  tkrtc::put16(rec, out.count);
  rec.insert(rec.end(), out.bytes.begin(), out.bytes.end());
  send_record_locked(rec.data(), rec.size());
}

void Channel::ack(uint32_t id, uint16_t index) {
  std::vector<uint8_t> rec;
  rec.reserve(kAckLen);
  rec.push_back(kRecAck);
  tkrtc::put32(rec, id);
  tkrtc::put16(rec, index);
  send_record_locked(rec.data(), rec.size());
}

void Channel::send_record_locked(const uint8_t* record, size_t len) {
  if (closed_ || send_failed) return;
  if (!relay) {
    seal_and_send_locked(record, len);
    return;
  }
  // The extra 2 is the length prefix put before each record. A bundle that would outgrow the limit
  // is sent first, and the new record then starts another; otherwise records wait for tick or
  // close.
  if (bundle_.size() >= 2 && bundle_.size() + 2 + len > kBundleLimit) send_bundle_locked();
  if (bundle_.empty()) bundle_.push_back(kRecBundle);
  tkrtc::put16(bundle_, static_cast<uint16_t>(len));
  bundle_.insert(bundle_.end(), record, record + len);
}

void Channel::send_bundle_locked() {
  seal_and_send_locked(bundle_.data(), bundle_.size());
  bundle_.clear();
}

// The sequence number feeds the cipher and must not serve twice under one key, so it advances
// after each successful seal. A resent fragment is sealed afresh under a new number, which lets it
// pass the peer's replay check.
void Channel::seal_and_send_locked(const uint8_t* plaintext, size_t len) {
  uint8_t header[kDataHeaderLen];
  write_data_header(header, conn_id, send_seq_);
  std::vector<uint8_t> sealed;
  if (!send_cs_.encrypt_at(send_seq_, header, sizeof(header), plaintext, len, sealed)) {
    send_failed = true;  // the sequence number is not used up
    return;
  }
  ++send_seq_;
  std::vector<uint8_t> d;
  d.reserve(sizeof(header) + sealed.size());
  d.insert(d.end(), header, header + sizeof(header));
  d.insert(d.end(), sealed.begin(), sealed.end());
  wire_->send(peer_, d.data(), d.size());
  last_send_ = now();
}

void Channel::on_datagram(const uint8_t* d, size_t len) {
  if (d == nullptr || len < kDataMinLen) return;
  const uint64_t s = tkrtc::get64(d + kDgPrefixLen);
  std::lock_guard<std::mutex> lock(mutex);

  // Replay check before the (costlier) open. Sequence numbers above the top always pass.
  if (!recv_window_.is_fresh(s)) return;
  std::vector<uint8_t> plain;
  if (!recv_cs_.decrypt_at(s, d, kDataHeaderLen, d + kDataHeaderLen, len - kDataHeaderLen, plain)) {
    return;
  }
  if (plain.empty()) return;  // only a forger has a reason to send nothing

  // The window moves only once the datagram has opened; otherwise a forged high number could push
  // it past the peer's genuine datagrams.
  recv_window_.accept(s);
  last_receive = now();

  if (plain[0] == kRecBundle) {
    size_t pos = 1;
    // pos never exceeds plain.size(), so the subtraction cannot wrap. A first record of 7 bytes
    // has its length at 1 and its bytes at 3, and the next length is at 10.
    while (plain.size() - pos >= 2) {
      const size_t n = tkrtc::get16(plain.data() + pos);
      pos += 2;
      if (n == 0 || n > plain.size() - pos) break;  // the rest of the bundle is unusable
      on_record(plain.data() + pos, n);
      pos += n;
    }
  } else {
    on_record(plain.data(), plain.size());
  }
  cv.notify_all();
}

void Channel::on_record(const uint8_t* record, size_t len) {
  switch (record[0]) {
    case kRecFragment:
      on_fragment(record, len);
      break;
    case kRecAck: {
      if (len != kAckLen) return;
      const uint32_t id = tkrtc::get32(record + 1);
      const uint16_t index = tkrtc::get16(record + 5);
      // An acknowledgement for a fragment resent earlier may arrive twice; the second finds no
      // match and erases nothing.
      auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                             [&](const Out& o) { return o.id == id && o.index == index; });
      if (it != in_flight_.end()) in_flight_.erase(it);
      flush_locked();  // room in the window, or not: send what is due
      break;
    }
    case kRecPing:
      break;  // last_receive has advanced already
    case kRecClose:
      peer_closed = true;
      break;
    default:
      break;  // unknown records, and bundles inside bundles, are ignored
  }
}

void Channel::on_fragment(const uint8_t* record, size_t len) {
  if (len < kFragmentHeaderLen) return;
  const uint32_t id = tkrtc::get32(record + 1);
  const uint16_t index = tkrtc::get16(record + 5);
  const uint16_t count = tkrtc::get16(record + 7);
  if (count == 0 || index >= count || count > kMaxFragments) return;

  // Acknowledging again is what stops the peer from resending a fragment of a finished message.
  // Handling these ids first also keeps id - next_recv_id_ below from wrapping.
  if (id < next_recv_id_) {  // delivered already: our acknowledgement was lost
    ack(id, index);
    return;
  }
  // Receive limits: without an acknowledgement the sender keeps the fragment and tries
  // again later, so pressure from a slow reader only slows the peer down.
  if (received_.size() > kMaxWaitingMessages || received_bytes_ >= kMaxWaitingBytes ||
      id - next_recv_id_ > kMaxIdsAhead) {
    return;
  }

  const size_t n = len - kFragmentHeaderLen;
  auto [it, added] = partials_.try_emplace(id);
  Partial& p = it->second;
  if (added) {
    p.count = count;
    p.fragments.resize(count);
    p.have.assign(count, false);
  }
  // The first fragment to arrive fixes the count and sizes the vectors, so one that disagrees is
  // dropped without an acknowledgement.
  if (p.count != count) return;
  // A duplicate skips the storing, leaving got and total correct, but is still acknowledged below.
  if (!p.have[index]) {
    if (p.total + n > kMaxMessage) return;
    p.fragments[index].assign(reinterpret_cast<const char*>(record + kFragmentHeaderLen), n);
    p.have[index] = true;
    p.total += n;
    ++p.got;
  }
  ack(id, index);

  // One fragment can release several messages: if 5 is complete and waits for 4, completing 4
  // delivers both and next_recv_id_ becomes 6.
  for (auto next = partials_.find(next_recv_id_); next != partials_.end() && next->second.got == next->second.count;
       next = partials_.find(next_recv_id_)) {
    std::string message;
    message.reserve(next->second.total);
    for (const std::string& f : next->second.fragments) message += f;
    partials_.erase(next);
    ++next_recv_id_;
    // pop_message reads the first byte unchecked, so an empty message must not enter received_.
    if (message.empty()) continue;  // carries no type byte; its id is used up all the same
    received_bytes_ += message.size();
    received_.push_back(std::move(message));
  }
}

void Channel::tick() {
  std::lock_guard<std::mutex> lock(mutex);
  flush_locked();
  // A waiting bundle goes out below and serves as the sign of life, so no ping is needed. In
  // relayed signaling the ping itself enters the bundle, hence this check comes before the bundle
  // is sent.
  if (!closed_ && bundle_.empty() && now() - last_send_ >= kKeepAlive) {
    const uint8_t ping = kRecPing;
    send_record_locked(&ping, 1);
  }
  if (bundle_.size() >= 2 && !send_failed) send_bundle_locked();
}

void Channel::close() {
  std::lock_guard<std::mutex> lock(mutex);
  if (closed_) return;
  const uint8_t rec = kRecClose;
  // The close record and any waiting bundle must leave before closed_ is set, because
  // send_record_locked drops everything afterwards.
  send_record_locked(&rec, 1);
  if (bundle_.size() >= 2 && !send_failed) send_bundle_locked();
  closed_ = true;
}

// Lowering received_bytes_ makes room again for fragments that on_fragment refused; they arrive
// with the peer's next resend.
bool Channel::pop_message(uint8_t& type, std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex);
  if (received_.empty()) return false;
  std::string m = std::move(received_.front());
  received_.pop_front();
  received_bytes_ -= m.size();
  type = static_cast<uint8_t>(m[0]);
  payload.assign(m, 1, std::string::npos);
  return true;
}

}  // namespace tkrtc_signaling
