// Requests the helper tests send as the application would: a bare operation, complete session
// requests (ops 1 and 2) that pass every check but the ones a test changes afterwards, and the
// requests of a running session and of the code comparison.
#ifndef TKRTC_TESTS_HELPER_REQUESTS_H
#define TKRTC_TESTS_HELPER_REQUESTS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/value.h"

namespace helper_requests {

using Bytes = std::vector<uint8_t>;

inline tkrtc_platform::Value op(int64_t n) {
  tkrtc_platform::Value d = tkrtc_platform::Value::dictionary();
  d.set_int64("op", n);
  return d;
}

inline void sessionConfig(tkrtc_platform::Value& d, uint64_t kbps, uint64_t fps = 30, bool h265 = false,
                          bool audio = true) {
  d.set_uint64("kbps", kbps);
  d.set_uint64("fps", fps);
  d.set_bool("h265", h265);
  d.set_bool("audio", audio);
}

inline tkrtc_platform::Value listen(uint64_t kbps, Bytes keys, std::string bind = "127.0.0.1", uint64_t port = 9000,
                                    Bytes hostKey = Bytes(32, 1)) {
  tkrtc_platform::Value d = op(1);
  sessionConfig(d, kbps);
  d.set_string("bind", std::move(bind));
  d.set_uint64("port", port);
  d.set_data("hkey", std::move(hostKey));
  d.set_data("keys", std::move(keys));
  return d;
}

inline tkrtc_platform::Value connectExternal(uint64_t kbps, Bytes peerKey, std::vector<std::string> ice = {},
                                             Bytes hostKey = Bytes(32, 1)) {
  tkrtc_platform::Value d = op(2);
  sessionConfig(d, kbps);
  tkrtc_platform::Value servers = tkrtc_platform::Value::array();
  for (std::string& s : ice) servers.append(tkrtc_platform::Value::string(std::move(s)));
  d.set("ice", std::move(servers));
  d.set_data("hkey", std::move(hostKey));
  d.set_data("peer", std::move(peerKey));
  return d;
}

// Ops 3, 10, 13 and 14: a "b" payload and nothing else.
inline tkrtc_platform::Value withBytes(int64_t n, Bytes bytes) {
  tkrtc_platform::Value d = op(n);
  d.set_data("b", std::move(bytes));
  return d;
}

inline tkrtc_platform::Value setEnrollment(Bytes secret, int64_t expiresUnix) {
  tkrtc_platform::Value d = op(4);
  d.set_data("code", std::move(secret));
  d.set_int64("exp", expiresUnix);
  return d;
}

inline tkrtc_platform::Value setEnrolled(Bytes keys) {
  tkrtc_platform::Value d = op(6);
  d.set_data("keys", std::move(keys));
  return d;
}

inline tkrtc_platform::Value resolveEnrollment(bool allow) {
  tkrtc_platform::Value d = op(7);
  d.set_bool("allow", allow);
  return d;
}

inline tkrtc_platform::Value video(Bytes frame, uint64_t ptsUs, bool keyframe) {
  tkrtc_platform::Value d = withBytes(8, std::move(frame));
  d.set_uint64("pts", ptsUs);
  d.set_bool("kf", keyframe);
  return d;
}

// Interleaved stereo samples, written little-endian as the application sends them.
inline tkrtc_platform::Value audio(const std::vector<int16_t>& samples, uint64_t rate, uint64_t ptsUs) {
  tkrtc_platform::Value d = op(9);
  d.set_int64("n", static_cast<int64_t>(samples.size() / 2));
  d.set_uint64("rate", rate);
  Bytes bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  d.set_data("b", std::move(bytes));
  d.set_uint64("pts", ptsUs);
  return d;
}

inline tkrtc_platform::Value pakeStart(int64_t role, std::string code, Bytes binding) {
  tkrtc_platform::Value d = op(12);
  d.set_int64("role", role);
  d.set_string("pc", std::move(code));
  d.set_data("sas", std::move(binding));
  return d;
}

}  // namespace helper_requests

#endif  // TKRTC_TESTS_HELPER_REQUESTS_H
