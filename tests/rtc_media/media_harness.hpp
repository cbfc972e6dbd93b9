// Two of our peer connections on loopback with media tracks: a Sink records what one track
// receives (frames, RTCP compounds, PLI calls, open) and lets a test wait with generous timeouts.
#pragma once

#include "../rtc_transport/harness.hpp"
#include "rtc.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace media {

using namespace std::chrono_literals;

struct Frame {
  std::string data;
  uint32_t timestamp;
  uint8_t payloadType;
  double seconds;
};

// Everything one track saw. Installed as the track's user pointer.
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  int tr = 0;
  bool open = false;
  bool closed = false;
  int plis = 0;
  std::vector<Frame> frames;
  std::vector<std::string> messages;  // non-frame data: RTCP compounds, raw RTP

  bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }

  // Open/closed/frame callbacks; the message callback only when asked (a send-only track
  // discards its RTCP unless one is set).
  void attach(int track, bool withMessages) {
    tr = track;
    rtcSetUserPointer(tr, this);
    rtcSetOpenCallback(tr, [](int, void *p) {
      auto *s = static_cast<Sink *>(p);
      std::lock_guard lock(s->mutex);
      s->open = true;
      s->cv.notify_all();
    });
    rtcSetClosedCallback(tr, [](int, void *p) {
      auto *s = static_cast<Sink *>(p);
      std::lock_guard lock(s->mutex);
      s->closed = true;
      s->cv.notify_all();
    });
    rtcSetFrameCallback(tr, [](int, const char *data, int size, const rtcFrameInfo *info, void *p) {
      auto *s = static_cast<Sink *>(p);
      std::lock_guard lock(s->mutex);
      s->frames.push_back(
          {std::string(data, size_t(size)), info->timestamp, info->payloadType, info->timestampSeconds});
      s->cv.notify_all();
    });
    if (withMessages)
      rtcSetMessageCallback(tr, [](int, const char *data, int size, void *p) {
        auto *s = static_cast<Sink *>(p);
        std::lock_guard lock(s->mutex);
        s->messages.push_back(std::string(data, size_t(size)));
        s->cv.notify_all();
      });
  }

  size_t frameCount() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// Remote tracks arrive through a plain C callback; this routes them to a per-connection
// function so a test can attach handlers synchronously inside rtcSetRemoteDescription.
inline std::mutex &routeMutex() {
  static std::mutex m;
  return m;
}
inline std::map<int, std::function<void(int)>> &trackRoutes() {
  static std::map<int, std::function<void(int)>> routes;
  return routes;
}
inline void onRemoteTrack(int pc, std::function<void(int tr)> fn) {
  {
    std::lock_guard lock(routeMutex());
    trackRoutes()[pc] = std::move(fn);
  }
  rtcSetTrackCallback(pc, [](int pc, int tr, void *) {
    std::function<void(int)> fn;
    {
      std::lock_guard lock(routeMutex());
      fn = trackRoutes()[pc];
    }
    if (fn) fn(tr);
  });
}

inline rtcTrackInit trackInit(rtcDirection dir, rtcCodec codec, int pt, uint32_t ssrc, const char *mid,
                              const char *name = "tavik", const char *msid = "tavik-stream") {
  rtcTrackInit init = {};
  init.direction = dir;
  init.codec = codec;
  init.payloadType = pt;
  init.ssrc = ssrc;
  init.mid = mid;
  init.name = name;
  init.msid = msid;
  return init;
}

inline rtcPacketizerInit packetizerInit(uint32_t ssrc, const char *cname, uint8_t pt, uint32_t clock,
                                        uint16_t firstSeq) {
  rtcPacketizerInit init = {};
  init.ssrc = ssrc;
  init.cname = cname;
  init.payloadType = pt;
  init.clockRate = clock;
  init.sequenceNumber = firstSeq;
  init.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
  return init;
}

// A NAL unit body without start-code emulation.
inline std::string nal(size_t size, std::initializer_list<int> header, unsigned seed) {
  std::string s;
  for (int h : header) s.push_back(char(h));
  uint32_t x = seed * 2654435761u + 7;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s.push_back(char(1 + (x >> 16) % 255));
  }
  s.resize(size);
  return s;
}

inline std::string annexB(const std::vector<std::string> &nals, const std::vector<int> &codes) {
  std::string out;
  for (size_t i = 0; i < nals.size(); ++i) {
    out += codes[i % codes.size()] == 4 ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3);
    out += nals[i];
  }
  return out;
}

}  // namespace media
