// Media between two processes on loopback, as a host and a viewer run it: this process
// receives, a child process (this program again, with --source) sends. Each process has its own
// network thread. Run it inside a private network namespace:
//   bash scripts/netns-run.sh build/release/bench/rtc_media/rtc_media_stream_bench [scenario] [--syscalls]
//
// Scenarios (default: both):
// - frames: 100 KB H.264 access units at 60 fps for 10 s. The sender reports how long each
//   rtcSendMessage call took; the receiver reports the latency from just before that call to
//   its frame callback (the send time travels inside the frame; both processes read the same
//   monotonic clock). Median and p99.
// - stream: 4 Mbit/s H.264 at 30 fps plus 20 ms Opus packets (64 kbit/s) for 10 s. Each process
//   reports the CPU time (user + system, all its threads) it spent per streamed second.
//
// --syscalls runs the sender under `strace -f -c` instead (timings are meaningless then) and
// prints the sender's system calls per video frame: the calls that put datagrams on the wire
// (sendmsg, sendmmsg, sendto, write), and all calls. The figure includes the connection's
// setup, its consent checks and its sender reports, spread over the frames.
#include "rtc.h"

#include "../../tests/rtc_transport/child_peer.hpp"
#include "../../tests/rtc_transport/stdio_peer.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kVideoSsrc = 0xF0000001;
constexpr uint32_t kAudioSsrc = 0xF0000002;

struct Scenario {
  std::string name;
  double fps;
  size_t frameBytes;
  bool audio;
  int seconds;
};

const Scenario kFrames{"frames", 60, 100 * 1000, false, 10};
const Scenario kStream{"stream", 30, 4'000'000 / 8 / 30, true, 10};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// An IDR access unit of `size` bytes (4-byte start code) whose first bytes after the NAL header
// carry `sentNs` as 16 hex digits; the body avoids start-code emulation.
std::string accessUnit(size_t size, int64_t sentNs, uint32_t seed) {
  std::string au("\0\0\0\1\x65", 5);
  char stamp[17];
  std::snprintf(stamp, sizeof(stamp), "%016llx", static_cast<unsigned long long>(sentNs));
  au += stamp;
  uint32_t x = seed * 2654435761u + 7;
  while (au.size() < size) {
    x = x * 1103515245u + 12345u;
    au.push_back(char(1 + (x >> 16) % 255));
  }
  au.resize(std::max(size, au.size()));
  return au;
}

// ---- Sender (child process) -------------------------------------------------------------------

std::mutex gMutex;
std::condition_variable gCv;
bool gGo = false, gOpen = false;

int addTrack(int pc, rtcCodec codec, int pt, uint32_t ssrc, const char *mid) {
  rtcTrackInit init = {};
  init.direction = RTC_DIRECTION_SENDONLY;
  init.codec = codec;
  init.payloadType = pt;
  init.ssrc = ssrc;
  init.mid = mid;
  init.name = "bench";
  return rtcAddTrackEx(pc, &init);
}

void packetize(int tr, bool video, uint32_t ssrc, int pt) {
  rtcPacketizerInit init = {};
  init.ssrc = ssrc;
  init.cname = "bench";
  init.payloadType = uint8_t(pt);
  init.clockRate = video ? 90000 : 48000;
  init.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
  if (video)
    rtcSetH264Packetizer(tr, &init);
  else
    rtcSetOpusPacketizer(tr, &init);
  rtcChainRtcpSrReporter(tr);
  rtcChainRtcpNackResponder(tr, RTC_DEFAULT_MAX_STORED_PACKET_COUNT);
}

int source(const Scenario &sc) {
  rtcConfiguration config = {};
  int pc = rtcCreatePeerConnection(&config);
  stdiopeer::reportLocalSignals(pc);
  int video = addTrack(pc, RTC_CODEC_H264, 96, kVideoSsrc, "video");
  packetize(video, true, kVideoSsrc, 96);
  int audio = 0;
  if (sc.audio) {
    audio = addTrack(pc, RTC_CODEC_OPUS, 111, kAudioSsrc, "audio");
    packetize(audio, false, kAudioSsrc, 111);
  }
  rtcSetOpenCallback(video, [](int, void *) {
    std::lock_guard lock(gMutex);
    gOpen = true;
    gCv.notify_all();
  });
  std::thread signals([pc] {
    stdiopeer::applyRemoteSignals(pc, std::cin, [](const lineproto::Line &l) {
      if (l.tag != "G") return;
      std::lock_guard lock(gMutex);
      gGo = true;
      gCv.notify_all();
    });
    std::_Exit(0);  // the parent is gone
  });
  signals.detach();
  rtcSetLocalDescription(pc, "offer");
  {
    std::unique_lock lock(gMutex);
    if (!gCv.wait_for(lock, 20s, [] { return gOpen; })) return 1;
  }
  stdiopeer::emit("O", "-", "-");
  {
    std::unique_lock lock(gMutex);
    if (!gCv.wait_for(lock, 20s, [] { return gGo; })) return 1;
  }

  const int frames = int(sc.fps * sc.seconds);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / sc.fps));
  const auto audioPeriod = 20ms;
  const std::string opus(160, '\x78');
  std::vector<double> sendMs;
  const double cpuStart = cpuSeconds();
  const auto start = Clock::now();
  auto nextFrame = start, nextAudio = start;
  uint32_t audioTs = 0;
  for (int i = 0; i < frames;) {
    if (sc.audio && nextAudio <= nextFrame) {
      std::this_thread::sleep_until(nextAudio);
      rtcSetTrackRtpTimestamp(audio, audioTs);
      rtcSendMessage(audio, opus.data(), int(opus.size()));
      audioTs += 960;
      nextAudio += audioPeriod;
      continue;
    }
    std::this_thread::sleep_until(nextFrame);
    rtcSetTrackRtpTimestamp(video, uint32_t(90000.0 / sc.fps * i));
    const int64_t sent = nowNs();
    const std::string au = accessUnit(sc.frameBytes, sent, uint32_t(i));
    const auto before = Clock::now();
    rtcSendMessage(video, au.data(), int(au.size()));
    sendMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    nextFrame += period;
    ++i;
  }
  const double streamed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuStart;
  char stats[256];
  std::snprintf(stats, sizeof(stats), "%d %.4f %.4f %.4f %.3f", frames, percentile(sendMs, 0.5),
                percentile(sendMs, 0.99), cpu, streamed);
  stdiopeer::emit("S", "-", stats);
  // Give the last frames time to leave before the parent closes our input.
  std::this_thread::sleep_for(300ms);
  rtcDeletePeerConnection(pc);
  std::_Exit(0);
}

// ---- Receiver (this process) ------------------------------------------------------------------

struct Receiver {
  std::mutex m;
  std::condition_variable cv;
  int pc = 0;
  std::vector<int> tracks;
  bool videoOpen = false, sourceOpen = false, statsIn = false;
  std::string stats;
  std::vector<double> latencyMs;
  size_t frames = 0, audioFrames = 0, badFrames = 0;
  size_t expectedBytes = 0;
};
Receiver *gRx = nullptr;

void onFrame(int, const char *data, int size, const rtcFrameInfo *info, void *) {
  const int64_t now = nowNs();
  std::lock_guard lock(gRx->m);
  if (info->payloadType == 111) {
    ++gRx->audioFrames;
    return;
  }
  ++gRx->frames;
  if (size < 21 || size_t(size) != gRx->expectedBytes) {
    ++gRx->badFrames;
    return;
  }
  const long long sent = std::strtoll(std::string(data + 5, 16).c_str(), nullptr, 16);
  gRx->latencyMs.push_back(double(now - sent) / 1e6);
}

void runScenario(const Scenario &sc, bool syscalls) {
  Receiver rx;
  rx.expectedBytes = sc.frameBytes;
  gRx = &rx;
  rtcConfiguration config = {};
  rx.pc = rtcCreatePeerConnection(&config);

  std::vector<std::string> argv;
  const std::string straceOut = "/tmp/rtc_media_stream_bench." + std::to_string(getpid()) + ".strace";
  if (syscalls) argv = {"/usr/bin/strace", "-f", "-c", "-o", straceOut};
  char self[4096] = {0};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return;
  argv.insert(argv.end(), {self, "--source", sc.name});
  ChildPeer child(argv, {}, ChildPeer::Shutdown::CloseInput);
  static ChildPeer *gChild;
  gChild = &child;
  rtcSetLocalDescriptionCallback(rx.pc,
                                 [](int, const char *sdp, const char *type, void *) { gChild->send("D", type, sdp); });
  rtcSetLocalCandidateCallback(rx.pc, [](int, const char *c, const char *mid, void *) { gChild->send("C", mid, c); });
  rtcSetTrackCallback(rx.pc, [](int, int tr, void *) {
    char mid[16] = {0};
    rtcGetTrackMid(tr, mid, sizeof(mid));
    if (std::string(mid) == "video") {
      rtcSetH264Depacketizer(tr, RTC_NAL_SEPARATOR_LONG_START_SEQUENCE);
      rtcSetOpenCallback(tr, [](int, void *) {
        std::lock_guard lock(gRx->m);
        gRx->videoOpen = true;
        gRx->cv.notify_all();
      });
    } else {
      rtcSetOpusDepacketizer(tr);
    }
    rtcChainRtcpReceivingSession(tr);
    rtcSetFrameCallback(tr, onFrame);
    std::lock_guard lock(gRx->m);
    gRx->tracks.push_back(tr);
  });
  child.read([&rx](const lineproto::Line &l) {
    if (l.tag == "D")
      rtcSetRemoteDescription(rx.pc, l.text.c_str(), l.field.c_str());
    else if (l.tag == "C")
      rtcAddRemoteCandidate(rx.pc, l.text.c_str(), l.field.c_str());
    else if (l.tag == "O" || l.tag == "S") {
      std::lock_guard lock(rx.m);
      if (l.tag == "O")
        rx.sourceOpen = true;
      else {
        rx.stats = l.text;
        rx.statsIn = true;
      }
      rx.cv.notify_all();
    }
  });

  {
    std::unique_lock lock(rx.m);
    if (!rx.cv.wait_for(lock, 30s, [&] { return rx.videoOpen && rx.sourceOpen; })) {
      std::printf("%s: tracks did not open\n", sc.name.c_str());
      return;
    }
  }
  const double cpuStart = cpuSeconds();
  child.send("G", "-", "-");
  bool done;
  {
    std::unique_lock lock(rx.m);
    done =
        rx.cv.wait_for(lock, std::chrono::seconds(sc.seconds * (syscalls ? 20 : 3) + 20), [&] { return rx.statsIn; });
  }
  // The stats line leaves after the last frame; let the receiver take what is in flight.
  std::this_thread::sleep_for(200ms);
  const double cpu = cpuSeconds() - cpuStart;
  std::vector<int> tracks;
  {
    std::lock_guard lock(rx.m);
    tracks = rx.tracks;
  }
  rtcDeletePeerConnection(rx.pc);
  for (int tr : tracks) rtcDeleteTrack(tr);
  child.wait(20s);
  if (!done) {
    std::printf("%s: the sender never finished\n", sc.name.c_str());
    return;
  }

  int frames = 0;
  double sendMedian = 0, sendP99 = 0, sourceCpu = 0, streamed = 1;
  std::istringstream(rx.stats) >> frames >> sendMedian >> sendP99 >> sourceCpu >> streamed;
  std::lock_guard lock(rx.m);
  if (syscalls) {
    std::ifstream in(straceOut);
    std::map<std::string, long> calls;
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      // "% time  seconds  usecs/call  calls  [errors]  syscall"
      if (f.size() < 5 || f[0] == "%" || f[0].find("---") == 0 || f.back() == "total") continue;
      long n = std::atol(f[3].c_str());
      calls[f.back()] += n;
      total += n;
    }
    std::remove(straceOut.c_str());
    const long wire = calls["sendmsg"] + calls["sendmmsg"] + calls["sendto"] + calls["write"];
    std::printf(
        "%s: sender system calls per video frame (%d frames of %zu bytes): datagram sends %.2f "
        "(sendmsg %.2f, sendmmsg %.2f, sendto %.2f, write %.2f), all calls %.2f\n",
        sc.name.c_str(), frames, sc.frameBytes, double(wire) / frames, double(calls["sendmsg"]) / frames,
        double(calls["sendmmsg"]) / frames, double(calls["sendto"]) / frames, double(calls["write"]) / frames,
        double(total) / frames);
    return;
  }
  if (sc.name == kFrames.name) {
    std::printf(
        "frames: %d sent, %zu delivered, %zu incomplete; rtcSendMessage of one 100 KB frame (ms): "
        "median %.3f p99 %.3f; latency to the frame callback (ms): median %.3f p99 %.3f\n",
        frames, rx.frames, rx.badFrames, sendMedian, sendP99, percentile(rx.latencyMs, 0.5),
        percentile(rx.latencyMs, 0.99));
  } else {
    std::printf(
        "stream: 4 Mbit/s 30 fps H.264 + Opus, %.1f s, %zu/%d video frames and %zu audio packets "
        "delivered; CPU per streamed second: sender %.1f ms, receiver %.1f ms\n",
        streamed, rx.frames, frames, rx.audioFrames, sourceCpu / streamed * 1000, cpu / streamed * 1000);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && std::string(argv[1]) == "--source")
    return source(std::string(argv[2]) == kStream.name ? kStream : kFrames);
  bool syscalls = false;
  std::vector<Scenario> scenarios;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--syscalls")
      syscalls = true;
    else if (a == kFrames.name)
      scenarios.push_back(kFrames);
    else if (a == kStream.name)
      scenarios.push_back(kStream);
    else {
      std::fprintf(stderr, "usage: %s [frames|stream]... [--syscalls]\n", argv[0]);
      return 2;
    }
  }
  if (scenarios.empty()) scenarios = {kFrames, kStream};
  for (const auto &sc : scenarios) runScenario(sc, syscalls);
  return 0;
}
