/*
 * Counts bytes against limits; it allocates nothing itself. A charge draws on its account, which
 * spends its allowance first and asks the shared pool for the excess. An account locks itself
 * before the pool, which never calls back.
 */
#include "memory_budget.h"

namespace tkrtc_platform {

bool MemoryPool::take(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Subtracting cannot wrap, since used_ never exceeds limit_; used_ + n could.
  if (n > limit_ - used_) return false;
  used_ += n;
  return true;
}

void MemoryPool::give(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  used_ -= n < used_ ? n : used_;
}

size_t MemoryPool::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

MemoryAccount::~MemoryAccount() {
  if (pool_ && pooled_ > 0) pool_->give(pooled_);
}

bool MemoryAccount::take(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t own_left = allowance_ - own_;
  if (n <= own_left) {
    own_ += n;
    return true;
  }
  // With allowance_ 100 and own_ 80, taking 50 needs 30 from the pool; if refused, own_ and
  // pooled_ stay unchanged.
  const size_t from_pool = n - own_left;
  if (!pool_ || !pool_->take(from_pool)) return false;
  own_ = allowance_;
  pooled_ += from_pool;
  return true;
}

void MemoryAccount::give(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // The pool is repaid first, so that it is free for others as early as possible.
  const size_t to_pool = n < pooled_ ? n : pooled_;
  if (to_pool > 0) {
    pooled_ -= to_pool;
    pool_->give(to_pool);
  }
  const size_t rest = n - to_pool;
  own_ -= rest < own_ ? rest : own_;
}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // Runs before account_ is replaced, so the old bytes return to the account they came from.
    release();
    account_ = std::move(other.account_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool Charge::take(size_t n) {
  if (!account_) return true;  // an unlimited charge
  if (!account_->take(n)) return false;
  bytes_ += n;
  return true;
}

void Charge::release() {
  if (account_ && bytes_ > 0) account_->give(bytes_);
  bytes_ = 0;
}

}  // namespace tkrtc_platform
