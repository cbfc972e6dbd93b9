// H.265 interoperability with GStreamer's webrtcbin (Debian's GStreamer 1.22, driven from
// /usr/bin/python3 through PyGObject): our send-only H.265 track, with its packetizer, sender
// reports, NACK responder and PLI handler, offers to webrtcbin, which depayloads and decodes
// the video with libav and reports every decoded frame and its size; once the last access unit
// is through its depayloader, its decoder is drained and every frame must have come out. Its
// keyframe request must reach our PLI handler, and its NACKs for packets dropped on the path
// must bring them back.
// The access units are real x265 output made by the peer's own GStreamer at test time. Runs in
// a network namespace made by run_in_netns.sh (loopback plus a veth pair kept inside it).
#include "rtc.hpp"

#include "../rtc_media/media_harness.hpp"
#include "../rtc_transport/child_peer.hpp"
#include "../rtc_transport/harness.hpp"
#include "../rtc_transport/lineproto.hpp"

#include <gtest/gtest.h>
#include "test_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <fstream>

using namespace harness;

namespace {

constexpr int kFrames = 90;    // 3 s at 30 fps, a keyframe every 10 frames
constexpr int kSkipExit = 77;  // the peer's "GStreamer is missing" exit code

// The webrtcbin peer as a child process speaking the line protocol on its stdin/stdout.
class GstPeer : public ChildPeer {
 public:
  explicit GstPeer(bool nack) : ChildPeer({"/usr/bin/python3", TKRTC_GST_PEER, "receive", nack ? "nack" : "plain"}) {}
};

// H.265 NAL unit types of an Annex B access unit.
std::vector<int> nalTypes(const std::string &au) {
  std::vector<int> types;
  for (size_t p = au.find(std::string("\0\0\1", 3)); p != std::string::npos && p + 3 < au.size();
       p = au.find(std::string("\0\0\1", 3), p + 3))
    types.push_back((static_cast<unsigned char>(au[p + 3]) >> 1) & 0x3F);
  return types;
}

// Everything one session saw; guarded by `mutex`.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int decoded = 0;
  bool drained = false;
  int depayloaded = -1;  // access units out of webrtcbin's depayloader when it drained
  std::string size;
  std::string stats;
  std::vector<std::string> errors;
  std::atomic<int> plis = 0;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
  // One figure from the receiver's report ("key=value ..."), or -1.
  long stat(const std::string &key) {
    std::lock_guard lock(mutex);
    const auto at = (" " + stats).find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atol(stats.c_str() + at + key.size() + 1);
  }
  std::string errorText() {
    std::lock_guard lock(mutex);
    return ::testing::PrintToString(errors);
  }
};

class MediaGstInterop : public ::testing::Test {
 protected:
  // Real x265 output, made once by the peer's own GStreamer.
  static void SetUpTestSuite() {
    // Only a peer that says GStreamer is missing skips the tests; any other failure fails them.
    checkStatus = std::system("/usr/bin/python3 " TKRTC_GST_PEER " check");
    if (checkStatus != 0) return;
    char dirTemplate[] = "/tmp/tkrtc-gst-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return;
    const std::string dir = dirTemplate;
    const int made =
        std::system(("/usr/bin/python3 " TKRTC_GST_PEER " generate " + dir + " " + std::to_string(kFrames)).c_str());
    for (int i = 0; made == 0; ++i) {
      auto au = readFile(dir + "/h265-" + std::to_string(i) + ".au");
      if (au.empty()) break;
      aus.push_back(au);
    }
    std::system(("rm -rf " + dir).c_str());
  }

  void SetUp() override {
    if (WIFEXITED(checkStatus) && WEXITSTATUS(checkStatus) == kSkipExit)
      TKRTC_SKIP_CANNOT_RUN("GStreamer webrtcbin, x265enc or avdec_h265 is not installed (scripts/install-deps.sh)");
    ASSERT_EQ(checkStatus, 0) << "the webrtcbin peer's check failed";
    if (const char *level = getenv("RTC_LOG_LEVEL")) rtcInitLogger(rtcLogLevel(atoi(level)), nullptr);
    ASSERT_EQ(aus.size(), size_t(kFrames)) << "x265enc made too few access units";
    // The stream must really exercise the packetizer: parameter sets and IRAP pictures, and
    // access units far above one packet (FU fragmentation).
    const auto first = nalTypes(aus[0]);
    for (int t : {32, 33, 34})
      ASSERT_NE(std::count(first.begin(), first.end(), t), 0) << "no VPS/SPS/PPS (type " << t << ") in front";
    ASSERT_GT(aus[0].size(), 4 * 1220u);
  }

  // Offers our H.265 track to webrtcbin, waits until it opens, runs `onOpen` and sends every
  // access unit at 30 fps. Then, with `drain`, it has webrtcbin drain its decoder once every
  // access unit is through its depayloader and waits for that; without, it waits until
  // webrtcbin has decoded `want` frames (or gives up).
  void run(
      Outcome &out, bool nack, bool drain, int want, const std::function<void()> &onOpen = [] {}) {
    // Declared in this order so the signalling threads end before what they touch.
    Peer local;
    auto peer = std::make_unique<GstPeer>(nack);
    std::jthread offerSender;
    ASSERT_GT(peer->pid(), 0);
    peer->read([&](const lineproto::Line &l) {
      if (l.tag == "D") {
        EXPECT_EQ(rtcSetRemoteDescription(local.pc, l.text.c_str(), l.field.c_str()), 0) << l.text;
      } else if (l.tag == "C") {
        // One bundled m-line: every candidate webrtcbin trickles belongs to it.
        EXPECT_EQ(rtcAddRemoteCandidate(local.pc, l.text.c_str(), "video"), 0) << l.text;
      } else {
        std::lock_guard lock(out.mutex);
        if (l.tag == "F") {
          out.decoded = std::max(out.decoded, std::atoi(l.text.c_str() + l.text.find(' ') + 1));
          out.size = l.field;
        } else if (l.tag == "S") {
          out.stats = l.text;
        } else if (l.tag == "E") {
          out.errors.push_back(l.text);
        } else if (l.tag == "Z") {
          out.drained = true;
          out.depayloaded = std::atoi(l.text.c_str());
        }
        out.cv.notify_all();
      }
    });
    local.onDescription = [&](const std::string &, const std::string &type) {
      offerSender = std::jthread([&, type] { peer->send("D", type, completeLocalDescription(local.pc)); });
    };

    const rtcTrackInit v = media::trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H265, 97, 0x2651, "video");
    const int vt = rtcAddTrackEx(local.pc, &v);
    ASSERT_GT(vt, 0);
    rtcPacketizerInit vp = {};
    vp.ssrc = 0x2651;
    vp.cname = "tavik";
    vp.payloadType = 97;
    vp.clockRate = 90000;
    vp.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
    vp.sequenceNumber = 65500;  // wraps while the first keyframe goes out
    ASSERT_EQ(rtcSetH265Packetizer(vt, &vp), 0);
    ASSERT_EQ(rtcChainRtcpSrReporter(vt), 0);
    ASSERT_EQ(rtcChainRtcpNackResponder(vt, 512), 0);
    rtcSetUserPointer(vt, &out);
    ASSERT_EQ(rtcChainPliHandler(vt, [](int, void *p) { ++static_cast<Outcome *>(p)->plis; }), 0);
    rtcSetOpenCallback(vt, [](int, void *p) {
      auto *o = static_cast<Outcome *>(p);
      std::lock_guard lock(o->mutex);
      o->open = true;
      o->cv.notify_all();
    });
    ASSERT_EQ(rtcSetLocalDescription(local.pc, "offer"), 0);
    ASSERT_TRUE(out.waitFor([&] { return out.open; }, 30s))
        << "video track never opened; webrtcbin said: " << out.errorText();
    onOpen();

    // 30 fps, one access unit per call, the RTP timestamp advancing 3000 ticks per frame
    // (and wrapping on the way).
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < aus.size(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * i));
      ASSERT_EQ(rtcSetTrackRtpTimestamp(vt, uint32_t(0xFFFF0000u + 3000 * i)), 0);
      EXPECT_EQ(rtcSendMessage(vt, aus[i].data(), int(aus[i].size())), 0) << "access unit " << i;
      if (i == aus.size() / 2) peer->send("K", "-", "-");
    }
    // Ask for the receiver's figures while the stream is still fresh (webrtcbin forgets a
    // source that has been silent for a few seconds).
    peer->send("Q", "-", "-");
    out.waitFor([&] { return !out.stats.empty(); }, 10s);
    // webrtcbin sends its PLI with the next RTCP report it may send early, which a loaded
    // machine can push past the end of the stream: ask again while none has arrived.
    for (int tries = 0; tries < 5 && out.plis.load() == 0; ++tries) {
      peer->send("K", "-", "-");
      for (int i = 0; i < 20 && out.plis.load() == 0; ++i) std::this_thread::sleep_for(100ms);
    }
    if (drain) {
      peer->send("Z", "-", std::to_string(aus.size()));
      out.waitFor([&] { return out.drained; }, 30s);
    } else {
      out.waitFor([&] { return out.decoded >= want; }, 20s);
    }
    rtcDeleteTrack(vt);
  }

  static inline int checkStatus = -1;
  static inline std::vector<std::string> aus;
};

TEST_F(MediaGstInterop, WebrtcbinDecodesOurH265) {
  Outcome out;
  // Nothing is lost on this path: every access unit must reach webrtcbin's depayloader, the
  // first one included, and once its decoder has been drained behind the last one, every frame
  // must have been decoded.
  run(out, false, true, kFrames);
  std::lock_guard lock(out.mutex);
  std::printf(
      "webrtcbin decoded %d of %d H.265 frames (%s), %d access units through its depayloader; PLIs seen: %d; "
      "receiver figures: %s\n",
      out.decoded, kFrames, out.size.c_str(), out.depayloaded, out.plis.load(), out.stats.c_str());
  ASSERT_TRUE(out.drained) << "fewer than " << kFrames << " access units came through webrtcbin's depayloader ("
                           << out.decoded << " frames decoded); errors: " << ::testing::PrintToString(out.errors);
  EXPECT_EQ(out.depayloaded, kFrames);
  EXPECT_EQ(out.decoded, kFrames) << "errors: " << ::testing::PrintToString(out.errors);
  EXPECT_EQ(out.size, "640x480");
  // webrtcbin's keyframe request, sent midway, reached our PLI handler.
  EXPECT_GE(out.plis.load(), 1);
}

// Datagrams the loss rule has dropped so far, or -1.
long droppedByLossRule() {
  FILE *f = popen("nft list table inet tkrtc_gst_loss 2>/dev/null", "r");
  if (!f) return -1;
  char line[512];
  long dropped = -1;
  while (fgets(line, sizeof line, f))
    if (const char *c = strstr(line, "counter packets ")) dropped = std::atol(c + 16);
  pclose(f);
  return dropped;
}

TEST_F(MediaGstInterop, WebrtcbinRecoversLostPacketsThroughOurNackResponder) {
  Outcome out;
  // Once the connection is up, 3 in 100 media packets (every UDP datagram above 600 bytes:
  // RTCP and ICE checks stay small) vanish on their way into webrtcbin, which asks for them
  // again with generic NACKs.
  run(out, true, false, kFrames - 1, [] {
    const char *rules =
        "nft -f - <<'EOF'\n"
        "table inet tkrtc_gst_loss {\n"
        "  chain input {\n"
        "    type filter hook input priority 0;\n"
        "    udp length > 600 numgen random mod 100 < 3 counter drop\n"
        "  }\n"
        "}\n"
        "EOF\n";
    ASSERT_EQ(std::system(rules), 0) << "cannot install the packet-loss rule";
  });
  const long dropped = droppedByLossRule();
  const long lost = out.stat("num-lost");
  const long nacks = out.stat("nack-count");
  std::lock_guard lock(out.mutex);
  std::printf(
      "webrtcbin decoded %d of %d H.265 frames (%s); %ld packets dropped on the path, %ld never "
      "recovered; receiver figures: %s\n",
      out.decoded, kFrames, out.size.c_str(), dropped, lost, out.stats.c_str());
  ASSERT_GT(dropped, 0) << "the loss rule dropped nothing";
  ASSERT_GE(lost, 0) << "no receiver figures";
  EXPECT_GT(nacks, 0) << "webrtcbin sent no NACK";
  // Every packet the jitter buffer did not give up on was recovered through a resend of ours.
  // webrtcbin lets some NACKs expire before it sends them (its RTCP timing), so not all of
  // them come back; at least some must.
  EXPECT_LT(lost, dropped) << "no dropped packet came back";
  EXPECT_GE(out.decoded, kFrames * 2 / 3) << "errors: " << ::testing::PrintToString(out.errors);
  EXPECT_EQ(out.size, "640x480");
}

}  // namespace
