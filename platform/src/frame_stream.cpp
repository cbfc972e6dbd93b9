#include "frame_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tkrtc_platform {
namespace {
// Payload memory grows with the bytes that actually arrive, so a length prefix that lies
// costs no more than what the peer really sent.
constexpr size_t kReadChunk = 256 * 1024;
}  // namespace

FrameStream::FrameStream(int fd, uint32_t max_payload, size_t max_queued)
    : fd_(fd), max_payload_(max_payload), max_queued_(max_queued), shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  std::thread([shared = shared_] { writer_loop(shared); }).detach();
}

FrameStream::~FrameStream() {
  abort();
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->cv.wait(lock, [this] { return shared_->writer_done; });
  }
  ::close(fd_);
}

bool FrameStream::read_exact(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;  // end of stream or error
  }
  return true;
}

std::optional<Frame> FrameStream::read_frame() {
  if (read_failed_) return std::nullopt;
  uint8_t prefix[4];
  if (read_exact(prefix, 4)) {
    const uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                            (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
    if (length != 0 && length <= max_payload_) {
      std::vector<uint8_t> payload;
      size_t have = 0;
      bool ok = true;
      while (have < length) {
        const size_t want = std::min<size_t>(length - have, kReadChunk);
        payload.resize(have + want);
        if (!read_exact(payload.data() + have, want)) {
          ok = false;
          break;
        }
        have += want;
      }
      if (ok) {
        std::optional<Frame> frame = decode_payload(payload.data(), payload.size());
        if (frame) return frame;
      }
    }
  }
  read_failed_ = true;
  abort();
  return std::nullopt;
}

bool FrameStream::send(FrameKind kind, uint64_t serial, const Value& body) {
  std::vector<uint8_t> bytes = encode_frame(kind, serial, body, max_payload_);
  if (bytes.empty()) return false;
  Shared& sh = *shared_;
  std::lock_guard<std::mutex> lock(sh.mu);
  if (sh.dead || sh.closing) return false;
  if (sh.queued_bytes + bytes.size() > max_queued_) {
    // The peer stopped reading; holding ever more for it would let it exhaust our memory.
    sh.dead = true;
    sh.queue.clear();
    sh.queued_bytes = 0;
    ::shutdown(fd_, SHUT_RDWR);
    sh.cv.notify_all();
    return false;
  }
  sh.queued_bytes += bytes.size();
  sh.queue.push_back(std::move(bytes));
  sh.cv.notify_all();
  return true;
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
    sh.queued_bytes = 0;
  }
  ::shutdown(fd_, SHUT_RDWR);
  sh.cv.notify_all();
}

void FrameStream::writer_loop(const std::shared_ptr<Shared>& shared) {
  Shared& sh = *shared;
  std::unique_lock<std::mutex> lock(sh.mu);
  for (;;) {
    sh.cv.wait(lock, [&] { return sh.dead || sh.closing || !sh.queue.empty(); });
    if (sh.dead) break;
    if (sh.queue.empty()) {  // closing with nothing left to send
      sh.dead = true;
      ::shutdown(sh.fd, SHUT_RDWR);
      break;
    }
    std::vector<uint8_t> bytes = std::move(sh.queue.front());
    sh.queue.pop_front();
    lock.unlock();
    size_t off = 0;
    bool ok = true;
    while (off < bytes.size()) {
      ssize_t n = ::send(sh.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        ok = false;
        break;
      }
    }
    lock.lock();
    sh.queued_bytes -= std::min(sh.queued_bytes, bytes.size());
    if (!ok) {
      sh.dead = true;
      sh.queue.clear();
      sh.queued_bytes = 0;
      ::shutdown(sh.fd, SHUT_RDWR);  // the reader sees the end and reports it once
      break;
    }
  }
  sh.writer_done = true;
  sh.cv.notify_all();
}

}  // namespace tkrtc_platform
