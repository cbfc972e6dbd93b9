// A flood of signaling datagrams towards a LAN host, from many source addresses on loopback
// (127.<net>.<x>.<y>, one socket each), for the suites and benchmarks that put the host under
// load. It runs in a process of its own: a child that a benchmark forks before it starts any
// thread, or the signaling_flooder program that a test starts. The host's receive thread then
// competes with it only for the CPU, as it would with a flooder on another machine.
//
// Kinds of datagram:
//   junk     message 1s with random cookies (each costs the host a cookie check at most)
//   valid    message 1s under a valid cookie of their own address, with a random ephemeral key
//            and a new connection id every time: each reaches the replay guard and the
//            handshake budget, and those that run cost a Diffie-Hellman
//   cookie   cookie requests
//   legacy   datagrams of the legacy types 1 and 2, long enough to be answered
#ifndef TKRTC_TESTS_SIGNALING_FLOODER_H
#define TKRTC_TESTS_SIGNALING_FLOODER_H

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"

namespace flood {

using namespace tkrtc_signaling;
using Clock = std::chrono::steady_clock;

enum class Kind { Junk, Valid, Cookie, Legacy };

inline bool kind_of(const std::string& name, Kind& out) {
  const std::pair<const char*, Kind> names[] = {
      {"junk", Kind::Junk}, {"valid", Kind::Valid}, {"cookie", Kind::Cookie}, {"legacy", Kind::Legacy}};
  for (const auto& [n, k] : names) {
    if (name == n) {
      out = k;
      return true;
    }
  }
  return false;
}

struct Options {
  Kind kind = Kind::Junk;
  sockaddr_in host{};
  int sources = 100;
  int net = 30;           // second byte of the source addresses
  double per_source = 0;  // datagrams a second from each address; 0: as fast as the kernel takes them
};

// The i-th source address of a flood: 127.net.(i / 250).(1 + i % 250).
inline std::string source_address(int net, int i) {
  return "127." + std::to_string(net) + "." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

class Flooder {
 public:
  static constexpr int kPerSocket = 16;  // datagrams kept ready for each address

  explicit Flooder(const Options& o) : o_(o) {}
  ~Flooder() {
    for (int fd : fds_) ::close(fd);
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  // Opens the sockets and, for valid message 1s, fetches every address's cookie.
  bool prepare() {
    for (int i = 0; i < o_.sources; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, source_address(o_.net, i).c_str(), &a.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return false;
      fds_.push_back(fd);
    }
    ready_.assign(fds_.size(), std::vector<Bytes>(kPerSocket));
    for (size_t s = 0; s < fds_.size(); ++s)
      for (Bytes& d : ready_[s]) d = make(nullptr);
    return o_.kind != Kind::Valid || fetch_cookies();
  }

  struct Counts {
    uint64_t sent = 0;
    uint64_t answers = 0;  // datagrams that came back to the flood's addresses
  };

  // Floods until `keep_going(counts)`, asked after every round over the addresses, says
  // false; returns what was sent and answered. Each socket is emptied as it goes, so that the
  // host's answers neither overflow the flood's own receive queues nor go uncounted.
  template <typename KeepGoing>
  Counts run(KeepGoing keep_going) {
    const auto start = Clock::now();
    auto last_cookies = start;
    Counts c;
    std::vector<iovec> iov(kPerSocket);
    std::vector<mmsghdr> msgs(kPerSocket);
    std::vector<std::array<uint8_t, 64>> in(32);
    std::vector<iovec> in_iov(in.size());
    std::vector<mmsghdr> in_msgs(in.size());
    for (size_t k = 0;; ++k) {
      const size_t s = k % fds_.size();
      size_t n = kPerSocket;
      if (o_.per_source > 0) {
        // Paced: datagram number `sent` is due at start + sent / rate.
        n = 1;
        const double rate = o_.per_source * static_cast<double>(fds_.size());
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(c.sent) / rate));
        const auto now = Clock::now();
        if (due > now + std::chrono::milliseconds(1)) std::this_thread::sleep_for(due - now);
      }
      std::vector<Bytes>& batch = ready_[s];
      for (size_t i = 0; i < n; ++i) {
        Bytes& d = batch[(k / fds_.size() + i) % batch.size()];
        if (o_.kind == Kind::Valid || o_.kind == Kind::Junk) tkrtc::store32(d.data() + 1, next_id_++);
        iov[i] = {d.data(), d.size()};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &o_.host;
        msgs[i].msg_hdr.msg_namelen = sizeof o_.host;
      }
      const int m = ::sendmmsg(fds_[s], msgs.data(), static_cast<unsigned>(n), 0);
      if (m > 0) c.sent += static_cast<uint64_t>(m);
      for (size_t i = 0; i < in.size(); ++i) {
        in_iov[i] = {in[i].data(), in[i].size()};
        std::memset(&in_msgs[i], 0, sizeof in_msgs[i]);
        in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
        in_msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fds_[s], in_msgs.data(), static_cast<unsigned>(in.size()), MSG_DONTWAIT, nullptr);
      if (got > 0) c.answers += static_cast<uint64_t>(got);
      if (s + 1 == fds_.size()) {
        if (!keep_going(c)) return c;
        // A cookie is good for 30 to 60 s: fetch fresh ones well before the old ones lapse.
        const auto now = Clock::now();
        if (o_.kind == Kind::Valid && now - last_cookies >= std::chrono::seconds(20)) {
          last_cookies = now;
          fetch_cookies();
        }
      }
    }
  }

 private:
  Bytes make(const uint8_t* cookie) {
    Bytes d;
    switch (o_.kind) {
      case Kind::Cookie:
        return build_cookie_request(next_id_++);
      case Kind::Legacy:
        d.assign(kLegacyAnswerMinLen, 0);
        RAND_bytes(d.data(), static_cast<int>(d.size()));
        d[0] = (next_id_++ % 2) ? kDgLegacy1 : kDgLegacy2;
        return d;
      case Kind::Junk:
      case Kind::Valid: {
        uint8_t junk_cookie[kCookieLen];
        RAND_bytes(junk_cookie, sizeof junk_cookie);
        const M1Header h = build_m1_header(kDgM1, next_id_++, cookie != nullptr ? cookie : junk_cookie);
        d.assign(h.begin(), h.end());
        d.resize(kM1LanLen);
        RAND_bytes(d.data() + kM1HeaderLen, static_cast<int>(kM1LanLen - kM1HeaderLen));
        return d;
      }
    }
    return d;
  }

  // Asks for every address's cookie (again), and rebuilds its message 1s with it. An address
  // whose answer does not come keeps the message 1s it had.
  bool fetch_cookies() {
    std::vector<bool> got(fds_.size(), false);
    size_t missing = fds_.size();
    for (int round = 0; round < 5 && missing > 0; ++round) {
      for (size_t s = 0; s < fds_.size(); ++s) {
        if (got[s]) continue;
        const Bytes req = build_cookie_request(next_id_++);
        ::sendto(fds_[s], req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&o_.host), sizeof o_.host);
      }
      const auto until = Clock::now() + std::chrono::milliseconds(400);
      while (missing > 0 && Clock::now() < until) {
        for (size_t s = 0; s < fds_.size(); ++s) {
          uint8_t buf[kMaxDatagram];
          for (;;) {
            const ssize_t n = ::recv(fds_[s], buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            uint32_t id = 0;
            uint8_t cookie[kCookieLen];
            if (got[s] || !parse_cookie(buf, static_cast<size_t>(n), id, cookie)) continue;
            for (Bytes& d : ready_[s]) d = make(cookie);
            got[s] = true;
            --missing;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return missing == 0;
  }

  Options o_;
  std::vector<int> fds_;
  std::vector<std::vector<Bytes>> ready_;
  uint32_t next_id_ = 1;
};

}  // namespace flood

#endif  // TKRTC_TESTS_SIGNALING_FLOODER_H
