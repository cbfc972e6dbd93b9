// Shared fixtures of the signaling tests: keys and cipher states, a manual clock, a wire
// that records what is sent, a lossy in-memory network, and helpers that seal or open data
// datagrams the way a peer (or a forger holding the keys) would.
#ifndef TKRTC_TESTS_SIGNALING_HARNESS_H
#define TKRTC_TESTS_SIGNALING_HARNESS_H

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "noise/noise.h"
#include "signaling/channel.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"
#include "signaling/wire.h"

namespace sigtest {

using namespace tkrtc_signaling;
using Bytes = std::vector<uint8_t>;
using TimePoint = Channel::TimePoint;
using namespace std::chrono_literals;

struct Key {
  uint8_t k[32];
  Key() { RAND_bytes(k, sizeof(k)); }
  tkrtc_noise::CipherState cs() const {
    tkrtc_noise::CipherState c;
    c.initialize(k);
    return c;
  }
};

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<TimePoint> t = std::make_shared<TimePoint>(std::chrono::steady_clock::now());
  Channel::Clock fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  void advance(std::chrono::nanoseconds d) { *t += d; }
  TimePoint now() const { return *t; }
};

// Records every datagram sent through it.
class CaptureWire : public Wire {
 public:
  void send(const sockaddr_in&, const uint8_t* d, size_t len) override {
    std::lock_guard<std::mutex> l(m);
    sent.emplace_back(d, d + len);
  }
  ssize_t recv(uint8_t*, size_t, int, sockaddr_in&) override { return 0; }
  std::vector<Bytes> take() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(sent, {});
  }
  std::mutex m;
  std::vector<Bytes> sent;
};

inline Bytes seal(const Key& key, uint32_t conn, uint64_t seq, const Bytes& plain) {
  uint8_t h[kDataHeaderLen];
  write_data_header(h, conn, seq);
  Bytes out;
  auto c = key.cs();
  if (!c.encrypt_at(seq, h, sizeof(h), plain.data(), plain.size(), out)) return {};
  Bytes d(h, h + sizeof(h));
  d.insert(d.end(), out.begin(), out.end());
  return d;
}

inline std::optional<Bytes> open(const Key& key, const Bytes& d) {
  uint32_t conn = 0;
  uint64_t seq = 0;
  if (!parse_data_header(d.data(), d.size(), conn, seq)) return std::nullopt;
  Bytes out;
  auto c = key.cs();
  if (!c.decrypt_at(seq, d.data(), kDataHeaderLen, d.data() + kDataHeaderLen, d.size() - kDataHeaderLen, out)) {
    return std::nullopt;
  }
  return out;
}

// The records of one plaintext: a bundle's entries, or the plaintext itself.
inline std::vector<Bytes> records_of(const Bytes& plain) {
  std::vector<Bytes> r;
  if (!plain.empty() && plain[0] == kRecBundle) {
    size_t pos = 1;
    while (plain.size() - pos >= 2) {
      const size_t n = tkrtc::get16(plain.data() + pos);
      pos += 2;
      if (n == 0 || n > plain.size() - pos) break;
      r.emplace_back(plain.begin() + pos, plain.begin() + pos + n);
      pos += n;
    }
  } else {
    r.push_back(plain);
  }
  return r;
}

inline Bytes frag(uint32_t id, uint16_t index, uint16_t count, const Bytes& bytes) {
  Bytes r{kRecFragment};
  tkrtc::put32(r, id);
  tkrtc::put16(r, index);
  tkrtc::put16(r, count);
  r.insert(r.end(), bytes.begin(), bytes.end());
  return r;
}

inline Bytes ack_rec(uint32_t id, uint16_t index) {
  Bytes r{kRecAck};
  tkrtc::put32(r, id);
  tkrtc::put16(r, index);
  return r;
}

inline Bytes bundle(const std::vector<Bytes>& recs) {
  Bytes b{kRecBundle};
  for (const Bytes& r : recs) {
    tkrtc::put16(b, static_cast<uint16_t>(r.size()));
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

inline Bytes pattern_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// An in-memory network between two endpoints (0 and 1) on a manual clock: each datagram is
// lost, duplicated and delayed at random, so delivery order varies too. Deterministic for a
// given seed.
class SimNet {
 public:
  struct Faults {
    double loss = 0;
    double dup = 0;
    std::chrono::milliseconds max_delay{0};
  };

  SimNet(ManualClock clock, Faults f, uint32_t seed) : clock_(clock), f_(f), rng_(seed) {}

  class End : public Wire {
   public:
    End(SimNet* net, int side) : net_(net), side_(side) {}
    void send(const sockaddr_in&, const uint8_t* d, size_t len) override { net_->post(1 - side_, Bytes(d, d + len)); }
    ssize_t recv(uint8_t*, size_t, int, sockaddr_in&) override { return 0; }

   private:
    SimNet* net_;
    int side_;
  };

  std::shared_ptr<End> end(int side) { return std::make_shared<End>(this, side); }

  void post(int to, Bytes d) {
    std::lock_guard<std::mutex> l(m_);
    ++posted;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < f_.loss) {
      ++lost;
      return;
    }
    const int copies = u(rng_) < f_.dup ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      std::uniform_int_distribution<int64_t> delay(0, f_.max_delay.count());
      flight_.push_back({clock_.now() + std::chrono::milliseconds(delay(rng_)), to, d});
    }
  }

  // Datagrams whose time has come, in order of arrival time.
  std::vector<std::pair<int, Bytes>> due() {
    std::lock_guard<std::mutex> l(m_);
    std::stable_sort(flight_.begin(), flight_.end(), [](const InFlight& a, const InFlight& b) { return a.at < b.at; });
    std::vector<std::pair<int, Bytes>> out;
    auto it = flight_.begin();
    for (; it != flight_.end() && it->at <= clock_.now(); ++it) out.emplace_back(it->to, it->d);
    flight_.erase(flight_.begin(), it);
    return out;
  }

  size_t posted = 0;
  size_t lost = 0;

 private:
  struct InFlight {
    TimePoint at;
    int to;
    Bytes d;
  };
  ManualClock clock_;
  Faults f_;
  std::mt19937 rng_;
  std::mutex m_;
  std::vector<InFlight> flight_;
};

}  // namespace sigtest

#endif  // TKRTC_TESTS_SIGNALING_HARNESS_H
