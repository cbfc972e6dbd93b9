// H.265 interoperability with GStreamer's webrtcbin (Debian's GStreamer 1.22, driven from
// /usr/bin/python3 through PyGObject): our send-only H.265 track, with its packetizer, sender
// reports, NACK responder and PLI handler, offers to webrtcbin, which depayloads and decodes
// the video with libav and reports every decoded frame and its size. The access units are real
// x265 output made by the peer's own GStreamer at test time. Runs in a network namespace made
// by run_in_netns.sh (loopback plus a veth pair kept inside it).
#include "rtc.hpp"

#include "../rtc_transport/harness.hpp"
#include "../rtc_transport/lineproto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

constexpr int kFrames = 90;    // 3 s at 30 fps, a keyframe every 10 frames
constexpr int kSkipExit = 77;  // the peer's "GStreamer is missing" exit code

// The webrtcbin peer as a child process speaking the line protocol on its stdin/stdout.
class GstPeer {
public:
  GstPeer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      return;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "/usr/bin/python3", TKRTC_GST_PEER, "receive", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = fdopen(out[0], "r");
  }
  ~GstPeer() {
    send("X", "-", "-");
    if (toChild >= 0)
      close(toChild);
    int status;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (reader.joinable())
      reader.join();
    if (fromChild)
      fclose(fromChild);
  }
  GstPeer(const GstPeer &) = delete;

  void send(const std::string &tag, const std::string &field, const std::string &text) {
    std::lock_guard lock(writeMutex);
    const std::string line = lineproto::format(tag, field, text);
    if (toChild >= 0)
      (void)!write(toChild, line.data(), line.size());
  }
  void read(std::function<void(const lineproto::Line &)> fn) {
    reader = std::thread([this, fn] {
      char *buf = nullptr;
      size_t cap = 0;
      ssize_t n;
      while ((n = getline(&buf, &cap, fromChild)) > 0) {
        std::string line(buf, size_t(n));
        if (!line.empty() && line.back() == '\n')
          line.pop_back();
        lineproto::Line l;
        if (lineproto::parse(line, l))
          fn(l);
      }
      free(buf);
    });
  }

  pid_t pid = -1;
  int toChild = -1;
  FILE *fromChild = nullptr;
  std::mutex writeMutex;
  std::thread reader;
};

// Our description once gathering has finished, so webrtcbin gets every candidate with it.
std::string completeLocalDescription(int pc) {
  for (int i = 0; i < 500; ++i) {
    int size = rtcGetLocalDescription(pc, nullptr, 0);
    if (size > 0) {
      std::string sdp(size_t(size), '\0');
      rtcGetLocalDescription(pc, sdp.data(), size);
      sdp.resize(size_t(size - 1));
      if (sdp.find("a=end-of-candidates") != std::string::npos)
        return sdp;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// H.265 NAL unit types of an Annex B access unit.
std::vector<int> nalTypes(const std::string &au) {
  std::vector<int> types;
  for (size_t p = au.find(std::string("\0\0\1", 3)); p != std::string::npos && p + 3 < au.size();
       p = au.find(std::string("\0\0\1", 3), p + 3))
    types.push_back((static_cast<unsigned char>(au[p + 3]) >> 1) & 0x3F);
  return types;
}

struct Observed {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> plis = 0;
};

TEST(MediaGstInterop, WebrtcbinDecodesOurH265) {
  if (std::system("/usr/bin/python3 " TKRTC_GST_PEER " check") != 0)
    GTEST_SKIP() << "GStreamer webrtcbin, x265enc or avdec_h265 is not installed (scripts/install-deps.sh)";
  if (const char *level = getenv("RTC_LOG_LEVEL"))
    rtcInitLogger(rtcLogLevel(atoi(level)), nullptr);

  char dirTemplate[] = "/tmp/tkrtc-gst-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const int made = std::system(
      ("/usr/bin/python3 " TKRTC_GST_PEER " generate " + dir + " " + std::to_string(kFrames)).c_str());
  std::vector<std::string> aus;
  for (int i = 0;; ++i) {
    auto au = readFile(dir + "/h265-" + std::to_string(i) + ".au");
    if (au.empty())
      break;
    aus.push_back(au);
  }
  std::system(("rm -rf " + dir).c_str());
  ASSERT_EQ(made, 0);
  ASSERT_EQ(aus.size(), size_t(kFrames));
  // The stream must really exercise the packetizer: parameter sets and IRAP pictures, and
  // access units far above one packet (FU fragmentation).
  const auto first = nalTypes(aus[0]);
  for (int t : {32, 33, 34})
    ASSERT_NE(std::count(first.begin(), first.end(), t), 0) << "no VPS/SPS/PPS type " << t << " in the first access unit";
  ASSERT_GT(aus[0].size(), 4 * 1220u);

  // Declared in this order so the signalling threads end before what they touch.
  Peer local;
  std::mutex mutex;
  int decoded = 0;
  std::string size;
  std::vector<std::string> errors;
  auto errorText = [&] {
    std::lock_guard lock(mutex);
    return ::testing::PrintToString(errors);
  };
  auto peer = std::make_unique<GstPeer>();
  std::jthread offerSender;
  ASSERT_GT(peer->pid, 0);
  peer->read([&](const lineproto::Line &l) {
    if (l.tag == "D") {
      EXPECT_EQ(rtcSetRemoteDescription(local.pc, l.text.c_str(), l.field.c_str()), 0) << l.text;
    } else if (l.tag == "C") {
      // One bundled m-line: every candidate webrtcbin trickles belongs to it.
      EXPECT_EQ(rtcAddRemoteCandidate(local.pc, l.text.c_str(), "video"), 0) << l.text;
    } else if (l.tag == "F") {
      std::lock_guard lock(local.mutex);
      decoded = std::max(decoded, std::atoi(l.text.c_str() + l.text.find(' ') + 1));
      size = l.field;
      local.cv.notify_all();
    } else if (l.tag == "E") {
      std::lock_guard lock(mutex);
      errors.push_back(l.text);
    }
  });
  local.onDescription = [&](const std::string &, const std::string &type) {
    offerSender = std::jthread([&, type] { peer->send("D", type, completeLocalDescription(local.pc)); });
  };

  rtcTrackInit v = {};
  v.direction = RTC_DIRECTION_SENDONLY;
  v.codec = RTC_CODEC_H265;
  v.payloadType = 97;
  v.ssrc = 0x2651;
  v.mid = "video";
  v.name = "tavik";
  v.msid = "tavik-stream";
  const int vt = rtcAddTrackEx(local.pc, &v);
  ASSERT_GT(vt, 0);
  rtcPacketizerInit vp = {};
  vp.ssrc = 0x2651;
  vp.cname = "tavik";
  vp.payloadType = 97;
  vp.clockRate = 90000;
  vp.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
  vp.sequenceNumber = 65500; // wraps while the first keyframe goes out
  ASSERT_EQ(rtcSetH265Packetizer(vt, &vp), 0);
  ASSERT_EQ(rtcChainRtcpSrReporter(vt), 0);
  ASSERT_EQ(rtcChainRtcpNackResponder(vt, 512), 0);
  Observed seen;
  rtcSetUserPointer(vt, &seen);
  ASSERT_EQ(rtcChainPliHandler(vt, [](int, void *p) { ++static_cast<Observed *>(p)->plis; }), 0);
  rtcSetOpenCallback(vt, [](int, void *p) {
    auto *o = static_cast<Observed *>(p);
    std::lock_guard lock(o->mutex);
    o->open = true;
    o->cv.notify_all();
  });
  ASSERT_EQ(rtcSetLocalDescription(local.pc, "offer"), 0);
  {
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.cv.wait_for(lock, 30s, [&] { return seen.open; }))
        << "video track never opened; webrtcbin said: " << errorText();
  }

  // 30 fps, one access unit per call, the RTP timestamp advancing 3000 ticks per frame.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < aus.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * i));
    ASSERT_EQ(rtcSetTrackRtpTimestamp(vt, uint32_t(0xFFFF0000u + 3000 * i)), 0);
    EXPECT_EQ(rtcSendMessage(vt, aus[i].data(), int(aus[i].size())), 0) << "access unit " << i;
  }
  // The decoder starts at the first keyframe and webrtcbin's jitter buffer holds the newest
  // frames back for its latency: every frame from the first keyframe on should come out, but
  // a loaded machine may delay the start, so ask for most of them rather than all.
  const bool enough = local.waitFor([&] { return decoded >= kFrames * 2 / 3; }, 30s);
  {
    std::lock_guard lock(local.mutex);
    EXPECT_TRUE(enough) << "webrtcbin decoded " << decoded << " of " << kFrames << " frames; errors: "
                        << errorText();
    EXPECT_EQ(size, "640x480");
    std::printf("webrtcbin decoded %d of %d H.265 frames (%s); PLIs seen: %d\n", decoded, kFrames, size.c_str(),
                seen.plis.load());
  }
  rtcDeleteTrack(vt);
}

} // namespace
