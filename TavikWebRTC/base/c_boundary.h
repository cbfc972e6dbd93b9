// The one guard at the library's C boundary. Every exported tkrtc_* function runs its body
// through it, so no exception ever reaches the caller, which is C and cannot catch one.
//
// The library's own code throws only when it runs out of resources: std::bad_alloc or
// std::length_error from a container that cannot grow, std::system_error when a lock or a
// thread cannot be had. A status-returning function reports all of them as TKRTC_ERR_NOMEM;
// a function returning a handle reports null; a getter returns the value it documents for
// failure; a function without a result simply returns.
#ifndef TKRTC_BASE_C_BOUNDARY_H
#define TKRTC_BASE_C_BOUNDARY_H

#include <type_traits>

#include "tavik_webrtc.h"

namespace tkrtc {

// Runs body(); when it throws, returns on_exception instead (nothing for a void body).
template <typename Body, typename Result = std::invoke_result_t<Body &>>
Result guarded(Body &&body, std::type_identity_t<Result> on_exception) noexcept {
  try {
    return body();
  } catch (...) {
    return on_exception;
  }
}

// As above with the failure value of the body's result type: TKRTC_ERR_NOMEM for a status,
// null for a pointer.
template <typename Body>
auto guarded(Body &&body) noexcept -> std::invoke_result_t<Body &> {
  using Result = std::invoke_result_t<Body &>;
  static_assert(std::is_void_v<Result> || std::is_same_v<Result, int> || std::is_pointer_v<Result>,
                "give the failure value of other result types explicitly");
  try {
    return body();
  } catch (...) {
    if constexpr (std::is_same_v<Result, int>) {
      return TKRTC_ERR_NOMEM;
    } else if constexpr (std::is_pointer_v<Result>) {
      return nullptr;
    }
  }
}

}  // namespace tkrtc

#endif  // TKRTC_BASE_C_BOUNDARY_H
