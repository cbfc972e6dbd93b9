// Hand-made signaling datagrams over real UDP sockets, for the suites that play one end of
// the protocol themselves: a viewer that crafts every byte of its message 1, or a host that
// answers a real viewer with forged, stale or genuine answers.
#ifndef TKRTC_TESTS_SIGNALING_RAW_PEER_H
#define TKRTC_TESTS_SIGNALING_RAW_PEER_H

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "noise/noise.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"
#include "signaling/refusal_tag.h"

namespace raw {

using namespace tkrtc_signaling;
using Key32 = std::array<uint8_t, 32>;

inline sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// One UDP socket bound to an address of the namespace (port 0: the system picks one).
class Udp {
 public:
  explicit Udp(const char* ip, uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address(ip, port);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~Udp() {
    if (fd_ >= 0) ::close(fd_);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  bool ok() const { return bound_; }
  int fd() const { return fd_; }
  void send(const sockaddr_in& to, const Bytes& d) const {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `wait`, or nothing.
  std::optional<Bytes> recv(std::chrono::milliseconds wait, sockaddr_in* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Bytes b(kMaxDatagram);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    if (from != nullptr) *from = src;
    return b;
  }
  // The next datagram that `wanted` accepts, skipping others, within `wait` in all.
  std::optional<Bytes> recv_first(const std::function<bool(const Bytes&)>& wanted, std::chrono::milliseconds wait,
                                  sockaddr_in* from = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto d = recv(left, from);
      if (d && !d->empty() && wanted(*d)) return d;
    }
  }
  // The next datagram whose first byte is `type`, skipping others, within `wait` in all.
  std::optional<Bytes> recv_type(uint8_t type, std::chrono::milliseconds wait, sockaddr_in* from = nullptr) const {
    return recv_first([type](const Bytes& d) { return d[0] == type; }, wait, from);
  }
  // Everything that arrives within `wait`.
  std::vector<Bytes> drain(std::chrono::milliseconds wait) const {
    std::vector<Bytes> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      auto d = recv(left);
      if (d) out.push_back(std::move(*d));
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

inline uint32_t random_id() {
  uint8_t b[4];
  RAND_bytes(b, 4);
  return tkrtc::get32(b);
}

inline int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Asks the host for a cookie for this socket's address; empty when none came.
inline std::optional<std::array<uint8_t, 16>> fetch_cookie(const Udp& s, const sockaddr_in& host,
                                                           uint32_t conn_id = random_id()) {
  s.send(host, build_cookie_request(conn_id));
  auto d = s.recv_type(kDgCookie, std::chrono::milliseconds(2000));
  std::array<uint8_t, 16> cookie{};
  uint32_t id = 0;
  if (!d || !parse_cookie(d->data(), d->size(), id, cookie.data())) return std::nullopt;
  return cookie;
}

// A message 1 built the way the library's viewer builds it, with every input chosen here.
struct M1 {
  Bytes datagram;
  M1Header header{};
  std::unique_ptr<tkrtc_noise::Handshake> hs;
  uint8_t es[32]{};

  uint32_t conn_id() const { return tkrtc::get32(header.data() + 1); }
};

inline M1 make_m1(uint32_t conn_id, const uint8_t* cookie, const Key32& viewer_priv, const Key32& host_pub,
                  uint64_t stamp_ms, const uint8_t* psk = nullptr, const uint8_t* commitment = nullptr) {
  M1 m;
  m.header = build_m1_header(psk != nullptr ? kDgM1Psk : kDgM1, conn_id, cookie);
  const auto pro = prologue(m.header.data());
  const Bytes payload = build_m1_payload(stamp_ms, commitment);
  m.hs = std::make_unique<tkrtc_noise::Handshake>();
  Bytes noise;
  if (m.hs->initiate(psk != nullptr ? tkrtc_noise::IKpsk1 : tkrtc_noise::IK, pro.data(), pro.size(), viewer_priv.data(),
                     host_pub.data(), psk, nullptr) &&
      m.hs->write_message(payload.data(), payload.size(), noise) && m.hs->initiator_es(m.es)) {
    m.datagram = build_m1(m.header, noise.data(), noise.size());
  }
  return m;
}

// A message 1 of `len` bytes whose Noise part is noise: a valid header and a real ephemeral
// key (so a refusal's tag can be checked), then random bytes the host cannot read.
inline M1 garbage_m1(uint32_t conn_id, const uint8_t* cookie, const Key32& host_pub, size_t len) {
  M1 m;
  m.header = build_m1_header(kDgM1, conn_id, cookie);
  Key32 e_priv{}, e_pub{};
  tkrtc_noise::generate_keypair(e_priv.data(), e_pub.data());
  tkrtc_noise::dh(e_priv.data(), host_pub.data(), m.es);
  m.datagram.assign(m.header.begin(), m.header.end());
  m.datagram.insert(m.datagram.end(), e_pub.begin(), e_pub.end());
  if (m.datagram.size() > len) m.datagram.resize(len);
  while (m.datagram.size() < len) m.datagram.push_back(static_cast<uint8_t>(m.datagram.size() * 31));
  return m;
}

// The reason of a refusal that answers `m` and carries a tag made with its es; 0 otherwise.
inline uint8_t verified_refusal(const M1& m, const Bytes& d) {
  if (d.size() != kRefusalLen || d[0] != kDgRefusal) return 0;
  return tkrtc_lan::check_refusal(m.es, d.data(), d.size(), m.header.data(), m.datagram.data() + kM1HeaderLen) ? d[5]
                                                                                                               : 0;
}

// The host's side, for a fake host: the genuine message 2 for `m1`, and a signed refusal.
inline Bytes answer_m1(const Bytes& m1, const Key32& host_priv, bool relay = false, const uint8_t* psk = nullptr) {
  M1View v;
  if (!parse_m1(m1.data(), m1.size(), v)) return {};
  const auto pro = prologue(v.header);
  tkrtc_noise::Handshake hs;
  Bytes payload, noise;
  uint8_t nonce[32] = {};
  if (!hs.respond(v.type == kDgM1Psk ? tkrtc_noise::IKpsk1 : tkrtc_noise::IK, pro.data(), pro.size(), host_priv.data(),
                  psk, nullptr) ||
      !hs.read_message(v.noise, v.noise_len, payload) || !hs.write_message(nonce, relay ? 32 : 0, noise)) {
    return {};
  }
  return build_m2(v.conn_id, noise.data(), noise.size());
}

inline Bytes sign_refusal(const Bytes& m1, const Key32& host_priv, uint8_t reason) {
  uint8_t es[32];
  Bytes out;
  if (m1.size() < kM1MinLen || !tkrtc_noise::dh(host_priv.data(), m1.data() + kM1HeaderLen, es) ||
      !tkrtc_lan::make_refusal(es, reason, m1.data(), m1.size(), out)) {
    return {};
  }
  return out;
}

}  // namespace raw

#endif  // TKRTC_TESTS_SIGNALING_RAW_PEER_H
