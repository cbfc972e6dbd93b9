// The host's viewer connections, from a completed handshake until each is dropped: what a
// connection holds, the states it moves through, and the table the io thread, the host main
// loop and the decision thread share.
#ifndef TKRTC_SIGNALING_CONN_TABLE_H
#define TKRTC_SIGNALING_CONN_TABLE_H

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signaling/channel.h"
#include "signaling/clocks.h"

namespace tkrtc_signaling {

// Where a host connection stands.
enum ConnState : int32_t {
  AwaitingConfirm = 0,   // message 2 sent; the offer must follow within kConfirmWindow
  AwaitingDecision = 1,  // an enrollment waits for the application's answer
  Offered = 2,           // in the hand-over slot for the host main loop
  Taken = 3,             // the host main loop serves it
  Draining = 4,          // a sealed refusal is on its way; dropped once sent or after kDrainTime
  Dropped = 5,           // out of the table, its channel closed: the end, which no move leaves
};

// Whether a connection may move from `from` to `to`: forward along its way (confirmed, decided,
// handed over, taken, or refused), or to Dropped from anywhere but Dropped itself.
bool is_legal_move(ConnState from, ConnState to);

// One viewer connection on the host. Shared by the table, a confirmed hand-over record and
// the thread working on it.
struct HostConn {
  using Key = std::array<uint8_t, 32>;
  using SteadyTime = Clocks::SteadyTime;

  ConnState state() const { return static_cast<ConnState>(state_.load()); }
  // The one way a connection changes state: it moves to `to` only if that is a legal move from
  // where it stands, and reports whether it did. A refused move leaves it where it was; the
  // caller must not then treat it as moved (a dropped connection is never served or asked
  // about).
  [[nodiscard]] bool move_to(ConnState to);

  sockaddr_in addr{};  // all zero in relayed signaling
  uint32_t conn_id = 0;
  std::shared_ptr<Channel> channel;
  std::vector<uint8_t> msg2;  // sent again for a repeated message 1
  bool enrollment = false;
  Key peer_key{};
  Key commitment{};
  Key host_nonce{};
  Key sas{};  // handshake hash after message 2, then the SAS input (relayed signaling)
  Key psk{};  // the enrollment secret that opened it, until confirmation
  // Written by the io thread and the decision thread, read by the io thread.
  std::atomic<SteadyTime> deadline{SteadyTime{}};

  HostConn() = default;
  ~HostConn();
  HostConn(const HostConn&) = delete;
  HostConn& operator=(const HostConn&) = delete;

 private:
  std::atomic<int32_t> state_{AwaitingConfirm};
};

// A confirmed connection on its way to the host main loop: the connection, the viewer's key
// and its SDP offer (without the relayed-signaling nonce).
struct Vetted {
  std::shared_ptr<HostConn> conn;
  HostConn::Key key{};
  std::string offer;

  // Releases the connection, zeroes the key and empties the offer.
  void clear();
};

// The connections whose message 1 the host answered. Every operation takes the table's own
// lock, briefly; no channel is touched under it.
class ConnTable {
 public:
  using Ptr = std::shared_ptr<HostConn>;

  // The connection of this viewer's connection id and source, if any.
  Ptr find(uint32_t conn_id, const sockaddr_in& from) const;
  // Adds a new connection. At most one awaits confirmation: the channel of an older one that
  // still does is returned, for the caller to drop.
  std::shared_ptr<Channel> add(Ptr conn);
  // Removes the connection that owns `channel`; it is Dropped from then on.
  void remove(const std::shared_ptr<Channel>& channel);
  // Removes it and then, outside the lock, closes the channel.
  void drop_conn(const std::shared_ptr<Channel>& channel);
  // A copy of the list, to work on without the lock.
  std::vector<Ptr> snapshot() const;
  // Empties the table and hands over what it held, every connection Dropped.
  std::vector<Ptr> take_all();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Ptr> conns_;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_CONN_TABLE_H
