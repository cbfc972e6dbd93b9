// One connected stream socket carrying frames: a blocking frame reader for the owner's thread
// and a writer thread of its own, so that senders (library callbacks among them) never block
// on a slow or stalled peer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/frame.h"

namespace tkrtc_platform {

class FrameStream {
 public:
  // Adopts fd. A peer that lets more than max_queued bytes pile up unread loses the connection.
  FrameStream(int fd, uint32_t max_payload, size_t max_queued);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  int fd() const { return fd_; }

  // Blocks for the next whole frame. Nothing on end of stream, a socket error or a malformed
  // or oversized frame; the stream is then shut down and every later read gives nothing.
  std::optional<Frame> read_frame();

  // Queues an encoded frame. False when the stream is closed, the frame could not be
  // encoded, or the queue limit was passed (the stream is then shut down).
  bool send(FrameKind kind, uint64_t serial, const Value& body);

  // Sends what is queued, then shuts the socket down.
  void close_after_flush();
  // Drops what is queued and shuts the socket down at once; wakes a blocked reader.
  void abort();

 private:
  // What the writer thread shares with the stream. The thread is detached (a process may
  // exit from a connection's own thread while its writer still runs) and the destructor waits
  // for writer_done instead of joining.
  struct Shared {
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> queue;
    size_t queued_bytes = 0;
    bool closing = false;  // flush then shut down
    bool dead = false;     // nothing more is written
    bool writer_done = false;
  };

  bool read_exact(uint8_t* p, size_t n);
  static void writer_loop(const std::shared_ptr<Shared>& shared);

  const int fd_;
  const uint32_t max_payload_;
  const size_t max_queued_;
  bool read_failed_ = false;  // reader thread only
  std::shared_ptr<Shared> shared_;
};

}  // namespace tkrtc_platform
