// A viewer in a process of its own, for the two-process LAN suite. It uses only the exported
// header: it creates a viewer session that receives video and audio and sends its
// microphone, starts LAN signaling towards the host given on the command line, and speaks the
// line protocol of tests/rtc_transport/lineproto.hpp on stdin and stdout.
//
//   usage: signaling_peer <host ip> <port> <viewer private key hex> <host public key hex>
//
// Lines out: "state <n> -", "error <code> <text>", "video <ts>:<0|1> <hex bytes>",
// "audio <frames>:<channels>:<rate> -", "data - <text>", "ready - -".
// Lines in: "D - <text>" sends data, "K - -" asks for a keyframe, "M - -" sends 200 ms of
// microphone audio, "X - -" ends the process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lineproto.hpp"
#include "tavik_webrtc.h"

namespace {

std::mutex g_out;

void out(const std::string& tag, const std::string& field, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_out);
  const std::string line = lineproto::format(tag, field, text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

bool unhex(const char* text, uint8_t out32[32]) {
  if (std::strlen(text) != 64) return false;
  for (int i = 0; i < 32; ++i) {
    unsigned v = 0;
    if (std::sscanf(text + 2 * i, "%2x", &v) != 1) return false;
    out32[i] = static_cast<uint8_t>(v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint8_t priv[32], host_pub[32];
  if (argc != 5 || !unhex(argv[3], priv) || !unhex(argv[4], host_pub)) {
    std::fprintf(stderr, "usage: %s <host ip> <port> <viewer private hex> <host public hex>\n", argv[0]);
    return 2;
  }

  tkrtc_config c;
  tkrtc_config_default_sized(&c, sizeof c);
  c.role = TKRTC_ROLE_VIEWER;
  c.signaling = TKRTC_SIGNALING_LAN;
  c.mic_enabled = 1;
  c.data_channel = 1;

  tkrtc_callbacks cb;
  std::memset(&cb, 0, sizeof cb);
  cb.on_state = [](tkrtc_session*, int st, void*) { out("state", std::to_string(st), ""); };
  cb.on_error = [](tkrtc_session*, int code, const char* text, void*) { out("error", std::to_string(code), text); };
  cb.on_video_frame = [](tkrtc_session*, const uint8_t* d, size_t n, uint64_t ts, bool key, void*) {
    out("video", std::to_string(ts) + ":" + (key ? "1" : "0"), hex(d, n));
  };
  cb.on_audio_frame = [](tkrtc_session*, const int16_t*, int frames, int channels, int rate, uint64_t, void*) {
    out("audio", std::to_string(frames) + ":" + std::to_string(channels) + ":" + std::to_string(rate), "");
  };
  cb.on_data = [](tkrtc_session*, const uint8_t* d, size_t n, void*) {
    out("data", "", std::string(reinterpret_cast<const char*>(d), n));
  };

  tkrtc_session* s = nullptr;
  if (tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &s) != TKRTC_OK ||
      tkrtc_set_viewer_identity(s, priv, host_pub) != TKRTC_OK ||
      tkrtc_set_signaling_endpoint(s, argv[1], static_cast<uint16_t>(std::atoi(argv[2]))) != TKRTC_OK ||
      tkrtc_start(s) != TKRTC_OK) {
    out("error", "start", "the viewer could not start");
    return 1;
  }
  out("ready", "", "");

  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  std::vector<int16_t> mic(320, 900);
  while ((n = getline(&buf, &cap, stdin)) > 0) {
    std::string line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lineproto::Line l;
    if (!lineproto::parse(line, l)) continue;
    if (l.tag == "X") break;
    if (l.tag == "D") {
      tkrtc_send_data(s, reinterpret_cast<const uint8_t*>(l.text.data()), l.text.size());
    } else if (l.tag == "K") {
      tkrtc_request_keyframe(s);
    } else if (l.tag == "M") {
      for (int i = 0; i < 10; ++i) tkrtc_send_mic_pcm(s, mic.data(), 320, 16000, 1);
    }
  }
  std::free(buf);
  tkrtc_session_destroy(s);
  return 0;
}
