// Arbitrary texts into the session's description, candidate and URI entry points. The input
// is cut at NUL bytes into a type byte and up to five texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_rtc.h"
#include "session.h"
#include "tavik_webrtc.h"

namespace {

tkrtc_session *session() {
  static tkrtc_session *s = [] {
    tkrtc_config c;
    tkrtc_config_default_sized(&c, sizeof c);
    c.data_channel = 1;
    tkrtc_callbacks cb{};
    tkrtc_session *x = nullptr;
    tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &x);
    return x;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tkrtc_session *s = session();
  if (s == nullptr || size == 0) return 0;
  const int type = data[0] % 3;
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  parts.push_back(cur);
  parts.resize(5);

  // Fresh buffer state for every input, as for a new peer connection.
  fake_rtc::clear_records();
  s->remote.description_set = false;
  {
    std::lock_guard<std::mutex> lock(s->remote.mutex);
    s->remote.pending.clear();
    s->remote.applied = 0;
  }
  tkrtc_add_remote_candidate(s, parts[1].c_str(), parts[2].empty() ? nullptr : parts[2].c_str());
  tkrtc_set_remote_description(s, type, parts[0].c_str());
  tkrtc_add_remote_candidate(s, parts[2].c_str(), parts[1].c_str());
  if (s->remote.pending.size() > tkrtc_internal::kMaxPendingCandidates) __builtin_trap();

  char out[512];
  const int rc = tkrtc_ice_server_uri(parts[0].c_str(), parts[3].c_str(), parts[4].c_str(), out, sizeof out);
  if (rc == 0 && std::strlen(out) >= sizeof out) __builtin_trap();
  return 0;
}
