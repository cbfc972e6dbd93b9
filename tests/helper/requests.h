// Requests the helper tests send as the application would: a bare operation, and a complete
// session request (op 1) that passes every check but the ones a test changes afterwards.
#ifndef TKRTC_TESTS_HELPER_REQUESTS_H
#define TKRTC_TESTS_HELPER_REQUESTS_H

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/value.h"

namespace helper_requests {

inline tkrtc_platform::Value op(int64_t n) {
  tkrtc_platform::Value d = tkrtc_platform::Value::dictionary();
  d.set_int64("op", n);
  return d;
}

inline tkrtc_platform::Value listen(uint64_t kbps, std::vector<uint8_t> keys) {
  tkrtc_platform::Value d = op(1);
  d.set_uint64("kbps", kbps);
  d.set_uint64("fps", 30);
  d.set_bool("h265", false);
  d.set_bool("audio", true);
  d.set_string("bind", "127.0.0.1");
  d.set_uint64("port", 9000);
  d.set_data("hkey", std::vector<uint8_t>(32, 1));
  d.set_data("keys", std::move(keys));
  return d;
}

}  // namespace helper_requests

#endif  // TKRTC_TESTS_HELPER_REQUESTS_H
