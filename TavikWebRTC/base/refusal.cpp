/*
 * Logs why a call was refused and passes its code through unchanged, even when warnings are off.
 */
#include "base/refusal.h"

#include "base/log.h"

namespace tkrtc {

int refuse(const char *function, int code, const char *reason) noexcept {
  log_warning("%s: refused with %d: %s", function, code, reason);
  return code;
}

}  // namespace tkrtc
