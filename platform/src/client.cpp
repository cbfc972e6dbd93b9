/*
 * Connects to a service over a Unix stream socket and exchanges framed messages with it. One
 * reader thread takes in every frame: a reply goes to the request waiting under its serial,
 * anything else joins the event queue. Callers sleep on a condition variable that the reader
 * signals, and one mutex guards the slots, the queue and the end-of-stream flag.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame_stream.h"
#include "platform/ipc.h"

namespace tkrtc_platform {

std::unique_ptr<Client> Client::connect(std::string_view service_name, std::string* error) {
  std::optional<std::string> path = service_socket_path(service_name, false, error);
  if (!path) return nullptr;
  return connect_path(*path, error);
}

std::unique_ptr<Client> Client::connect_path(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed addr supplies: with a 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    if (error) *error = "socket path too long";
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The text is built before close, which may overwrite errno.
    if (error) *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Client>(new Client(fd, kDefaultMaxFrame));
}

Client::Client(int fd, uint32_t max_payload)
    : stream_(std::make_unique<FrameStream>(fd, max_payload, kDefaultMaxQueued)) {
  reader_ = std::thread([this] { reader_loop(); });
}

Client::~Client() { close(); }

void Client::close() {
  if (stream_) stream_->close_after_flush();
  // Waits until read_frame yields nothing and the reader leaves its loop. The joinable test lets
  // the destructor run this again after an explicit close.
  if (reader_.joinable()) reader_.join();
}

bool Client::send(const Value& message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return false;
  }
  return stream_->send(FrameKind::message, 0, message);
}

std::optional<Value> Client::send_with_reply(const Value& message, std::chrono::milliseconds timeout) {
  uint64_t serial;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return Value::error(ConnectionError::interrupted);
    serial = next_serial_++;
    // The empty slot must exist before the request goes out, or a quick reply would find no entry
    // and be dropped.
    pending_[serial] = std::nullopt;
  }
  const bool sent = stream_->send(FrameKind::request, serial, message);
  std::unique_lock<std::mutex> lock(mu_);
  if (!sent) {
    pending_.erase(serial);
    return Value::error(ended_ ? ConnectionError::interrupted : ConnectionError::invalid);
  }
  const bool done = cv_.wait_for(lock, timeout, [&] { return ended_ || pending_[serial].has_value(); });
  std::optional<Value> reply = std::move(pending_[serial]);
  pending_.erase(serial);
  // A reply that has arrived wins, even if the stream ended or the time ran out meanwhile.
  if (reply) return reply;
  if (ended_) return Value::error(ConnectionError::interrupted);
  (void)done;
  return std::nullopt;
}

std::optional<Value> Client::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Queued events are handed out before the end, which is reported once; later calls wait out
  // their timeout and return nothing.
  cv_.wait_for(lock, timeout, [&] { return !events_.empty() || (ended_ && !end_reported_); });
  if (!events_.empty()) {
    Value v = std::move(events_.front());
    events_.pop_front();
    return v;
  }
  if (ended_ && !end_reported_) {
    end_reported_ = true;
    return Value::error(ConnectionError::interrupted);
  }
  return std::nullopt;
}

void Client::reader_loop() {
  for (;;) {
    std::optional<ReceivedFrame> received = stream_->read_frame();
    // Locked only after the blocking read, so callers can work while no frame arrives.
    std::lock_guard<std::mutex> lock(mu_);
    if (!received) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    Frame& frame = received->frame;
    if (frame.kind == FrameKind::reply) {
      auto it = pending_.find(frame.serial);
      // A reply nobody waits for (its wait timed out) is dropped.
      if (it != pending_.end()) it->second = std::move(frame.body);
    } else {
      events_.push_back(std::move(frame.body));
    }
    // Reply and event waiters share the condition variable, so waking just one could pick the
    // wrong one.
    cv_.notify_all();
  }
}

}  // namespace tkrtc_platform
