// The replaced global allocation functions behind alloc_hooks.h. They allocate with malloc
// and free with free, so every sanitizer still sees each block.
#include "alloc_hooks.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace alloc_failure {
namespace {

thread_local long countdown = 0;  // allocations left before the failing one; 0 means disarmed
thread_local bool fired = false;

// Counts down to the chosen allocation. After fail_nth(3) the counter goes 3, 2, 1 and the third
// call takes it to 0, records the hit and fails. As 0 also means disarmed, later allocations
// succeed again. Allocations made under a Pause are not counted.
bool fail_now() {
  if (countdown <= 0 || paused > 0) return false;
  if (--countdown > 0) return false;
  fired = true;
  return true;
}

void *allocate(std::size_t n) {
  if (fail_now()) return nullptr;
  // malloc(0) may return null, which operator new would take for a failure, so an empty request
  // asks for one byte.
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void fail_nth(long n) {
  countdown = n > 0 ? n : 0;
  fired = false;
}

void disarm() { countdown = 0; }

bool triggered() { return fired; }

}  // namespace alloc_failure

namespace freed_memory {
namespace {

thread_local const char *watched = nullptr;
thread_local std::size_t watched_len = 0;
thread_local int found = 0;

void release(void *p) {
  // The search covers the usable size, which can exceed the size asked for, and it must come
  // before free, while the block may still be read. A block counts once however often it holds the
  // text.
  if (p != nullptr && watched != nullptr && watched_len != 0 &&
      memmem(p, malloc_usable_size(p), watched, watched_len) != nullptr)
    ++found;
  std::free(p);
}

}  // namespace

void watch_for(const char *text, std::size_t len) {
  watched = text;
  watched_len = len;
  found = 0;
}

int blocks_holding_text() { return found; }

}  // namespace freed_memory

void *operator new(std::size_t n) {
  if (void *p = alloc_failure::allocate(n)) return p;
  throw std::bad_alloc();
}
// Going through the single-object form counts an array allocation once.
void *operator new[](std::size_t n) { return ::operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return alloc_failure::allocate(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return alloc_failure::allocate(n); }
void operator delete(void *p) noexcept { freed_memory::release(p); }
void operator delete[](void *p) noexcept { freed_memory::release(p); }
void operator delete(void *p, std::size_t) noexcept { freed_memory::release(p); }
void operator delete[](void *p, std::size_t) noexcept { freed_memory::release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { freed_memory::release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { freed_memory::release(p); }
