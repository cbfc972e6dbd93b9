// Hooks into the global allocation functions, which a test executable that links
// alloc_hooks.cpp replaces. Every hook is armed per thread, so only the test's own thread is
// affected.
//
// Allocation failures on demand, for tests that prove an allocation failure is reported and
// leaves things as they were. Typical use: for n = 1, 2, ... arm fail_nth(n), make the call,
// and stop once a call ran without reaching its n-th allocation (triggered() false): every
// allocation of the call has then failed once.
//
// A watch on freed memory, for tests that prove a secret is wiped before its memory goes
// back to the allocator.
#ifndef TKRTC_TEST_ALLOC_HOOKS_H
#define TKRTC_TEST_ALLOC_HOOKS_H

#include <cstddef>

namespace alloc_failure {

// Makes the n-th allocation from now on this thread throw std::bad_alloc (or return null for
// the non-throwing forms); n of 0 or less disarms.
void fail_nth(long n);
void disarm();
// Whether the armed allocation was reached since the last fail_nth.
bool triggered();

// While one exists on a thread, allocations there never fail. Stand-ins for libraries that
// report failures as results rather than exceptions take one at every entry point. Header
// only, so that code built into executables without the replacement can use it too.
inline thread_local int paused = 0;
struct Pause {
  Pause() { ++paused; }
  ~Pause() { --paused; }
  Pause(const Pause &) = delete;
  Pause &operator=(const Pause &) = delete;
};

}  // namespace alloc_failure

namespace freed_memory {

// From now on, every block freed through operator delete on this thread is searched for the
// `len` bytes at `text` (which must stay valid) before it is freed. Null stops watching.
void watch_for(const char *text, std::size_t len);
// How many freed blocks held the text since watch_for.
int blocks_holding_text();

}  // namespace freed_memory

#endif  // TKRTC_TEST_ALLOC_HOOKS_H
