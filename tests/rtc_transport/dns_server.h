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
#include <cstdlib>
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

// How the C library asks DNS in the sandbox (isolate_with_own_dns writes it into resolv.conf):
// a try waits kTryTimeout for an answer, the next try sends the same query again (same ID, same
// socket), and a lookup gives up after kTries tries. So a lookup of a name the server leaves
// unanswered cannot end before the server has read that query a second time, kTryTimeout after
// the first: a call that waited for such a lookup returns only after the server read the retry.
inline constexpr std::chrono::seconds kTryTimeout{5};
inline constexpr int kTries = 2;
static_assert(kTries >= 2, "a lookup of a silent name must be retried before it can end");

// A DNS server on 127.0.0.1:53 of this namespace. Silent, it reads every query and answers none.
// Slow, it answers each query after a delay: the A record of the names it knows, no records for
// their other types, and "no such name" for the rest. Answering only the names it knows, it is
// slow for those and silent for the rest, as a resolver whose upstream for some zones is down.
// Answering afresh only, it is also silent to a query it has read before (a client's retry), so
// a lookup that went unanswered stays unanswered and only a lookup that asks anew is answered.
// It keeps every query it read, so a test can tell whether a lookup it left unanswered has been
// retried yet (until then the lookup cannot have ended), or end such lookups.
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
    newMode();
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

  // Ends every lookup waiting on this server: each query read so far and left unanswered gets
  // "no such name" now, and so does any retry of it. Queries read afterwards are served as before.
  void answerWaitingWithNoSuchName() {
    std::lock_guard lock(mMutex);
    for (auto &[key, query] : mQueries) {
      if (query.answered) continue;
      query.noSuchName = true;
      reply(query, std::nullopt, Clock::now());
    }
    mCv.notify_all();
  }

  // Waits until each of `names` has been asked for.
  bool waitQueried(const std::vector<std::string> &names, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, timeout, [&] {
      return std::all_of(names.begin(), names.end(), [&](const std::string &n) { return mQueried.count(n) > 0; });
    });
  }
  // Waits until each of `names` has a query, first read since the server last changed how it
  // answers, that it has not answered: a lookup of each name is hanging on the server.
  bool waitHanging(const std::vector<std::string> &names, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, timeout, [&] {
      return std::all_of(names.begin(), names.end(), [&](const std::string &n) {
        return std::any_of(mQueries.begin(), mQueries.end(), [&](const auto &entry) {
          const Query &q = entry.second;
          return q.mode == mMode && !q.answered && q.name == n;
        });
      });
    });
  }
  // Whether a query for one of `names`, first read since the server last changed how it answers
  // and never answered, has been read again: the C library retried it. Until then, no lookup of
  // those names that the server left unanswered could have ended.
  bool retried(const std::vector<std::string> &names) {
    std::lock_guard lock(mMutex);
    return retriedLocked(names);
  }
  // Waits until retried(names).
  bool waitRetried(const std::vector<std::string> &names, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, timeout, [&] { return retriedLocked(names); });
  }
  // When the first answer about `name` went out since the server last changed how it answers.
  // Noted before the answer is sent: whoever has the answer finds it noted.
  std::optional<Clock::time_point> firstAnswer(const std::string &name) {
    std::lock_guard lock(mMutex);
    if (auto it = mFirstAnswer.find(name); it != mFirstAnswer.end()) return it->second;
    return std::nullopt;
  }

 private:
  using Key = std::pair<uint16_t, uint16_t>;  // the client's port, the query's ID
  struct Query {
    std::string name;
    uint16_t type = 0;
    std::vector<uint8_t> question;  // header and question, which an answer repeats
    sockaddr_in from{};
    uint64_t mode = 0;  // how the server answered when it first read the query
    int reads = 0;
    bool answered = false;
    bool noSuchName = false;  // ended by answerWaitingWithNoSuchName
  };
  struct Reply {
    Clock::time_point due;
    std::string name;
    std::vector<uint8_t> bytes;
    sockaddr_in to;
  };

  void answer(std::chrono::milliseconds delay, std::map<std::string, std::string> records, bool unknownToo,
              bool retriesToo = true) {
    std::lock_guard lock(mMutex);
    mAnswering = true;
    mAnsweringUnknown = unknownToo;
    mAnsweringRetries = retriesToo;
    mDelay = delay;
    mRecords = std::move(records);
    newMode();
  }
  void newMode() {
    ++mMode;
    mQueried.clear();
    mFirstAnswer.clear();
  }

  bool retriedLocked(const std::vector<std::string> &names) const {
    return std::any_of(mQueries.begin(), mQueries.end(), [&](const auto &entry) {
      const Query &q = entry.second;
      return q.mode == mMode && q.reads > 1 && !q.answered &&
             std::find(names.begin(), names.end(), q.name) != names.end();
    });
  }

  void serve() {
    while (!mStop) {
      pollfd p{mFd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n > 0) handle(std::vector<uint8_t>(buf, buf + n), from);
      }
      for (Reply &r : due())
        sendto(mFd, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr *>(&r.to), sizeof r.to);
    }
  }

  // The replies due by now, taken from those waiting; each noted as it goes.
  std::vector<Reply> due() {
    std::lock_guard lock(mMutex);
    const auto now = Clock::now();
    std::vector<Reply> out;
    for (auto it = mReplies.begin(); it != mReplies.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      mFirstAnswer.try_emplace(it->name, now);
      out.push_back(std::move(*it));
      it = mReplies.erase(it);
    }
    return out;
  }

  // Records the query and, when answering it, its reply.
  void handle(const std::vector<uint8_t> &query, const sockaddr_in &from) {
    // Header (12 bytes), then one question: labels, type, class.
    if (query.size() < 17 || query[4] != 0 || query[5] != 1) return;
    std::string name;
    size_t at = 12;
    while (at < query.size() && query[at] != 0) {
      const size_t label = query[at];
      if (label > 63 || at + 1 + label >= query.size()) return;
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < label; ++i) name += char(std::tolower(query[at + 1 + i]));
      at += 1 + label;
    }
    const size_t questionEnd = at + 5;
    if (questionEnd > query.size()) return;
    std::lock_guard lock(mMutex);
    mQueried.insert(name);
    // A client resends a query unchanged, ID and all, from the socket it first sent it on.
    auto [it, first] = mQueries.try_emplace(Key{ntohs(from.sin_port), uint16_t(query[0] << 8 | query[1])});
    Query &q = it->second;
    if (first) {
      q.name = name;
      q.type = uint16_t(query[at + 1] << 8 | query[at + 2]);
      q.question.assign(query.begin(), query.begin() + long(questionEnd));
      q.from = from;
      q.mode = mMode;
    }
    ++q.reads;
    mCv.notify_all();
    if (q.noSuchName) {
      reply(q, std::nullopt, Clock::now());
      return;
    }
    if (!mAnswering || (!first && !mAnsweringRetries)) return;
    auto record = mRecords.find(name);
    if (record == mRecords.end() && !mAnsweringUnknown) return;
    reply(q, record == mRecords.end() ? std::nullopt : std::optional<std::string>(record->second),
          Clock::now() + mDelay);
  }

  // Queues the reply to `q` for `due`: the address when there is one, else "no such name".
  void reply(Query &q, const std::optional<std::string> &address, Clock::time_point due) {
    q.answered = true;
    const bool a = address && q.type == 1;
    std::vector<uint8_t> bytes = q.question;
    bytes[2] = uint8_t(0x80 | (q.question[2] & 0x01));  // a response; recursion desired as asked
    bytes[3] = uint8_t(0x80 | (address ? 0 : 3));       // recursion available; NXDOMAIN
    bytes[6] = 0;
    bytes[7] = a ? 1 : 0;
    std::fill(bytes.begin() + 8, bytes.begin() + 12, 0);
    if (a) {
      in_addr ip{};
      inet_pton(AF_INET, address->c_str(), &ip);
      const uint8_t *b = reinterpret_cast<const uint8_t *>(&ip);
      // The question's name, A, IN, a minute, four bytes.
      bytes.insert(bytes.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]});
    }
    mReplies.push_back(Reply{due, q.name, std::move(bytes), q.from});
  }

  int mFd = -1;
  std::atomic<bool> mStop{false};
  std::thread mThread;
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mAnswering = false;
  bool mAnsweringUnknown = true;  // "no such name" for the names it does not know
  bool mAnsweringRetries = true;
  std::chrono::milliseconds mDelay{0};
  std::map<std::string, std::string> mRecords;
  uint64_t mMode = 0;
  std::map<Key, Query> mQueries;  // every query read
  std::vector<Reply> mReplies;    // answers not yet due
  std::set<std::string> mQueried;
  std::map<std::string, Clock::time_point> mFirstAnswer;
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
// the C library's timing (kTryTimeout, kTries), and host names looked up in /etc/hosts and DNS
// only; `dir` holds the two files. Runs before any thread exists: threads keep the namespaces
// they started in. Why it failed, or empty.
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
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:" << kTryTimeout.count() << " attempts:" << kTries
                        << "\n";
  // The environment's resolver options would override the file's.
  unsetenv("RES_OPTIONS");
  std::ofstream(nsswitch) << "passwd: files\ngroup: files\nhosts: files dns\n";
  if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
    return "cannot bind the test's resolv.conf and nsswitch.conf over /etc's";
  return {};
}

}  // namespace dnsnet

#endif  // TKRTC_TEST_DNS_SERVER_H
