// A hostile peer of the helper for the process tests; the tests run it unsigned or signed as
// each attack needs. One mode per run, one result line on standard output:
//   fork-exec <program>  connect, fork, and let the parent become <program> (a signed copy of
//                        the test application, run as "idle") while the child speaks through
//                        the inherited connection: "child served" or "child refused"
//   amplify <n>          n connections at once, each sending one frame of 16 MiB that holds
//                        nothing but booleans: "amplify replied=<r> closed=<c>"
//   unread <n>           n requests on one connection without reading a single reply:
//                        "unread dropped" once the helper hangs up, "unread kept" otherwise
//   hold <n>             n connections, each asking one request, all kept until standard
//                        input closes: "hold served=<s> refused=<r>"
//   flood                connect and ask over and over on 8 threads until standard input
//                        closes or the helper is gone: "flood done"
//   flood-processes      the same on 8 processes, each connection from a new process of its
//                        own (so every one has another pid), until standard input closes:
//                        "flood done refused=<r>", r the connections the helper ended unanswered
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame.h"
#include "platform/ipc.h"
#include "requests.h"

extern char** environ;

namespace {

using namespace tkrtc_platform;
using namespace std::chrono_literals;

constexpr std::string_view kService = "com.tavik.TavikWebRTCHelper";

int connect_raw() {
  std::optional<std::string> path = service_socket_path(kService, false);
  if (!path) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path->c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

std::vector<uint8_t> request_frame(uint64_t serial, const Value& body) {
  return encode_frame(FrameKind::request, serial, body);
}

// Reads frames until the reply to serial arrives (true) or the connection ends or the time
// runs out (false).
bool await_reply(int fd, uint64_t serial, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> buf;
  uint8_t chunk[65536];
  for (;;) {
    while (buf.size() >= 4) {
      const uint32_t len = (uint32_t{buf[0]} << 24) | (uint32_t{buf[1]} << 16) | (uint32_t{buf[2]} << 8) | buf[3];
      if (buf.size() < 4 + size_t{len}) break;
      std::optional<Frame> f = decode_payload(buf.data() + 4, len);
      if (f && f->kind == FrameKind::reply && f->serial == serial) return true;
      buf.erase(buf.begin(), buf.begin() + 4 + len);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.insert(buf.end(), chunk, chunk + n);
  }
}

void wait_for_input_end() {
  char buf[64];
  while (::read(0, buf, sizeof(buf)) > 0) {}
}

int fork_exec(const char* program) {
  const int fd = connect_raw();
  if (fd < 0) {
    std::printf("connect failed\n");
    return 1;
  }
  // The child learns that the parent has become the signed program when the write end of
  // this pipe, closed by the exec, reads as ended.
  int exec_done[2];
  if (::pipe2(exec_done, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(exec_done[1]);
    char c;
    while (::read(exec_done[0], &c, 1) > 0) {}
    const std::vector<uint8_t> frame = request_frame(1, helper_requests::op(15));
    const bool served = send_all(fd, frame.data(), frame.size()) && await_reply(fd, 1, 10s);
    std::printf("child %s\n", served ? "served" : "refused");
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(exec_done[0]);
  ::fcntl(fd, F_SETFD, 0);  // the connection goes with the parent into the signed program
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("idle"), nullptr};
  ::execve(program, argv, environ);
  std::printf("exec failed\n");
  return 1;
}

// One frame of kDefaultMaxFrame bytes: {"op": 8, "x": [false, false, ...]}, encoded by hand
// because no well-behaved encoder makes it.
std::vector<uint8_t> boolean_bomb() {
  std::vector<uint8_t> out;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  auto key = [&](const char* k) {
    u32(static_cast<uint32_t>(std::strlen(k)));
    out.insert(out.end(), k, k + std::strlen(k));
  };
  u32(0);  // the length, filled in below
  out.push_back(static_cast<uint8_t>(FrameKind::request));
  for (int i = 0; i < 7; ++i) out.push_back(0);
  out.push_back(1);  // serial 1
  out.push_back(static_cast<uint8_t>(Type::dictionary));
  u32(2);
  key("op");
  out.push_back(static_cast<uint8_t>(Type::int64));
  for (int i = 0; i < 7; ++i) out.push_back(0);
  out.push_back(8);
  key("x");
  out.push_back(static_cast<uint8_t>(Type::array));
  const uint32_t count = static_cast<uint32_t>((kDefaultMaxFrame - (out.size() + 4 - 4)) / 2);
  u32(count);
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(static_cast<uint8_t>(Type::boolean));
    out.push_back(0);
  }
  const uint32_t payload = static_cast<uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(payload >> (24 - 8 * i));
  return out;
}

int amplify(int n) {
  const std::vector<uint8_t> bomb = boolean_bomb();
  std::atomic<int> replied{0}, closed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      const int fd = connect_raw();
      const bool answered = fd >= 0 && send_all(fd, bomb.data(), bomb.size()) && await_reply(fd, 1, 60s);
      (answered ? replied : closed)++;
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("amplify replied=%d closed=%d\n", replied.load(), closed.load());
  return 0;
}

int unread(long n) {
  const int fd = connect_raw();
  if (fd < 0) {
    std::printf("connect failed\n");
    return 1;
  }
  // Requests go out in batches; not one reply is read until the end.
  const Value ask = helper_requests::op(15);
  std::vector<uint8_t> batch;
  uint64_t serial = 0;
  bool hung_up = false;
  while (static_cast<long>(serial) < n && !hung_up) {
    batch.clear();
    for (int i = 0; i < 1000 && static_cast<long>(serial) < n; ++i) {
      const std::vector<uint8_t> f = request_frame(++serial, ask);
      batch.insert(batch.end(), f.begin(), f.end());
    }
    hung_up = !send_all(fd, batch.data(), batch.size());
  }
  // Whatever was sent, the answer to the last request shows whether the connection lived.
  const bool kept = !hung_up && await_reply(fd, serial, 60s);
  std::printf("unread %s\n", kept ? "kept" : "dropped");
  ::close(fd);
  return 0;
}

int hold(int n) {
  std::vector<std::unique_ptr<Client>> clients;
  int served = 0, refused = 0;
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<Client> c = Client::connect(kService);
    std::optional<Value> reply = c ? c->send_with_reply(helper_requests::op(15), 20s) : std::nullopt;
    if (reply && reply->type() == Type::dictionary) {
      ++served;
    } else {
      ++refused;
    }
    if (c) clients.push_back(std::move(c));
  }
  std::printf("hold served=%d refused=%d\n", served, refused);
  std::fflush(stdout);
  wait_for_input_end();
  return 0;
}

int flood() {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const std::vector<uint8_t> frame = request_frame(1, helper_requests::op(15));
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const int fd = connect_raw();
        if (fd < 0) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (send_all(fd, frame.data(), frame.size())) await_reply(fd, 1, 5s);
        ::close(fd);
      }
    });
  }
  wait_for_input_end();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("flood done\n");
  return 0;
}

// Set in a flood's worker when it is to stop after its current connection.
volatile sig_atomic_t g_stop_worker = 0;

void stop_worker(int) { g_stop_worker = 1; }

// Whether the helper ended the connection without answering: it waits as long as the helper
// takes to decide, however busy the machine, so that every refusal the helper logs is counted.
bool refused_unanswered(int fd) {
  std::vector<uint8_t> buf;
  uint8_t chunk[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 120000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;  // no verdict at all
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    buf.insert(buf.end(), chunk, chunk + n);
    if (buf.size() >= 4) return false;  // an answer of some kind: not a refusal
  }
}

// One of the flood's workers: a connection at a time, each from a child process of its own,
// until asked to stop. The worker runs one thread, so its children may do anything it could.
// Each child that the helper turned away adds one to `refused`, shared by every process.
[[noreturn]] void flood_worker(const std::vector<uint8_t>& frame, std::atomic<long>* refused) {
  while (g_stop_worker == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = connect_raw();
      if (fd >= 0) {
        // A helper that turned the peer away at once may have closed before the request went
        // out: the send then fails, and the end of the connection still tells.
        send_all(fd, frame.data(), frame.size());
        if (refused_unanswered(fd)) refused->fetch_add(1);
        ::close(fd);
      }
      ::_exit(0);
    }
    if (child < 0) ::_exit(1);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
  }
  ::_exit(0);
}

int flood_processes() {
  const std::vector<uint8_t> frame = request_frame(1, helper_requests::op(15));
  // The count lives in memory every process of the flood shares.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  auto* refused = new (shared) std::atomic<long>(0);
  std::fflush(stdout);
  // Set before the workers start, so that none misses the request to stop.
  struct sigaction stop {};
  stop.sa_handler = stop_worker;
  ::sigaction(SIGTERM, &stop, nullptr);
  std::vector<pid_t> workers;
  for (int i = 0; i < 8; ++i) {
    const pid_t worker = ::fork();
    if (worker == 0) flood_worker(frame, refused);
    if (worker > 0) workers.push_back(worker);
  }
  wait_for_input_end();
  for (const pid_t worker : workers) ::kill(worker, SIGTERM);
  for (const pid_t worker : workers) {
    while (::waitpid(worker, nullptr, 0) < 0 && errno == EINTR) {}
  }
  std::printf("flood done refused=%ld\n", refused->load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "fork-exec" && argc == 3) return fork_exec(argv[2]);
  if (mode == "amplify" && argc == 3) return amplify(std::atoi(argv[2]));
  if (mode == "unread" && argc == 3) return unread(std::atol(argv[2]));
  if (mode == "hold" && argc == 3) return hold(std::atoi(argv[2]));
  if (mode == "flood" && argc == 2) return flood();
  if (mode == "flood-processes" && argc == 2) return flood_processes();
  std::fprintf(stderr,
               "usage: intruder fork-exec <program> | amplify <n> | unread <n> | hold <n> | flood | flood-processes\n");
  return 2;
}
