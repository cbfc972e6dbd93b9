// A DNS server of the process's own: the process moves into network and mount namespaces of its
// own (isolate_with_own_dns), where /etc/resolv.conf names the DnsServer on 127.0.0.1, which
// answers no query or answers late. Nothing here uses the WebRTC stack or the library, so the
// suites of both share it.
#ifndef TKRTC_TEST_DNS_SERVER_H
#define TKRTC_TEST_DNS_SERVER_H

#include "turn_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dnsnet {

using Clock = std::chrono::steady_clock;

// The namespace's address besides loopback (isolate_with_own_dns): a name may resolve to it, and
// a socket bound there stands in for a server of that name.
inline const std::string kOwnAddress = "10.92.0.1";

// A DNS server on 127.0.0.1:53 of this namespace. Silent, it reads every query and answers none.
// Slow, it answers each query after a delay: the A record of the names it knows, no records for
// their other types, and "no such name" for the rest. Answering only the names it knows, it is
// slow for those and silent for the rest, as a resolver whose upstream for some zones is down.
// Answering afresh only, it is also silent to a query it has read before (a client's retry), so
// a lookup that went unanswered stays unanswered and only a lookup that asks anew is answered.
class DnsServer {
 public:
  DnsServer() {
    mFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
    mThread = std::thread([this] { serve(); });
  }
  ~DnsServer() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    if (mFd >= 0) close(mFd);
  }
  DnsServer(const DnsServer &) = delete;
  DnsServer &operator=(const DnsServer &) = delete;

  bool running() const { return mThread.joinable(); }

  void silent() {
    std::lock_guard lock(mMutex);
    mAnswering = false;
    mQueried.clear();
  }
  void slow(std::chrono::milliseconds delay, std::map<std::string, std::string> records) {
    answer(delay, std::move(records), true);
  }
  void answeringOnly(std::chrono::milliseconds delay, std::map<std::string, std::string> records) {
    answer(delay, std::move(records), false);
  }
  void answeringOnlyAfresh(std::chrono::milliseconds delay, std::map<std::string, std::string> records) {
    answer(delay, std::move(records), false, false);
  }

  // Waits until each of `names` has been asked for.
  bool waitQueried(const std::vector<std::string> &names, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, timeout, [&] {
      return std::all_of(names.begin(), names.end(), [&](const std::string &n) { return mQueried.count(n) > 0; });
    });
  }
  // When the first answer went out.
  std::optional<Clock::time_point> firstAnswer() {
    std::lock_guard lock(mMutex);
    return mFirstAnswer;
  }

 private:
  void answer(std::chrono::milliseconds delay, std::map<std::string, std::string> records, bool unknownToo,
              bool retriesToo = true) {
    std::lock_guard lock(mMutex);
    mAnswering = true;
    mAnsweringUnknown = unknownToo;
    mAnsweringRetries = retriesToo;
    mDelay = delay;
    mRecords = std::move(records);
    mQueried.clear();
    mFirstAnswer.reset();
  }

  struct Reply {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    sockaddr_in to;
  };

  void serve() {
    std::vector<Reply> replies;
    while (!mStop) {
      pollfd p{mFd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        std::chrono::milliseconds delay{0};
        if (n > 0)
          if (auto reply = handle(std::vector<uint8_t>(buf, buf + n), ntohs(from.sin_port), delay))
            replies.push_back(Reply{Clock::now() + delay, std::move(*reply), from});
      }
      const auto now = Clock::now();
      for (auto it = replies.begin(); it != replies.end();) {
        if (it->due > now) {
          ++it;
          continue;
        }
        sendto(mFd, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<sockaddr *>(&it->to), sizeof it->to);
        {
          std::lock_guard lock(mMutex);
          if (!mFirstAnswer) mFirstAnswer = now;
        }
        it = replies.erase(it);
      }
    }
  }

  // Records the query; the reply to send `delay` later, when answering.
  std::optional<std::vector<uint8_t>> handle(const std::vector<uint8_t> &query, uint16_t port,
                                             std::chrono::milliseconds &delay) {
    // Header (12 bytes), then one question: labels, type, class.
    if (query.size() < 17 || query[4] != 0 || query[5] != 1) return std::nullopt;
    std::string name;
    size_t at = 12;
    while (at < query.size() && query[at] != 0) {
      const size_t label = query[at];
      if (label > 63 || at + 1 + label >= query.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < label; ++i) name += char(std::tolower(query[at + 1 + i]));
      at += 1 + label;
    }
    const size_t questionEnd = at + 5;
    if (questionEnd > query.size()) return std::nullopt;
    const uint16_t type = uint16_t(query[at + 1] << 8 | query[at + 2]);
    std::lock_guard lock(mMutex);
    mQueried.insert(name);
    mCv.notify_all();
    // A client resends a query unchanged, ID and all, from the socket it first sent it on.
    const bool retry = !mHeard.insert({port, uint16_t(query[0] << 8 | query[1])}).second;
    if (!mAnswering || (retry && !mAnsweringRetries)) return std::nullopt;
    auto record = mRecords.find(name);
    if (record == mRecords.end() && !mAnsweringUnknown) return std::nullopt;
    delay = mDelay;
    const bool address = record != mRecords.end() && type == 1;
    std::vector<uint8_t> reply(query.begin(), query.begin() + long(questionEnd));
    reply[2] = uint8_t(0x80 | (query[2] & 0x01));                   // a response; recursion desired as asked
    reply[3] = uint8_t(0x80 | (record == mRecords.end() ? 3 : 0));  // recursion available; NXDOMAIN
    reply[6] = 0;
    reply[7] = address ? 1 : 0;
    std::fill(reply.begin() + 8, reply.begin() + 12, 0);
    if (address) {
      in_addr ip{};
      inet_pton(AF_INET, record->second.c_str(), &ip);
      const uint8_t *b = reinterpret_cast<const uint8_t *>(&ip);
      // The question's name, A, IN, a minute, four bytes.
      reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]});
    }
    return reply;
  }

  int mFd = -1;
  std::atomic<bool> mStop{false};
  std::thread mThread;
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mAnswering = false;
  bool mAnsweringUnknown = true;  // "no such name" for the names it does not know
  bool mAnsweringRetries = true;
  std::set<std::pair<uint16_t, uint16_t>> mHeard;  // every query read: source port, ID
  std::chrono::milliseconds mDelay{0};
  std::map<std::string, std::string> mRecords;
  std::set<std::string> mQueried;
  std::optional<Clock::time_point> mFirstAnswer;
};

// A UDP socket at the address a server's name resolves to, standing in for the server: the first
// datagram it reads is the agent's first request to it, sent once the agent has its address.
class ServerStandIn {
 public:
  ServerStandIn(const std::string &ip, uint16_t port) {
    mFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(mFd);
      mFd = -1;
    }
  }
  ~ServerStandIn() {
    if (mFd >= 0) close(mFd);
  }
  ServerStandIn(const ServerStandIn &) = delete;
  ServerStandIn &operator=(const ServerStandIn &) = delete;

  bool ok() const { return mFd >= 0; }
  // When the first datagram arrived, or nothing within `timeout`.
  std::optional<Clock::time_point> firstDatagram(std::chrono::milliseconds timeout) const {
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
    return Clock::now();
  }

 private:
  int mFd = -1;
};

// The threads of this process.
inline size_t threadCount() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Private network and mount namespaces, with /etc/resolv.conf naming the test's DNS server and
// host names looked up in /etc/hosts and DNS only; `dir` holds the two files. Runs before any
// thread exists: threads keep the namespaces they started in. Why it failed, or empty.
inline std::string isolate_with_own_dns(std::unique_ptr<turnnet::TempDir> &dir) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "needs the rights to make network and mount namespaces (root)";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make the mount namespace private";
  // An address besides loopback: the C library asks DNS for IPv4 addresses only when the
  // machine has one (AI_ADDRCONFIG), as every machine on a network does.
  if (!turnnet::sh("ip link set lo up && sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                   "net.ipv6.conf.default.disable_ipv6=1 && ip link add tk-dns0 type veth peer name tk-dns1 && "
                   "ip addr add " +
                   kOwnAddress + "/24 dev tk-dns0 && ip link set tk-dns0 up && ip link set tk-dns1 up"))
    return "cannot set up the network namespace";
  dir = std::make_unique<turnnet::TempDir>();
  if (dir->path().empty()) return "no scratch directory";
  const std::string resolv = dir->path() + "/resolv.conf", nsswitch = dir->path() + "/nsswitch.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\n";
  std::ofstream(nsswitch) << "passwd: files\ngroup: files\nhosts: files dns\n";
  if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
    return "cannot bind the test's resolv.conf and nsswitch.conf over /etc's";
  return {};
}

}  // namespace dnsnet

#endif  // TKRTC_TEST_DNS_SERVER_H
