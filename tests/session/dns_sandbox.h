// What the name-lookup suite and benchmark of the library measure beside their own DNS server
// (dns_server.h): a session of the exported interface that records its callbacks (Single), and
// video from a connected pair at 60 fps (Stream) with the largest gap between the frames that
// arrived.
#ifndef TKRTC_TEST_DNS_SANDBOX_H
#define TKRTC_TEST_DNS_SANDBOX_H

#include "dns_server.h"
#include "session_pair.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace media_e2e {

using dnsnet::DnsServer;
using dnsnet::isolate_with_own_dns;

// For a benchmark's main: this process in a namespace of its own whose resolver is a DNS
// server of its own (isolate_with_own_dns), and that server; nothing, with the reason on
// standard error, when either cannot be had.
inline std::unique_ptr<DnsServer> own_dns_or_say_why(std::unique_ptr<turnnet::TempDir> &dir) {
  const std::string failure = isolate_with_own_dns(dir);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return nullptr;
  }
  auto dns = std::make_unique<DnsServer>();
  if (!dns->running()) {
    std::fprintf(stderr, "cannot serve DNS on 127.0.0.1:53\n");
    return nullptr;
  }
  return dns;
}

// One session of the exported interface with its recorded callbacks.
struct Single {
  explicit Single(const std::vector<std::string> &servers) : urls(servers) {
    for (const auto &u : urls) pointers.push_back(u.c_str());
    tkrtc_config c;
    tkrtc_config_default_sized(&c, sizeof c);
    c.role = TKRTC_ROLE_VIEWER;
    c.data_channel = 1;
    c.ice_servers = pointers.data();
    c.ice_server_count = pointers.size();
    c.lan_only = 0;
    tkrtc_callbacks cb;
    std::memset(&cb, 0, sizeof cb);
    cb.user_data = &end;
    cb.on_state = on_state;
    cb.on_local_description = on_desc;
    cb.on_local_candidate = on_cand;
    ok = tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &session) == TKRTC_OK;
  }
  ~Single() {
    if (session != nullptr) tkrtc_session_destroy(session);
  }
  Single(const Single &) = delete;
  Single &operator=(const Single &) = delete;

  bool hasCandidate(const std::string &text) {
    for (const auto &c : end.candidates)
      if (c.find(text) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> urls;
  std::vector<const char *> pointers;
  End end;
  tkrtc_session *session = nullptr;
  bool ok = false;
};

// Video from the pair's host at 60 fps until stopped.
class Stream {
 public:
  explicit Stream(tkrtc_session *host)
      : mThread([this, host] {
          const auto key = h264_keyframe(0, 5000);
          Pair::retry([&] { return tkrtc_send_video_frame(host, key.data(), key.size(), 0, true); });
          for (int n = 1; !mStop; ++n) {
            const auto frame = h264_delta(n, 1500);
            tkrtc_send_video_frame(host, frame.data(), frame.size(), uint64_t(n) * 16667, false);
            std::this_thread::sleep_for(16ms);
          }
        }) {}
  ~Stream() { stop(); }
  void stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
  }

 private:
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// The longest time without a frame from `from` (or the last frame before it) to the last
// frame that arrived.
inline long long largest_gap_ms(End &e, Clock::time_point from) {
  std::lock_guard lock(e.m);
  long long worst = 0;
  Clock::time_point last = from;
  for (const auto &f : e.video) {
    if (f.arrived < from) {
      last = f.arrived;
      continue;
    }
    worst = std::max<long long>(worst, std::chrono::duration_cast<std::chrono::milliseconds>(f.arrived - last).count());
    last = f.arrived;
  }
  return worst;
}

}  // namespace media_e2e

#endif  // TKRTC_TEST_DNS_SANDBOX_H
