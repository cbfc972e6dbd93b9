// The helper's IPC: a connection-oriented service on a Unix domain socket in the user's
// runtime directory, carrying typed dictionaries (platform/value.h) in frames
// (platform/frame.h).
//
// Service side: service_main() (or Service for a service embedded in a test) calls a
// connection handler for every new peer connection. The handler either cancels the
// connection or installs an event handler and activates it. Each connection then delivers
// its events one at a time, in order, on a serial queue of its own: every message, and at the
// end exactly one error value, after which the event handler is released. Replies are made
// with create_reply() on the received message and sent with send_message(), which never
// blocks.
//
// Client side: Client connects by service name, sends messages with or without waiting for a
// reply, and receives the service's one-way event messages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/frame.h"
#include "platform/value.h"

namespace tkrtc_platform {

class FrameStream;
class MemoryAccount;
struct PeerCheck;
class MemoryPool;
class Service;

// A client holds this much unsent data for the service (counted as the service side counts
// it) before it gives up the connection: seven video access units of 8 MiB.
inline constexpr size_t kDefaultMaxQueued = 64u * 1024u * 1024u;
// A service holds this much unsent data (counted by what the queue really holds) for a peer
// that stops reading, then drops the peer. Replies and events are small; a reading peer never
// comes near it.
inline constexpr size_t kDefaultServiceMaxQueued = 4u * 1024u * 1024u;
// Memory for incoming frames: each connection's own allowance, which covers every ordinary
// message, and the pool that large frames (video access units up to 8 MiB) share. A frame
// costs its bytes while it is read and then what it decodes to, about as much again.
inline constexpr size_t kDefaultFrameAllowance = 1024u * 1024u;
inline constexpr size_t kDefaultFramePool = 64u * 1024u * 1024u;
// Connections a service runs at once, those still being admitted included; the next waits in
// the listening socket's queue. Each costs two threads.
inline constexpr size_t kDefaultMaxConnections = 64;

// The folder that holds the service sockets: "tkrtc" inside $XDG_RUNTIME_DIR, or inside
// /tmp/tkrtc-<uid> when XDG_RUNTIME_DIR is unset. With create, missing folders are made with
// mode 0700. Either way the folder must be a real directory (not a link) owned by the caller
// with no access for group or others; anything else is refused, so that neither side can be
// steered to a socket someone else controls.
std::optional<std::string> service_directory(bool create, std::string* error = nullptr);
// The socket path of a service (a name of letters, digits, '.', '-' and '_').
std::optional<std::string> service_socket_path(std::string_view service_name, bool create,
                                               std::string* error = nullptr);

struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // A pidfd for the peer process, taken as early as possible so that the pid cannot silently
  // come to mean another process while the peer is checked. -1 when unavailable.
  int pidfd = -1;
  // The peer's /proc folder, opened right after the pidfd; it stays the peer's as long as the
  // pidfd shows the peer alive. -1 when unavailable.
  int procfd = -1;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using EventHandler = std::function<void(const Value& event)>;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Must be called before activate(). Receives every message and then one error value.
  void set_event_handler(EventHandler handler);
  // Starts delivering events. Idempotent.
  void activate();
  // Ends the connection. An activated connection then receives one error value
  // (ConnectionError::invalid unless the peer had already gone); a connection cancelled
  // and never activated receives nothing. Idempotent; callable from any thread.
  void cancel();
  // Queues a message (or a reply made by create_reply) for the peer; never blocks. Messages
  // on a cancelled or ended connection are dropped.
  void send_message(const Value& message);

  // Binds the connection to a code-signing requirement. The requirement must be the text
  // "anchor apple generic and certificate leaf[subject.OU] = \"<team>\"" and the peer process
  // must meet it under the platform trust anchor (check_peer_requirement in codesign.h: its
  // executable signed by <team>, nothing foreign loaded, no tracer). 0 when the peer meets
  // it; non-zero when the text does not parse or the peer does not meet it, with why filled in
  // when given (the executable checked and the failed check, for the refusal's log line). Once
  // bound, the connection ends as soon as the peer process ends or is traced.
  int set_peer_code_signing_requirement(std::string_view requirement, PeerCheck* why = nullptr);

  const PeerCredentials& peer() const { return peer_; }

 private:
  friend class Service;
  Connection(int fd, uint32_t max_payload, size_t max_queued, std::shared_ptr<MemoryAccount> account);
  void run(const std::function<void(std::shared_ptr<Connection>)>& on_new);
  void deliver_events();
  bool deliver(const Value& event);

  PeerCredentials peer_;
  std::unique_ptr<FrameStream> stream_;

  std::mutex mu_;
  std::condition_variable cv_;
  EventHandler handler_;
  bool activated_ = false;
  bool cancelled_ = false;
  bool bound_ = false;  // a requirement was met; the peer is watched from then on
};

struct ServiceOptions {
  // Socket path to bind when no listening socket is handed over. Empty: the service's path
  // from service_socket_path().
  std::string socket_path;
  // A listening socket to use instead of binding (socket activation); adopted.
  int listen_fd = -1;
  uint32_t max_payload = kDefaultMaxFrame;
  size_t max_queued = kDefaultServiceMaxQueued;
  size_t frame_allowance = kDefaultFrameAllowance;
  size_t frame_pool = kDefaultFramePool;
  size_t max_connections = kDefaultMaxConnections;
  // Accept on the thread that calls Service::accept_connections() instead of a thread of the
  // service's own (a service program's main thread has nothing else to do).
  bool accept_on_caller = false;
};

class Service {
 public:
  using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

  static std::unique_ptr<Service> start(ServiceOptions options, ConnectionHandler handler,
                                        std::string* error = nullptr);
  ~Service();  // stop()
  // Stops accepting, cancels every connection and waits until each has delivered its last
  // event and released its handler.
  void stop();
  const std::string& socket_path() const { return path_; }
  // Bytes of the shared frame pool that frames being read or handled hold now.
  size_t frame_pool_in_use() const;
  // With accept_on_caller: accepts connections on this thread until stop() or
  // interrupt_accepting().
  void accept_connections() { accept_loop(); }
  // Makes accept_connections() return; the connections already running carry on. Callable
  // from any thread.
  void interrupt_accepting();

 private:
  Service() = default;
  void accept_loop();
  void connection_finished();
  // Joins the threads of connections that have finished (all of them with everything).
  void join_finished(bool everything);

  ServiceOptions options_;
  ConnectionHandler handler_;
  std::shared_ptr<MemoryPool> pool_;
  std::string path_;
  bool unlink_on_stop_ = false;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool interrupted_ = false;
  size_t running_ = 0;
  std::map<Connection*, std::weak_ptr<Connection>> live_;
  // Each connection's thread, joined once it has finished: its exit handlers must be done
  // before the process may end.
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// A listening socket handed over by systemd-style socket activation (LISTEN_PID equal to this
// process and LISTEN_FDS of at least 1: descriptor 3), or -1. The variables are removed so
// that child processes do not take the socket for theirs.
int socket_activation_fd();

// The service entry point of a service program: takes the activation socket when there is
// one and binds the service's path otherwise, calls handler for every new connection and
// never returns. When the socket cannot be set up it hands report a line that says why and
// what to do, and exits with status 1. notice hears, once each, where the service listens
// ("listening on <path>", with "(handed over by the service manager)" for an activation
// socket) and that it ends ("exiting with status <n>").
using PlainConnectionHandler = void (*)(std::shared_ptr<Connection> connection);
using ServiceReport = void (*)(std::string_view line);
[[noreturn]] void service_main(std::string_view service_name, PlainConnectionHandler handler,
                               ServiceReport report = nullptr, ServiceReport notice = nullptr);
// Ends the process that runs service_main, from an orderly point: service_main stops
// accepting, cancels the connections still running (those being admitted among them), waits
// until each has finished and released its handler, and only then exits with status. Callable
// from any thread, a connection's own included; returns at once.
void service_exit(int status);

class Client {
 public:
  static std::unique_ptr<Client> connect(std::string_view service_name, std::string* error = nullptr);
  static std::unique_ptr<Client> connect_path(const std::string& path, std::string* error = nullptr);
  ~Client();  // close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends without expecting a reply. False when the connection has ended.
  bool send(const Value& message);
  // Sends and waits for the reply: the reply dictionary, an error value when the connection
  // ended first, or nothing when the timeout passed.
  std::optional<Value> send_with_reply(const Value& message, std::chrono::milliseconds timeout);
  // The next event message from the service, or an error value (once) after the connection
  // ended; nothing when the timeout passed.
  std::optional<Value> next_event(std::chrono::milliseconds timeout);
  // Sends what is queued and closes the connection.
  void close();

 private:
  Client(int fd, uint32_t max_payload);
  void reader_loop();

  std::unique_ptr<FrameStream> stream_;
  std::thread reader_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_serial_ = 1;
  std::map<uint64_t, std::optional<Value>> pending_;
  std::deque<Value> events_;
  bool ended_ = false;
  bool end_reported_ = false;
};

}  // namespace tkrtc_platform
