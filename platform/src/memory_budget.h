// Memory that peers make a service hold while their frames come in and are handled. Each
// connection has an allowance of its own; what it needs beyond that comes from a pool shared
// by all connections of the service. A connection that cannot get what it needs is ended, so
// no peer can make the service hold more than the allowances and the pool together, and a
// peer that exhausts the pool costs only frames that need more than their own allowance.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/frame.h"

namespace tkrtc_platform {

class MemoryPool {
 public:
  explicit MemoryPool(size_t limit) : limit_(limit) {}
  bool take(size_t n);
  void give(size_t n);
  size_t in_use() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  size_t used_ = 0;
};

class MemoryAccount {
 public:
  // pool may be null: the allowance is then all there is.
  MemoryAccount(size_t allowance, std::shared_ptr<MemoryPool> pool) : allowance_(allowance), pool_(std::move(pool)) {}
  ~MemoryAccount();
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  bool take(size_t n);
  void give(size_t n);

 private:
  const size_t allowance_;
  const std::shared_ptr<MemoryPool> pool_;
  std::mutex mu_;
  size_t own_ = 0;     // taken from the allowance
  size_t pooled_ = 0;  // taken from the pool
};

// Memory taken from an account for one purpose, given back when the charge goes.
class Charge final : public DecodeBudget {
 public:
  Charge() = default;
  explicit Charge(std::shared_ptr<MemoryAccount> account) : account_(std::move(account)) {}
  ~Charge() { release(); }
  Charge(Charge&& other) noexcept : account_(std::move(other.account_)), bytes_(other.bytes_) { other.bytes_ = 0; }
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

  bool take(size_t n) override;
  void release();
  size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<MemoryAccount> account_;
  size_t bytes_ = 0;
};

}  // namespace tkrtc_platform
