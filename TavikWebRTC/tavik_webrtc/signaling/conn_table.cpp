#include "signaling/conn_table.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>

#include "signaling/datagrams.h"

namespace tkrtc_signaling {

HostConn::~HostConn() {
  OPENSSL_cleanse(psk.data(), psk.size());
  OPENSSL_cleanse(host_nonce.data(), host_nonce.size());
}

bool is_legal_move(ConnState from, ConnState to) {
  if (from == Dropped) return false;
  switch (to) {
    case AwaitingDecision:
      return from == AwaitingConfirm;  // an enrollment parked for the application's answer
    case Offered:
      return from == AwaitingConfirm || from == AwaitingDecision;  // confirmed, or accepted
    case Taken:
      return from == Offered;
    case Draining:
      return from == AwaitingConfirm || from == AwaitingDecision;  // a refused code, or a denial
    case Dropped:
      return true;
    case AwaitingConfirm:
    default:
      return false;  // where every connection starts, and never returns to
  }
}

bool HostConn::move_to(ConnState to) {
  int32_t from = state_.load();
  while (is_legal_move(static_cast<ConnState>(from), to)) {
    if (state_.compare_exchange_weak(from, to)) return true;
  }
  return false;
}

namespace {

// Ends a connection as it leaves the table. The move is legal from every state a connection in
// the table can be in: only the table drops, and a dropped connection leaves it at once.
void end_in_table(HostConn& c) {
  const bool moved = c.move_to(Dropped);
  assert(moved);
  (void)moved;
}

}  // namespace

void Vetted::clear() {
  conn.reset();
  OPENSSL_cleanse(key.data(), key.size());
  offer.clear();
}

ConnTable::Ptr ConnTable::find(uint32_t conn_id, const sockaddr_in& from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : conns_) {
    if (c->conn_id == conn_id && same_endpoint(c->addr, from)) return c;
  }
  return nullptr;
}

std::shared_ptr<Channel> ConnTable::add(Ptr conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Channel> older;
  for (const auto& c : conns_) {
    if (c->state() == AwaitingConfirm) {
      older = c->channel;
      break;
    }
  }
  conns_.push_back(std::move(conn));
  return older;
}

void ConnTable::remove(const std::shared_ptr<Channel>& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The others keep their order.
  const auto gone =
      std::stable_partition(conns_.begin(), conns_.end(), [&](const Ptr& c) { return c->channel != channel; });
  for (auto it = gone; it != conns_.end(); ++it) end_in_table(**it);
  conns_.erase(gone, conns_.end());
}

std::vector<ConnTable::Ptr> ConnTable::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conns_;
}

std::vector<ConnTable::Ptr> ConnTable::take_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Ptr> out;
  out.swap(conns_);
  for (const Ptr& c : out) end_in_table(*c);
  return out;
}

size_t ConnTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conns_.size();
}

void ConnTable::drop_conn(const std::shared_ptr<Channel>& ch) {
  remove(ch);
  if (ch) ch->close();
}

}  // namespace tkrtc_signaling
