// Media interoperability with aiortc (python3-aiortc from Debian, run with /usr/bin/python3):
// aiortc decodes the H.264 video and Opus audio our tracks send, and our receive track
// delivers the H.264 that aiortc's own encoder sends as complete access units. Runs in a
// network namespace made by run_in_netns.sh (loopback plus a veth pair kept inside it).
#include "rtc.hpp"

#include "../rtc_media/media_harness.hpp"
#include "../rtc_transport/child_peer.hpp"
#include "../rtc_transport/harness.hpp"
#include "../rtc_transport/lineproto.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <set>
#include <sstream>

using namespace harness;

namespace {

// The aiortc peer as a child process speaking the line protocol on its stdin/stdout.
class Aiortc : public ChildPeer {
 public:
  explicit Aiortc(const std::vector<std::string> &args)
      : ChildPeer(withArgs({"/usr/bin/python3", TKRTC_MEDIA_PEER}, args), {{"TKRTC_HOST_ADDRESS", "10.77.0.1"}}) {}

 private:
  static std::vector<std::string> withArgs(std::vector<std::string> argv, const std::vector<std::string> &args) {
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// NAL unit types of an Annex B access unit, or an empty list when it is malformed.
std::vector<int> nalTypes(const std::string &au) {
  std::vector<int> types;
  size_t p = 0;
  while (true) {
    auto code = au.find(std::string("\0\0\1", 3), p);
    if (code == std::string::npos) break;
    p = code + 3;
    if (p >= au.size()) return {};
    const unsigned char h = static_cast<unsigned char>(au[p]);
    if (h & 0x80) return {};  // forbidden bit
    types.push_back(h & 0x1F);
  }
  return types;
}

struct Session {
  Peer local;
  std::unique_ptr<Aiortc> peer;
  std::map<std::string, int> decoded;  // "video"/"audio" -> frames aiortc decoded
  // "video"/"audio" -> the RTP timestamp of every frame aiortc decoded (it keeps them as the
  // frames' presentation times), which names each frame sent
  std::map<std::string, std::set<uint32_t>> decodedTimestamps;
  std::string videoSize;
  DescriptionSenders describers;

  // The threads that use our members stop before the members go. Deleting the connection
  // first means no description callback starts another describer; then the describers (they
  // use `peer`), then the peer's reader (it fills `decoded` and uses the connection's id).
  ~Session() {
    if (local.pc > 0) rtcDeletePeerConnection(local.pc);
    describers.join();
    peer.reset();
    local.pc = 0;  // deleted above
  }

  void start(const std::vector<std::string> &args) {
    if (const char *level = getenv("RTC_LOG_LEVEL")) rtcInitLogger(rtcLogLevel(atoi(level)), nullptr);
    // Set before aiortc runs: as offerer it sends its offer at once, and the reader thread's
    // rtcSetRemoteDescription then answers through this.
    local.onDescription = [this](const std::string &, const std::string &type) {
      describers.start([this, type] { peer->send("D", type, completeLocalDescription(local.pc)); });
    };
    peer = std::make_unique<Aiortc>(args);
    ASSERT_GT(peer->pid(), 0);
    peer->read([this](const lineproto::Line &l) {
      if (l.tag == "D") {
        EXPECT_EQ(rtcSetRemoteDescription(local.pc, l.text.c_str(), l.field.c_str()), 0) << l.text;
      } else if (l.tag == "F") {
        std::lock_guard lock(local.mutex);
        // "<kind> <count> <timestamp>"
        std::istringstream fields(l.text);
        std::string kind;
        int count = 0;
        long long timestamp = -1;
        fields >> kind >> count >> timestamp;
        decoded[kind] = std::max(decoded[kind], count);
        if (timestamp >= 0) decodedTimestamps[kind].insert(uint32_t(timestamp));
        if (kind == "video") videoSize = l.field;
        local.cv.notify_all();
      }
    });
  }
};

struct TrackOpen {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> frames;
};

TEST(MediaInterop, AiortcDecodesOurH264AndOpus) {
  // Real encoded media, made by the peer's own tools (libx264 through PyAV, libopus).
  char dirTemplate[] = "/tmp/tkrtc-media-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  ASSERT_EQ(std::system(("/usr/bin/python3 " TKRTC_MEDIA_PEER " generate " + dir + " 2>/dev/null").c_str()), 0);
  std::vector<std::string> aus, opus;
  for (int i = 0;; ++i) {
    auto au = readFile(dir + "/h264-" + std::to_string(i) + ".au");
    if (au.empty()) break;
    aus.push_back(au);
  }
  for (int i = 0;; ++i) {
    auto pkt = readFile(dir + "/opus-" + std::to_string(i) + ".pkt");
    if (pkt.empty()) break;
    opus.push_back(pkt);
  }
  std::system(("rm -rf " + dir).c_str());
  ASSERT_GE(aus.size(), 20u);
  ASSERT_GE(opus.size(), 40u);

  Session s;
  s.start({"receive"});
  rtcTrackInit v = media::trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 0x1001, "video");
  rtcTrackInit a = v;
  a.codec = RTC_CODEC_OPUS;
  a.payloadType = 111;
  a.ssrc = 0x1002;
  a.mid = "audio";
  a.profile = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
  const int vt = rtcAddTrackEx(s.local.pc, &v);
  const int at = rtcAddTrackEx(s.local.pc, &a);
  ASSERT_GT(vt, 0);
  ASSERT_GT(at, 0);
  rtcPacketizerInit vp = {};
  vp.ssrc = 0x1001;
  vp.cname = "tavik";
  vp.payloadType = 96;
  vp.clockRate = 90000;
  vp.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
  vp.sequenceNumber = 65000;
  rtcPacketizerInit ap = vp;
  ap.ssrc = 0x1002;
  ap.payloadType = 111;
  ap.clockRate = 48000;
  ASSERT_EQ(rtcSetH264Packetizer(vt, &vp), 0);
  ASSERT_EQ(rtcChainRtcpSrReporter(vt), 0);
  ASSERT_EQ(rtcChainRtcpNackResponder(vt, 512), 0);
  ASSERT_EQ(rtcSetOpusPacketizer(at, &ap), 0);
  ASSERT_EQ(rtcChainRtcpSrReporter(at), 0);
  // Each track reports open on its own (one task each on the connection's queue), so sending
  // on one must wait for its own open callback: the other's says nothing about it.
  TrackOpen vo, ao;
  // The tracks go before vo and ao on every way out (an ASSERT returns early).
  struct DeleteTracks {
    int v, a;
    ~DeleteTracks() {
      rtcDeleteTrack(v);
      rtcDeleteTrack(a);
    }
  } deleteTracks{vt, at};
  for (auto [track, open] : {std::pair{vt, &vo}, std::pair{at, &ao}}) {
    rtcSetUserPointer(track, open);
    rtcSetOpenCallback(track, [](int, void *p) {
      auto *o = static_cast<TrackOpen *>(p);
      std::lock_guard lock(o->mutex);
      o->open = true;
      o->cv.notify_all();
    });
  }
  ASSERT_EQ(rtcSetLocalDescription(s.local.pc, "offer"), 0);
  for (auto [open, kind] : {std::pair{&vo, "video"}, std::pair{&ao, "audio"}}) {
    std::unique_lock lock(open->mutex);
    ASSERT_TRUE(open->cv.wait_for(lock, 30s, [open = open] { return open->open; })) << kind << " track never opened";
  }

  // The frames sent, by RTP timestamp: every one of them must come out of aiortc's decoders.
  std::set<uint32_t> videoSent, audioSent;
  for (size_t i = 0; i < aus.size(); ++i) videoSent.insert(uint32_t(3000 * i));
  for (size_t i = 0; i < opus.size(); ++i) audioSent.insert(uint32_t(960 * i));
  const auto notDecoded = [&](const std::string &kind, const std::set<uint32_t> &sent) {
    std::vector<uint32_t> missing;
    for (uint32_t ts : sent)
      if (!s.decodedTimestamps[kind].count(ts)) missing.push_back(ts);
    return missing;
  };
  const auto allDecoded = [&] {
    std::lock_guard lock(s.local.mutex);
    return notDecoded("video", videoSent).empty() && notDecoded("audio", audioSent).empty();
  };

  // 30 fps video and 20 ms audio, interleaved as a live source would send them. A jitter buffer
  // hands a frame on only once packets of later frames have come (aiortc's holds the newest
  // video frame and four audio frames), so once the frames under test are out, the last of each
  // goes again under later timestamps until every frame under test has been decoded.
  const auto start = std::chrono::steady_clock::now();
  const auto giveUp = start + 30s;
  size_t vi = 0, ai = 0;
  for (int tick = 0;
       (vi < aus.size() || ai < opus.size() || !allDecoded()) && std::chrono::steady_clock::now() < giveUp; ++tick) {
    const auto now = std::chrono::milliseconds(10 * tick);
    if (now >= std::chrono::milliseconds(33 * vi)) {
      const std::string &au = aus[std::min(vi, aus.size() - 1)];
      rtcSetTrackRtpTimestamp(vt, uint32_t(3000 * vi));
      EXPECT_EQ(rtcSendMessage(vt, au.data(), int(au.size())), 0);
      ++vi;
    }
    if (now >= std::chrono::milliseconds(20 * ai)) {
      const std::string &packet = opus[std::min(ai, opus.size() - 1)];
      rtcSetTrackRtpTimestamp(at, uint32_t(960 * ai));
      EXPECT_EQ(rtcSendMessage(at, packet.data(), int(packet.size())), 0);
      ++ai;
    }
    std::this_thread::sleep_until(start + now + 10ms);
  }
  std::lock_guard lock(s.local.mutex);
  EXPECT_EQ(notDecoded("video", videoSent), std::vector<uint32_t>{})
      << "video frames (by RTP timestamp) aiortc did not decode; it decoded " << s.decoded["video"] << " after " << vi
      << " sent (" << aus.size() << " under test)";
  EXPECT_EQ(notDecoded("audio", audioSent), std::vector<uint32_t>{})
      << "audio frames (by RTP timestamp) aiortc did not decode; it decoded " << s.decoded["audio"] << " after " << ai
      << " sent (" << opus.size() << " under test)";
  EXPECT_EQ(s.videoSize, "640x480");
}

TEST(MediaInterop, OurTrackDeliversAiortcH264AsCompleteAccessUnits) {
  Session s;
  static TrackOpen received;
  static std::atomic<int> remote = 0;
  // The connection's user pointer belongs to the harness; the track callback uses statics.
  rtcSetTrackCallback(s.local.pc, [](int, int tr, void *) {
    // Answer with H.264 packetization-mode 1 only, so aiortc cannot pick another codec.
    auto track = rtc::trackFromId(tr);
    auto desc = track->description();
    bool kept = false;
    for (int pt : desc.payloadTypes()) {
      const auto *map = desc.rtpMap(pt);
      bool h264 = map && map->format == "H264";
      bool mode1 = false;
      if (map)
        for (const auto &f : map->fmtps) mode1 = mode1 || f.find("packetization-mode=1") != std::string::npos;
      if (!h264 || !mode1 || kept)
        desc.removeRtpMap(pt);
      else
        kept = true;
    }
    track->setDescription(desc);
    rtcSetH264Depacketizer(tr, RTC_NAL_SEPARATOR_LONG_START_SEQUENCE);
    rtcChainRtcpReceivingSession(tr);
    rtcSetUserPointer(tr, &received);
    rtcSetFrameCallback(tr, [](int, const char *data, int size, const rtcFrameInfo *, void *p) {
      auto *o = static_cast<TrackOpen *>(p);
      std::lock_guard lock(o->mutex);
      o->frames.emplace_back(data, size_t(size));
      o->cv.notify_all();
    });
    remote = tr;
  });
  s.start({"send-h264"});
  {
    std::unique_lock lock(received.mutex);
    ASSERT_TRUE(received.cv.wait_for(lock, 30s, [&] { return received.frames.size() >= 30; }))
        << received.frames.size() << " access units received";
    bool sawKeyframe = false;
    for (size_t i = 0; i < received.frames.size(); ++i) {
      auto types = nalTypes(received.frames[i]);
      ASSERT_FALSE(types.empty()) << "access unit " << i << " is malformed";
      for (int t : types) EXPECT_TRUE(t >= 1 && t <= 23) << "access unit " << i << " carries NAL type " << t;
      const bool sps = std::count(types.begin(), types.end(), 7) > 0;
      const bool pps = std::count(types.begin(), types.end(), 8) > 0;
      const bool idr = std::count(types.begin(), types.end(), 5) > 0;
      if (idr) {
        EXPECT_TRUE(sps && pps) << "keyframe " << i << " without its parameter sets";
        sawKeyframe = true;
      }
    }
    EXPECT_TRUE(sawKeyframe);
  }
  if (remote > 0) rtcDeleteTrack(remote);
}

}  // namespace
