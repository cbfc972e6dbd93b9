#include "frame_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

namespace tkrtc_platform {
namespace {
// Payload memory grows with the bytes that actually arrive, so a length prefix that lies
// costs no more than what the peer really sent.
constexpr size_t kReadChunk = 256 * 1024;
// Per piece of a payload being read: the vector that holds it and the allocator's share.
constexpr size_t kPieceOverhead = 64;
// How long the end of a stream waits for what is still queued to be sent.
constexpr auto kFlushOnClose = std::chrono::seconds(2);

// Closes descriptors a peer attached to its bytes; the service never takes any.
void close_passed_descriptors(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* fds = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::copy(fds + i * sizeof(int), fds + (i + 1) * sizeof(int), reinterpret_cast<unsigned char*>(&fd));
      ::close(fd);
    }
  }
}
}  // namespace

FrameStream::FrameStream(int fd, uint32_t max_payload, size_t max_queued, std::shared_ptr<MemoryAccount> account)
    : fd_(fd), max_payload_(max_payload), max_queued_(max_queued), account_(std::move(account)) {
  try {
    shared_ = std::make_shared<Shared>();
    shared_->fd = fd;
    writer_ = std::thread([shared = shared_] { writer_loop(shared); });
  } catch (...) {
    ::close(fd);  // the stream was to own it
    throw;
  }
}

FrameStream::~FrameStream() {
  {
    // What was queued before the close still goes out to a peer that reads it; one that does
    // not cannot hold the owner up for longer than this.
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (shared_->closing) shared_->cv.wait_for(lock, kFlushOnClose, [this] { return shared_->dead; });
  }
  abort();
  writer_.join();
  ::close(fd_);
}

void FrameStream::require_sender(pid_t pid, uid_t uid, gid_t gid) {
  check_sender_ = true;
  sender_pid_ = pid;
  sender_uid_ = uid;
  sender_gid_ = gid;
}

bool FrameStream::read_exact(uint8_t* p, size_t n) {
  while (n > 0) {
    iovec iov{p, n};
    // Room for the credentials only: descriptors that do not fit are never installed.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // end of stream or error
    close_passed_descriptors(msg);
    if (check_sender_) {
      // The kernel never joins bytes of different writers in one read of a socket that passes
      // credentials, so these credentials belong to every byte just read.
      bool same = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred cred{};
        std::copy(CMSG_DATA(c), CMSG_DATA(c) + sizeof(cred), reinterpret_cast<unsigned char*>(&cred));
        same = cred.pid == sender_pid_ && cred.uid == sender_uid_ && cred.gid == sender_gid_;
      }
      if (!same) return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<ReceivedFrame> FrameStream::read_frame() {
  if (read_failed_) return std::nullopt;
  try {
    std::optional<ReceivedFrame> frame = read_frame_or_throw();
    if (frame) return frame;
  } catch (const std::bad_alloc&) {
    // Only this connection pays for a frame the process could not hold.
  }
  read_failed_ = true;
  abort();
  return std::nullopt;
}

std::optional<ReceivedFrame> FrameStream::read_frame_or_throw() {
  uint8_t prefix[4];
  if (!read_exact(prefix, 4)) return std::nullopt;
  const uint32_t length =
      (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  if (length == 0 || length > max_payload_) return std::nullopt;

  // The payload is read in pieces, each paid for before it is made.
  Charge raw(account_);
  std::vector<std::vector<uint8_t>> pieces;
  pieces.reserve((length + kReadChunk - 1) / kReadChunk);
  for (size_t have = 0; have < length;) {
    const size_t want = std::min<size_t>(length - have, kReadChunk);
    if (!raw.take(want + kPieceOverhead)) return std::nullopt;
    pieces.emplace_back(want);
    if (!read_exact(pieces.back().data(), want)) return std::nullopt;
    have += want;
  }
  std::vector<std::span<const uint8_t>> spans(pieces.begin(), pieces.end());

  ReceivedFrame out{Frame{}, Charge(account_)};
  std::optional<Frame> frame = decode_payload(spans, &out.charge);
  if (!frame) return std::nullopt;
  out.frame = std::move(*frame);
  return out;
}

bool FrameStream::send(FrameKind kind, uint64_t serial, const Value& body) {
  Shared& sh = *shared_;
  try {
    std::vector<uint8_t> bytes = encode_frame(kind, serial, body, max_payload_);
    if (bytes.empty()) return false;
    const size_t cost = bytes.capacity() + kQueuedFrameOverhead;
    std::unique_lock<std::mutex> lock(sh.mu);
    if (sh.dead || sh.closing) return false;
    if (sh.queued_cost + cost <= max_queued_) {
      sh.queued_cost += cost;
      if (sh.queue.empty() && !sh.writing) {
        // Nothing is ahead of this frame: this thread writes it, without waiting for room, and
        // spares the writer thread's wake-up (a request and its reply used to take two). Only
        // what the socket cannot take now waits for the writer thread, first in line.
        sh.writing = true;
        lock.unlock();
        const WriteResult written = write_some(sh.fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
        lock.lock();
        sh.writing = false;
        if (written.failed) {
          fail_locked(sh);
        } else if (written.done == bytes.size()) {
          sh.queued_cost -= std::min(sh.queued_cost, cost);
        } else if (!sh.dead) {
          bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(written.done));
          sh.queue.push_front(std::move(bytes));
        }
        // The writer thread waits for this write to end only when there is work behind it
        // (frames queued meanwhile, the rest of this one, a close that flushes); woken for
        // nothing, it would cost the wake-up this path saves. A failure is reported by the
        // reader, as a queued one is.
        if (!sh.queue.empty() || sh.closing) sh.cv.notify_all();
        return true;
      }
      sh.queue.push_back(std::move(bytes));
      sh.cv.notify_all();
      return true;
    }
  } catch (const std::bad_alloc&) {
    // As for a peer that stopped reading: only its connection is lost.
  }
  // The peer stopped reading (or its message could not be held); holding ever more for it
  // would let it exhaust our memory.
  std::lock_guard<std::mutex> lock(sh.mu);
  fail_locked(sh);
  return false;
}

void FrameStream::close_after_flush() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->closing = true;
  shared_->cv.notify_all();
}

void FrameStream::abort() {
  Shared& sh = *shared_;
  std::lock_guard<std::mutex> lock(sh.mu);
  if (!sh.dead) {
    sh.dead = true;
    sh.queue.clear();
    sh.queued_cost = 0;
  }
  ::shutdown(fd_, SHUT_RDWR);
  sh.cv.notify_all();
}

FrameStream::WriteResult FrameStream::write_some(int fd, const uint8_t* data, size_t size, int flags) {
  WriteResult r;
  while (r.done < size) {
    const ssize_t n = ::send(fd, data + r.done, size - r.done, MSG_NOSIGNAL | flags);
    if (n > 0) {
      r.done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the socket is full for now
    } else {
      r.failed = true;
      break;
    }
  }
  return r;
}

void FrameStream::fail_locked(Shared& sh) {
  sh.dead = true;
  sh.queue.clear();
  sh.queued_cost = 0;
  ::shutdown(sh.fd, SHUT_RDWR);  // the reader sees the end and reports it once
  sh.cv.notify_all();
}

void FrameStream::writer_loop(const std::shared_ptr<Shared>& shared) {
  Shared& sh = *shared;
  std::unique_lock<std::mutex> lock(sh.mu);
  for (;;) {
    // A frame being written by its sender goes first: wait for it to end.
    sh.cv.wait(lock, [&] { return sh.dead || (!sh.writing && (sh.closing || !sh.queue.empty())); });
    if (sh.dead) break;
    if (sh.queue.empty()) {  // closing with nothing left to send
      sh.dead = true;
      ::shutdown(sh.fd, SHUT_RDWR);
      break;
    }
    std::vector<uint8_t> bytes = std::move(sh.queue.front());
    sh.queue.pop_front();
    sh.writing = true;
    lock.unlock();
    const size_t cost = bytes.capacity() + kQueuedFrameOverhead;
    const bool ok = !write_some(sh.fd, bytes.data(), bytes.size(), 0).failed;
    bytes = std::vector<uint8_t>();
    lock.lock();
    sh.writing = false;
    sh.queued_cost -= std::min(sh.queued_cost, cost);
    if (!ok) {
      fail_locked(sh);
      break;
    }
  }
  sh.cv.notify_all();  // an owner waiting for the flush
}

}  // namespace tkrtc_platform
