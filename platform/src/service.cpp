/*
 * Serves peers on a Unix socket, running each accepted connection on a thread of its own up to a
 * limit. The listening socket is either handed over by the service manager or bound in a folder
 * private to this user. The acceptor, the connection threads and stop() share their counters and
 * tables under mu_, while cv_ and wake_fd_ wake an acceptor that is waiting. Shutdown needs its
 * order: end accepting, cancel live connections, wait for them, join their threads, remove the
 * socket file. service_main drives all this for a whole process until service_exit records a
 * status.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory_budget.h"
#include "platform/ipc.h"

namespace tkrtc_platform {
namespace {

// Peers that accept_loop leaves waiting at the connection limit queue up here, in the kernel.
constexpr int kListenBacklog = 128;
constexpr int kActivationFd = 3;  // SD_LISTEN_FDS_START

// Returns false in all cases, so a failing bool function can report and return in one statement. A
// null error drops the text.
bool set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Bytes a peer writes carry the writer's credentials, so that each read can be matched to the
// process that connected. Set on the listening socket, it also covers bytes written before
// the accept, and every accepted socket inherits it.
void pass_credentials(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
}

// The service of service_main, for service_exit.
std::mutex g_exit_mu;
// Set by service_main once the service exists and null before that, under g_exit_mu.
Service* g_exit_service = nullptr;
// Negative means that no exit has been asked for yet. The first status recorded stays.
int g_exit_status = -1;

// A folder the caller alone may enter: a real directory, owned by the caller, no group or
// other permission bits. Made (mode 0700) when missing and create is set.
bool private_folder(const std::string& path, bool create, std::string* error) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test below
  // instead of being judged by its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return set_error(error, path + ": " + std::strerror(errno));
    // EEXIST means that someone else made the path since the first lstat. That is no error yet:
    // the second lstat fetches what is there now, and the checks below judge it like a folder that
    // was there all along.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return set_error(error, path + ": " + std::strerror(errno));
    }
    if (::lstat(path.c_str(), &st) != 0) return set_error(error, path + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return set_error(error, path + ": not a directory");
  if (st.st_uid != ::geteuid()) return set_error(error, path + ": owned by another user");
  // Mode 0700 gives 0 here and passes; 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) return set_error(error, path + ": open to other users");
  return true;
}

// The name becomes a file name in service_directory's folder. With no slash allowed and no leading
// dot, it can neither leave that folder nor be "..", nor make a hidden file.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that memset put there. On Linux sun_path has
  // 108 bytes, so 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Returns a listening descriptor that the caller must close, or -1 with error filled in.
int bind_listener(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) {
    set_error(error, path + ": path too long for a socket");
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_error(error, std::string("socket: ") + std::strerror(errno));
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EADDRINUSE) {
      set_error(error, path + ": " + std::strerror(errno));
      ::close(fd);
      return -1;
    }
    // A socket file is left over. Take it over only when nobody answers on it.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connect that succeeds proves that a live service owns the path, which must then be left
    // alone.
    const bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (probe >= 0) ::close(probe);
    struct stat st {};
    // The file type is checked as well, so that an ordinary file or a folder at this path is
    // reported as in use and not deleted.
    if (alive || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      ::close(fd);
      set_error(error, path + ": in use");
      return -1;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      set_error(error, path + ": " + std::strerror(errno));
      ::close(fd);
      return -1;
    }
  }
  ::chmod(path.c_str(), 0600);
  pass_credentials(fd);
  // Listening comes last: until then connects are refused, so no peer gets in before the file mode
  // and the credential option are set.
  if (::listen(fd, kListenBacklog) != 0) {
    set_error(error, path + ": " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// The path a listening Unix socket is bound to, for saying where a service listens.
std::string bound_path(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof(addr);
  // An unnamed socket returns a length that ends before sun_path, and an abstract one has a zero
  // as its first path byte. Neither has a path to show.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
      len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') {
    return "a socket without a path";
  }
  // The returned length may or may not count a terminating zero, so strnlen stops at the zero or
  // at the length, whichever comes first.
  return std::string(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
}

}  // namespace

// Finds the folder for the sockets: "tkrtc" inside XDG_RUNTIME_DIR or, when that is unset or
// empty, inside a per-user folder under /tmp. For user 1000 the latter gives
// /tmp/tkrtc-1000/tkrtc. Both levels must pass private_folder.
std::optional<std::string> service_directory(bool create, std::string* error) {
  std::string base;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] != '\0') {
    if (xdg[0] != '/') {
      set_error(error, "XDG_RUNTIME_DIR is not an absolute path");
      return std::nullopt;
    }
    base = xdg;
  } else {
    base = "/tmp/tkrtc-" + std::to_string(::geteuid());
  }
  // Only the fallback under /tmp may be created here. A folder named by XDG_RUNTIME_DIR has to
  // exist already, even when create is set.
  if (!private_folder(base, create && (xdg == nullptr || xdg[0] == '\0'), error)) {
    // Anyone may make the folder under /tmp before we do, and XDG_RUNTIME_DIR may name a folder
    // that does not exist (a root shell, a container) or that others may enter: either way the
    // cure is a runtime folder of this user's own.
    if (error != nullptr) {
      *error += "; set XDG_RUNTIME_DIR to a folder only this user can enter (for example /run/user/" +
                std::to_string(::geteuid()) + ") and start again";
    }
    return std::nullopt;
  }
  std::string folder = base + "/tkrtc";
  if (!private_folder(folder, create, error)) return std::nullopt;
  return folder;
}

// Checks the name before touching the file system, so a bad name creates no folder. The name
// "echo" gives a path that ends in /tkrtc/echo.sock.
std::optional<std::string> service_socket_path(std::string_view service_name, bool create, std::string* error) {
  if (!valid_service_name(service_name)) {
    set_error(error, "invalid service name");
    return std::nullopt;
  }
  std::optional<std::string> folder = service_directory(create, error);
  if (!folder) return std::nullopt;
  return *folder + "/" + std::string(service_name) + ".sock";
}

size_t Service::frame_pool_in_use() const { return pool_ ? pool_->in_use() : 0; }

// Returns the socket passed by the service manager, or -1 when there is none that fits. LISTEN_PID
// must name this very process, since the variables may have been inherited from a parent they were
// meant for.
int socket_activation_fd() {
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  int fd = -1;
  if (pid_text != nullptr && fds_text != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(pid_text, &end, 10);
    const bool pid_ok = errno == 0 && end != pid_text && *end == '\0' && pid == ::getpid();
    end = nullptr;
    const long count = std::strtol(fds_text, &end, 10);
    // One descriptor is enough, and with more than one passed only the first is used.
    if (pid_ok && end != fds_text && *end == '\0' && count >= 1) {
      int listening = 0, domain = 0, type = 0;
      socklen_t len = sizeof(int);
      // The descriptor must be a listening Unix stream socket. getsockopt overwrites len with the
      // size it returned, hence the reset before each further call.
      const bool ok = ::getsockopt(kActivationFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1 &&
                      (len = sizeof(int), ::getsockopt(kActivationFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) &&
                      domain == AF_UNIX &&
                      (len = sizeof(int), ::getsockopt(kActivationFd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) &&
                      type == SOCK_STREAM;
      if (ok) {
        ::fcntl(kActivationFd, F_SETFD, FD_CLOEXEC);
        fd = kActivationFd;
      }
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // The variables are gone by now whatever the outcome, so child processes do not see them and a
  // second call returns -1.
  return fd;
}

// Returns null with error filled in on failure. The half-built service is then destroyed, and its
// destructor closes what was opened and removes a socket file bound here.
std::unique_ptr<Service> Service::start(ServiceOptions options, ConnectionHandler handler, std::string* error) {
  std::unique_ptr<Service> service(new Service());
  service->options_ = std::move(options);
  service->handler_ = std::move(handler);
  service->pool_ = std::make_shared<MemoryPool>(service->options_.frame_pool);
  // A limit of 0 would keep accept_loop waiting forever, as running_ is never below 0.
  if (service->options_.max_connections == 0) service->options_.max_connections = 1;
  if (service->options_.listen_fd >= 0) {
    // The service owns the descriptor from here on and closes it in its destructor.
    service->listen_fd_ = service->options_.listen_fd;
    pass_credentials(service->listen_fd_);
  } else {
    if (service->options_.socket_path.empty()) {
      set_error(error, "no socket path");
      return nullptr;
    }
    service->path_ = service->options_.socket_path;
    service->listen_fd_ = bind_listener(service->path_, error);
    if (service->listen_fd_ < 0) return nullptr;
    // Set only after the bind succeeded, so stop() does not remove a file that belongs to another
    // service.
    service->unlink_on_stop_ = true;
  }
  service->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (service->wake_fd_ < 0) {
    set_error(error, std::string("eventfd: ") + std::strerror(errno));
    return nullptr;
  }
  // The thread starts last because accept_loop uses the descriptors, options and pool set above.
  // With accept_on_caller no thread is made, and the caller has to run the accepting itself.
  if (!service->options_.accept_on_caller) {
    Service* raw = service.get();
    service->acceptor_ = std::thread([raw] { raw->accept_loop(); });
  }
  return service;
}

Service::~Service() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// May be called again; a repeat with nothing left to wait for returns at once. It must not be
// called from a connection's thread, because it waits for that thread to finish.
void Service::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && !acceptor_.joinable() && running_ == 0) return;
    stopping_ = true;
  }
  interrupt_accepting();
  // With the acceptor joined, it can add no more connections to live_ after the copy below is
  // taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [raw, weak] : live_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  // Cancelled without holding mu_, which ending connections need in connection_finished.
  for (auto& c : live) c->cancel();
  live.clear();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
  lock.unlock();
  // running_ drops just before a thread returns, so a count of 0 does not mean that the threads
  // are gone; they still have to be joined. The lock is released first because join_finished takes
  // mu_ itself.
  join_finished(true);
  lock.lock();
  if (unlink_on_stop_) {
    ::unlink(path_.c_str());
    unlink_on_stop_ = false;
  }
}

// Last step of a connection's thread. A thread cannot join itself, so it leaves its id for
// join_finished, and the notify wakes both an acceptor held at the limit and a waiting stop().
void Service::connection_finished() {
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  finished_.push_back(std::this_thread::get_id());
  cv_.notify_all();
}

// Threads are moved out under the lock and joined after it is released, since a thread that is
// still ending may need mu_ in connection_finished.
void Service::join_finished(bool everything) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (everything) {
      for (auto& [id, t] : threads_) done.push_back(std::move(t));
      threads_.clear();
      finished_.clear();
    } else {
      // Called by the acceptor, which files every thread it starts before it calls again.
      for (const std::thread::id& id : finished_) {
        auto it = threads_.find(id);
        // An id without a thread comes from accept_loop itself, which calls connection_finished
        // when a thread could not be started.
        if (it == threads_.end()) continue;
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      finished_.clear();
    }
  }
  for (std::thread& t : done) t.join();
}

void Service::accept_loop() {
  for (;;) {
    {
      // At the limit, new peers wait in the listening socket's queue, not in threads of ours.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || interrupted_ || running_ < options_.max_connections; });
      if (stopping_ || interrupted_) return;
    }
    // Waits for a peer or for interrupt_accepting, with no timeout. Nothing here reads wake_fd_,
    // so once written it stays readable and a wake-up cannot be lost.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop wins over a peer that arrived at the same
    // time.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 50);  // out of resources: let connections end before retrying
      }
      continue;
    }
    std::shared_ptr<Connection> conn;
    try {
      conn.reset(new Connection(fd, options_.max_payload, options_.max_queued,
                                std::make_shared<MemoryAccount>(options_.frame_allowance, pool_)));
    } catch (const std::exception&) {
      // Out of memory or threads: this peer is turned away (the socket is closed), the
      // service carries on.
      ::poll(nullptr, 0, 50);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;  // conn's destructor closes the socket
      // Counted before the thread exists, so that the limit and stop() already see this
      // connection. Each path from here on must end in connection_finished.
      ++running_;
      // Forget connections that have finished.
      for (auto it = live_.begin(); it != live_.end();) {
        it = it->second.expired() ? live_.erase(it) : std::next(it);
      }
      // The table holds weak pointers: it lets stop() reach a connection without keeping it alive.
      live_[conn.get()] = conn;
    }
    // Finished threads are collected only here and in stop(), so some stay unjoined until the next
    // peer arrives.
    join_finished(false);
    try {
      // The thread drops its reference before it reports itself finished, so it no longer holds
      // the connection when stop() sees the count reach 0.
      std::thread thread([this, conn]() mutable {
        conn->run(handler_);
        conn.reset();
        connection_finished();
      });
      std::lock_guard<std::mutex> lock(mu_);
      const std::thread::id id = thread.get_id();
      threads_.emplace(id, std::move(thread));
    } catch (const std::exception&) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        live_.erase(conn.get());
      }
      conn.reset();
      connection_finished();
      ::poll(nullptr, 0, 50);
    }
  }
}

// Ends accepting for good, as interrupted_ is not reset. The acceptor may be waiting in either of
// two places: the notify reaches the wait at the limit, the write reaches poll.
void Service::interrupt_accepting() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) {
    // An eventfd takes writes of exactly eight bytes.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }
}

// Works before the service exists too: the status is kept, and service_main checks it when it
// registers the service. Locks are taken in the order g_exit_mu, then mu_.
void service_exit(int status) {
  std::lock_guard<std::mutex> lock(g_exit_mu);
  if (g_exit_status < 0) g_exit_status = status;
  if (g_exit_service != nullptr) g_exit_service->interrupt_accepting();
}

[[noreturn]] void service_main(std::string_view service_name, PlainConnectionHandler handler, ServiceReport report,
                               ServiceReport notice) {
  auto fail = [report](const std::string& line) {
    if (report != nullptr) {
      report(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::exit(1);
  };
  ServiceOptions options;
  options.accept_on_caller = true;
  options.listen_fd = socket_activation_fd();
  std::string error;
  if (options.listen_fd < 0) {
    std::optional<std::string> path = service_socket_path(service_name, true, &error);
    if (!path) fail("Cannot set up the service socket: " + error);
    options.socket_path = *path;
  }
  // Both values are read now because options is moved from in the next step.
  const bool activated = options.listen_fd >= 0;
  const int listen_fd = options.listen_fd;
  std::unique_ptr<Service> service = Service::start(std::move(options), handler, &error);
  if (!service) fail("Cannot start the service: " + error);
  if (notice != nullptr) {
    notice(activated ? "listening on " + bound_path(listen_fd) + " (handed over by the service manager)"
                     : "listening on " + service->socket_path());
  }
  {
    std::lock_guard<std::mutex> lock(g_exit_mu);
    g_exit_service = service.get();
    // Catches a service_exit that came before the registration and so found no service to
    // interrupt.
    if (g_exit_status >= 0) service->interrupt_accepting();
  }
  // From here this thread accepts connections; each connection runs on threads of its own.
  service->accept_connections();
  int status;
  {
    std::lock_guard<std::mutex> lock(g_exit_mu);
    status = g_exit_status;
  }
  // No status means that accepting ended without service_exit, for example through an error on the
  // listening socket.
  if (status < 0) fail("The service socket failed");
  // Nothing may still be checking a peer or running a handler when the process ends: the
  // exit handlers tear down what those threads use (the cryptographic library's state).
  service->stop();
  if (notice != nullptr) notice("exiting with status " + std::to_string(status));
  std::exit(status);
}

}  // namespace tkrtc_platform
