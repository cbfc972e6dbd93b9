// Why an exported function refused a call. A caller that gets -1 or -2 from a function that
// can fail for several reasons needs to know which one; the library says it in one line of its
// log (base/log.h) once tkrtc_set_log_level has asked for warnings or more. The reason names the
// argument or the missing step, never a key or a secret.
#ifndef TKRTC_BASE_REFUSAL_H
#define TKRTC_BASE_REFUSAL_H

namespace tkrtc {

// Writes "tkrtc WARN    <function>: refused with <code>: <reason>" when warnings are logged,
// and returns code, so a refusal reads `return refuse("tkrtc_start", -2, "...")`.
int refuse(const char *function, int code, const char *reason) noexcept;

}  // namespace tkrtc

#endif  // TKRTC_BASE_REFUSAL_H
