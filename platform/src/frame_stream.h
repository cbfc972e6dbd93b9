// One connected stream socket carrying frames: a blocking frame reader for the owner's thread
// and a writer thread of its own, so that senders (library callbacks among them) never block
// on a slow or stalled peer. A sender with nothing queued ahead writes what the socket takes at
// once on its own thread, without waiting.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "memory_budget.h"
#include "platform/frame.h"

namespace tkrtc_platform {

// A frame and the memory it is counted as holding, given back when it goes.
struct ReceivedFrame {
  Frame frame;
  Charge charge;
};

// What each queued frame costs beyond its bytes: the vector that holds them, its place in the
// queue and the allocator's bookkeeping. Counting it keeps a flood of tiny replies honest.
inline constexpr size_t kQueuedFrameOverhead = 96;

class FrameStream {
 public:
  // Adopts fd. A peer that lets more than max_queued bytes (counted by what the queue really
  // holds) pile up unread loses the connection. Incoming frames are charged to account; none
  // means no limit beyond max_payload.
  FrameStream(int fd, uint32_t max_payload, size_t max_queued, std::shared_ptr<MemoryAccount> account = nullptr);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  int fd() const { return fd_; }

  // From now on every byte read must carry these sender credentials (the socket must pass
  // credentials, SO_PASSCRED); bytes written by any other process end the stream.
  void require_sender(pid_t pid, uid_t uid, gid_t gid);

  // Blocks for the next whole frame. Nothing on end of stream, a socket error, bytes from
  // another sender, a malformed or oversized frame, or a frame the account cannot hold; the
  // stream is then shut down and every later read gives nothing.
  std::optional<ReceivedFrame> read_frame();

  // Queues an encoded frame. False when the stream is closed, the frame could not be
  // encoded, or the queue limit was passed (the stream is then shut down).
  bool send(FrameKind kind, uint64_t serial, const Value& body);

  // Sends what is queued, then shuts the socket down.
  void close_after_flush();
  // Drops what is queued and shuts the socket down at once; wakes a blocked reader.
  void abort();

 private:
  // What the writer thread shares with the stream.
  struct Shared {
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> queue;
    size_t queued_cost = 0;  // what the queued frames really hold
    bool closing = false;    // flush then shut down
    bool dead = false;       // nothing more is written
    bool writing = false;    // a thread (a sender or the writer) is writing to the socket
  };

  struct WriteResult {
    size_t done = 0;      // bytes the socket took
    bool failed = false;  // the socket refused them for good
  };
  // Sends until all is taken, the socket fails, or (with MSG_DONTWAIT) it is full for now.
  static WriteResult write_some(int fd, const uint8_t* data, size_t size, int flags);
  // Ends the stream for writing: drops the queue and shuts the socket down. Under sh.mu.
  static void fail_locked(Shared& sh);

  std::optional<ReceivedFrame> read_frame_or_throw();
  bool read_exact(uint8_t* p, size_t n);
  static void writer_loop(const std::shared_ptr<Shared>& shared);

  const int fd_;
  const uint32_t max_payload_;
  const size_t max_queued_;
  const std::shared_ptr<MemoryAccount> account_;
  bool read_failed_ = false;  // reader thread only
  bool check_sender_ = false;
  pid_t sender_pid_ = -1;
  uid_t sender_uid_ = static_cast<uid_t>(-1);
  gid_t sender_gid_ = static_cast<gid_t>(-1);
  std::shared_ptr<Shared> shared_;
  // Joined, never detached: a thread's exit handlers (the cryptographic library's among them)
  // must be done before the process may end.
  std::thread writer_;
};

}  // namespace tkrtc_platform
