// The session read loop shared by both ends: the one open channel of a session, the messages
// the WebRTC stack's threads send over it, the loop that applies what arrives to the peer
// connection, the wait for the next message with every timeout and health check, and the end
// of a session.
//
// It owns the channel and its lock (channel_mutex in the lock order of transport.h) and the
// state of the current loop; it reaches the session through SessionLink and the rest of the
// transport only through its Callbacks.
#ifndef TKRTC_SIGNALING_READ_LOOP_H
#define TKRTC_SIGNALING_READ_LOOP_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavik_webrtc.h"

#include "signaling/channel.h"
#include "signaling/clocks.h"
#include "signaling/counters.h"
#include "signaling/session_link.h"
#include "signaling/wire.h"

namespace tkrtc_signaling {

class ReadLoop {
 public:
  using Key = std::array<uint8_t, 32>;
  using ChannelPtr = std::shared_ptr<Channel>;
  using SteadyTime = Clocks::SteadyTime;

  // What the loop asks of the transport that owns it; every member is set (the host's two
  // only on a host).
  struct Callbacks {
    std::function<void(int code, const char* text)> report;
    std::function<bool()> running;
    // The viewer's enrollment was refused, sealed in the channel (reported once per transport).
    std::function<void(bool denied)> enrollment_refused;
    // Host: a newer confirmed viewer waits for the main loop.
    std::function<bool()> newer_viewer_waits;
    // Host: removes the connection of a channel from the table and closes it.
    std::function<void(const ChannelPtr&)> drop_conn;
  };

  // `wire` is the transport's own, set by its start; `counters` counts the loops begun and the
  // waits for a peer's goodbye.
  ReadLoop(const SessionLink& link, const Clocks& clocks, tkrtc_role role, bool relay,
           const std::shared_ptr<Wire>& wire, Counters& counters, Callbacks callbacks);
  ReadLoop(const ReadLoop&) = delete;
  ReadLoop& operator=(const ReadLoop&) = delete;

  // From the session's description and candidate hooks (transport_mutex held).
  void send_sdp(tkrtc_sdp_type type, const char* sdp);
  void send_frame(uint8_t type, const char* data, unsigned int length);
  void send_candidate(const char* mid, const char* candidate);

  // Viewer, before a dial: no channel and no relayed nonce.
  void reset();
  // The channel of a new session; a viewer in relayed signaling also gives the nonce its
  // offer reveals (kKeyLen bytes).
  void open(ChannelPtr channel, const uint8_t* sas_nonce = nullptr);
  // The current channel, or null.
  ChannelPtr channel();
  // Host: the first message, the confirmed offer, taken before the channel's.
  void set_pending(unsigned char type, std::string payload);
  void clear_pending();

  // Runs one session; `enrolls` says the dial that opened it enrolled these glasses (the
  // answer then spends the secret, and the longer connect limit holds to the end). Its end is
  // a line of the log with the reason.
  void read_loop(bool enrolls = false);
  void close_conn();
  // At a stop: wakes a host main loop waiting on the channel.
  void wake();
  // At the end of a stop: closes and forgets the channel.
  void close_channel();

 private:
  // The messages of one session, until the first reason to end it.
  void read_messages(bool enrolls);
  bool next_message(unsigned char& type, std::string& payload);
  // Notes why the session ends, unless a reason is noted already.
  void ending(const char* why);
  // Checks and applies the peer's description; false after reporting `failure`.
  bool apply_remote_description(const std::string& sdp, const char* type, const char* failure);
  // What ends a wait slice early: anything the read loop acts on, or only the peer's close
  // record.
  enum class WaitFor { Anything, Goodbye };
  // Waits up to `slice` of real time; the viewer meanwhile reads its wire into the channel
  // and ticks it.
  void wait_slice(const ChannelPtr& ch, std::chrono::milliseconds slice, WaitFor what);
  // Whether the peer's close record came, waiting for it up to one slice of the engine's
  // steady clock: its connection's end was then a goodbye rather than a failure.
  bool peer_said_goodbye();
  std::chrono::milliseconds slice() const;
  bool silent_locked(const Channel& ch) const;
  void report(int code, const char* text) {
    ending(text);
    cb_.report(code, text);
  }
  bool is_running() const { return cb_.running(); }
  SteadyTime steady_now() const { return clocks_.steady_now(); }

  const SessionLink& link_;
  const Clocks& clocks_;
  const tkrtc_role role_;
  const bool relay_;
  const std::shared_ptr<Wire>& wire_;
  Counters& counters_;
  const Callbacks cb_;

  std::mutex channel_mutex;
  ChannelPtr channel_;          // channel_mutex
  bool channel_open_ = false;   // channel_mutex
  Key sas_nonce_{};             // channel_mutex
  bool has_sas_nonce_ = false;  // channel_mutex

  // Host main thread only: the confirmed offer, taken by the read loop before the channel.
  struct PendingMessage {
    bool set = false;
    unsigned char type = 0;
    std::string payload;
  } pending_message_;

  // Viewer main thread only: the receive buffer.
  std::vector<uint8_t> rx_;

  // Main thread only: the current read loop.
  SteadyTime loop_start_{};
  SteadyTime disconnected_since_{};  // the epoch means "not disconnected"
  bool connected_once_ = false;
  bool loop_enrolls_ = false;  // the dial of this read loop enrolled: the longer connect limit
  std::string ended_why_;      // why the current read loop ends, once known
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_READ_LOOP_H
