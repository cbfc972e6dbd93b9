#include "signaling/conn_table.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "signaling/datagrams.h"

namespace tkrtc_signaling {

HostConn::~HostConn() {
  OPENSSL_cleanse(psk.data(), psk.size());
  OPENSSL_cleanse(host_nonce.data(), host_nonce.size());
}

bool HostConn::move_to(ConnState to, std::initializer_list<ConnState> from) {
  for (const ConnState f : from) {
    int32_t expected = f;
    if (state_.compare_exchange_strong(expected, to)) return true;
  }
  return false;
}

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
  conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [&](const Ptr& c) { return c->channel == channel; }),
               conns_.end());
}

std::vector<ConnTable::Ptr> ConnTable::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conns_;
}

std::vector<ConnTable::Ptr> ConnTable::take_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Ptr> out;
  out.swap(conns_);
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
