#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame_stream.h"
#include "platform/codesign.h"
#include "platform/ipc.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older kernels refuse it and the pid is opened instead
#endif

namespace tkrtc_platform {

Connection::Connection(int fd, uint32_t max_payload, size_t max_queued) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
    peer_.pid = cred.pid;
    peer_.uid = cred.uid;
    peer_.gid = cred.gid;
  }
  // The pidfd of the very process that connected, where the kernel can give it; otherwise
  // one opened now, as close to the connect as we can get.
  int pidfd = -1;
  len = sizeof(pidfd);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0 || len != sizeof(pidfd)) {
    pidfd = -1;
  }
  if (pidfd < 0 && peer_.pid > 0) {
    // Called directly: the C library's wrapper is declared without C linkage here.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, peer_.pid, 0));
  }
  peer_.pidfd = pidfd;
  stream_ = std::make_unique<FrameStream>(fd, max_payload, max_queued);
}

Connection::~Connection() {
  stream_.reset();
  if (peer_.pidfd >= 0) ::close(peer_.pidfd);
}

void Connection::set_event_handler(EventHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once events flow, the handler belongs to the connection's queue and is not swapped. A
  // connection cancelled before activation still takes one, so that an activation after the
  // cancel delivers the final error event to it.
  if (activated_) return;
  handler_ = std::move(handler);
}

void Connection::activate() {
  std::lock_guard<std::mutex> lock(mu_);
  activated_ = true;
  cv_.notify_all();
}

void Connection::cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  stream_->abort();  // wakes the queue's blocked read
}

void Connection::send_message(const Value& message) {
  if (message.type() != Type::dictionary) return;
  if (message.is_reply()) {
    stream_->send(FrameKind::reply, message.in_reply_to(), message);
  } else {
    stream_->send(FrameKind::message, 0, message);
  }
}

int Connection::set_peer_code_signing_requirement(std::string_view requirement) {
  return check_peer_requirement(peer_, requirement, trust_anchor_path());
}

void Connection::run(const std::function<void(std::shared_ptr<Connection>)>& on_new) {
  on_new(shared_from_this());
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return activated_ || cancelled_; });
    if (cancelled_ && !activated_) {
      EventHandler dropped = std::move(handler_);
      handler_ = nullptr;
      lock.unlock();
      stream_->abort();
      return;  // a refused connection never hears of itself again
    }
  }
  // From here the handler is only touched by this thread: it is fixed once activated.
  for (;;) {
    std::optional<Frame> frame = stream_->read_frame();
    if (!frame) break;
    if (frame->kind == FrameKind::reply) continue;  // the service asks nothing of its peers
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) break;
    }
    if (handler_) handler_(frame->body);
  }
  ConnectionError kind;
  {
    std::lock_guard<std::mutex> lock(mu_);
    kind = cancelled_ ? ConnectionError::invalid : ConnectionError::interrupted;
  }
  if (handler_) handler_(Value::error(kind));
  // Releasing the handler lets go of everything it holds (the helper's connection state and
  // its references to this connection).
  EventHandler dropped = std::move(handler_);
  handler_ = nullptr;
  dropped = nullptr;
  stream_->close_after_flush();
}

}  // namespace tkrtc_platform
