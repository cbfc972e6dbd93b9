#include "base/refusal.h"

#include <atomic>
#include <cstdio>

#include "tavik_webrtc.h"

namespace tkrtc {
namespace {

std::atomic<unsigned int> g_level{TKRTC_LOG_NONE};

}  // namespace

void set_refusal_log_level(unsigned int level) noexcept { g_level.store(level, std::memory_order_relaxed); }

int refuse(const char *function, int code, const char *reason) noexcept {
  // Levels above TKRTC_LOG_DEBUG mean TKRTC_LOG_WARNING, as for the stack.
  if (g_level.load(std::memory_order_relaxed) < TKRTC_LOG_WARNING) return code;
  // One call writes the whole line, so lines of several threads never interleave; the same
  // layout as the stack's lines ("rtc WARN    where: text").
  std::fprintf(stdout, "tkrtc WARN    %s: refused with %d: %s\n", function, code, reason);
  std::fflush(stdout);
  return code;
}

}  // namespace tkrtc
