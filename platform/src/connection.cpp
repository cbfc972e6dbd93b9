#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "frame_stream.h"
#include "platform/codesign.h"
#include "platform/ipc.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older kernels refuse it and the pid is opened instead
#endif

namespace tkrtc_platform {

Connection::Connection(int fd, uint32_t max_payload, size_t max_queued, std::shared_ptr<MemoryAccount> account) {
  // Every byte the peer writes from now on carries its writer's credentials (the listening
  // socket passes them too, for bytes written before the accept).
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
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
  if (peer_.pid > 0) {
    peer_.procfd = ::open(("/proc/" + std::to_string(peer_.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  try {
    stream_ = std::make_unique<FrameStream>(fd, max_payload, max_queued, std::move(account));
  } catch (...) {
    if (peer_.pidfd >= 0) ::close(peer_.pidfd);
    if (peer_.procfd >= 0) ::close(peer_.procfd);
    throw;
  }
  // Only the process that connected may speak on the connection: a process that inherited
  // the socket, or was handed it, is not the peer that was (or will be) checked.
  stream_->require_sender(peer_.pid, peer_.uid, peer_.gid);
}

Connection::~Connection() {
  stream_.reset();
  if (peer_.pidfd >= 0) ::close(peer_.pidfd);
  if (peer_.procfd >= 0) ::close(peer_.procfd);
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

int Connection::set_peer_code_signing_requirement(std::string_view requirement, PeerCheck* why) {
  std::shared_ptr<const TrustAnchor> anchor = trust_anchor();
  const int result = check_peer_requirement(peer_, requirement, anchor.get(), why);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    bound_ = true;
  }
  return result;
}

bool Connection::deliver(const Value& event) {
  // A handler that fails, an allocation above all, costs only this connection: it ends as if
  // the peer had gone, after what the handler already sent.
  try {
    if (handler_) handler_(event);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Connection::run(const std::function<void(std::shared_ptr<Connection>)>& on_new) {
  try {
    on_new(shared_from_this());
  } catch (const std::exception&) {
    cancel();  // the connection could not be set up: refused
  }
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
  deliver_events();
}

void Connection::deliver_events() {
  // From here the handler is only touched by this thread: it is fixed once activated.
  bool bound;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bound = bound_;
  }
  for (;;) {
    std::optional<ReceivedFrame> received = stream_->read_frame();
    if (!received) break;
    // A peer that ended (its pid may since name another process) or came under a tracer is
    // no longer the process that was admitted.
    if (bound && !peer_still_admissible(peer_)) {
      stream_->abort();
      break;
    }
    if (received->frame.kind == FrameKind::reply) continue;  // the service asks nothing of its peers
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) break;
    }
    if (!deliver(received->frame.body)) break;
  }
  ConnectionError kind;
  {
    std::lock_guard<std::mutex> lock(mu_);
    kind = cancelled_ ? ConnectionError::invalid : ConnectionError::interrupted;
  }
  deliver(Value::error(kind));
  // Releasing the handler lets go of everything it holds (the helper's connection state and
  // its references to this connection).
  EventHandler dropped = std::move(handler_);
  handler_ = nullptr;
  dropped = nullptr;
  stream_->close_after_flush();
}

}  // namespace tkrtc_platform
