// A wire that loses a share of outgoing datagrams at random, in front of any other wire.
// Shared by the live channel tests and the channel benchmark.
#ifndef TKRTC_TESTS_SIGNALING_LOSSY_WIRE_H
#define TKRTC_TESTS_SIGNALING_LOSSY_WIRE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "signaling/wire.h"

namespace sigtest {

class LossyWire : public tkrtc_signaling::Wire {
 public:
  LossyWire(std::shared_ptr<Wire> inner, double loss, uint32_t seed)
      : inner_(std::move(inner)), loss_(loss), rng_(seed) {}
  void send(const sockaddr_in& to, const uint8_t* d, size_t n) override {
    if (loss_ > 0) {
      std::lock_guard<std::mutex> l(m_);
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return;
    }
    inner_->send(to, d, n);
  }
  ssize_t recv(uint8_t* b, size_t c, int t, sockaddr_in& f) override { return inner_->recv(b, c, t, f); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<Wire> inner_;
  double loss_;
  std::mutex m_;
  std::mt19937 rng_;
};

}  // namespace sigtest

#endif  // TKRTC_TESTS_SIGNALING_LOSSY_WIRE_H
