// The reliable, ordered, encrypted message channel of one signaling connection.
//
// After the Noise handshake each end holds one cipher state per direction. The channel cuts
// typed messages (one type byte and up to kMaxPayload payload bytes) into fragments, seals each
// record into a data datagram numbered by its own sequence number, acknowledges every
// fragment on its own, retransmits what stays unacknowledged and reassembles messages in
// order. In relayed signaling records are packed into bundles so the application carries a
// few large datagrams per tick instead of one per record.
//
// The channel never ends itself. It raises sticky flags (peer_closed, stopped_acking,
// send_failed) that its owner reads under `mutex`, reports and acts on.
//
// Locking: every public operation takes `mutex`. The wire's send is called with `mutex`
// held, so in relayed signaling the application's send callback runs under this lock; it
// may feed datagrams back but must not call into this channel. Nothing else is locked while
// `mutex` is held.
#ifndef TKRTC_SIGNALING_CHANNEL_H
#define TKRTC_SIGNALING_CHANNEL_H

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "noise/noise.h"
#include "signaling/sequence_window.h"
#include "signaling/wire.h"

namespace tkrtc_signaling {

class Channel {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A monotonic clock; an empty one means std::chrono::steady_clock.
  using Clock = std::function<TimePoint()>;

  // send_cs seals this end's datagrams, recv_cs opens the peer's; both are moved in and
  // wiped when the channel goes.
  //
  // Two clocks, so that an owner whose deadlines run on a clock of its own (a test moving it
  // by hand) judges them on the same one: `clock` stamps the ages, that is last_receive (the
  // owner's silence rule), how long a fragment has waited for its acknowledgement (kGiveUp)
  // and how long this end has sent nothing (kKeepAlive, which keeps the peer's silence rule
  // quiet); `pace` times the resends of unacknowledged fragments (kResendInterval), and is
  // `clock` itself when empty.
  Channel(std::shared_ptr<Wire> wire, const sockaddr_in& peer, uint32_t conn_id, tkrtc_noise::CipherState send_cs,
          tkrtc_noise::CipherState recv_cs, bool relay, Clock clock = {}, Clock pace = {});
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues one message and sends what the window allows. Dropped without a report when
  // len exceeds kMaxPayload or the channel is closed.
  void send_message(uint8_t type, const uint8_t* data, size_t len);
  // Opens one data datagram (type 5 for this connection) and handles its records. Anything
  // that does not authenticate, or is replayed, changes nothing.
  void on_datagram(const uint8_t* d, size_t len);
  // Retransmits what is due, keeps an idle channel alive and sends a waiting bundle.
  void tick();
  // Sends the close record once and stops all sending; receiving goes on.
  void close();
  // Takes the oldest complete message.
  bool pop_message(uint8_t& type, std::string& payload);

  const uint32_t conn_id;  // never changes; read without the lock
  const bool relay;
  const size_t frag_size;

  // ---- What the owner reads and writes, always under `mutex` ----
  std::mutex mutex;
  std::condition_variable cv;  // notified after every authenticated, non-empty datagram
  bool connected = false;      // owner-set in relayed signaling; disables the give-up time
  bool peer_closed = false;
  bool stopped_acking = false;
  bool send_failed = false;
  TimePoint last_receive;
  size_t received_count_locked() const { return received_.size(); }
  uint64_t received_bytes_locked() const { return received_bytes_; }
  size_t queued_count_locked() const { return queued_.size(); }
  size_t in_flight_count_locked() const { return in_flight_.size(); }
  size_t partial_count_locked() const { return partials_.size(); }
  uint64_t send_seq_locked() const { return send_seq_; }
  // One past the highest datagram number opened: with nothing lost or reordered, how many of
  // the peer's datagrams have been read.
  uint64_t receive_seq_locked() const { return recv_window_.valid() ? recv_window_.top() + 1 : 0; }

 private:
  struct Out {
    uint32_t id = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    std::string bytes;
    TimePoint first_sent{};  // on `clock`
    TimePoint last_sent{};   // on `pace`
  };
  struct Partial {
    uint16_t count = 0;
    uint16_t got = 0;
    uint64_t total = 0;
    std::vector<std::string> fragments;
    std::vector<bool> have;
  };

  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  TimePoint pace_now() const { return pace_ ? pace_() : now(); }

  void flush_locked();
  void send_fragment_locked(const Out& out);
  void send_record_locked(const uint8_t* record, size_t len);
  void seal_and_send_locked(const uint8_t* plaintext, size_t len);
  void on_record(const uint8_t* record, size_t len);
  void on_fragment(const uint8_t* record, size_t len);
  void ack(uint32_t id, uint16_t index);
  void send_bundle_locked();

  const std::shared_ptr<Wire> wire_;
  const sockaddr_in peer_;
  const Clock clock_;
  const Clock pace_;
  tkrtc_noise::CipherState send_cs_;
  tkrtc_noise::CipherState recv_cs_;
  std::vector<uint8_t> bundle_;
  uint64_t send_seq_ = 0;
  SequenceWindow recv_window_;
  uint32_t next_send_id_ = 0;
  uint32_t next_recv_id_ = 0;
  std::deque<Out> queued_;
  std::deque<Out> in_flight_;
  std::map<uint32_t, Partial> partials_;
  std::deque<std::string> received_;
  uint64_t received_bytes_ = 0;
  TimePoint last_send_;
  bool closed_ = false;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_CHANNEL_H
