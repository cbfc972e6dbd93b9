// Media between two of our peer connections on loopback (ctest runs this inside a private
// network namespace): H.264, H.265 and Opus arrive byte-identical with their timestamps across
// the 16-bit sequence wrap; keyframe and bitrate requests reach the sender; lost packets are
// recovered by NACK, those of a keyframe of 1800 packets too; a keyframe burst waits in the
// kernel while the network thread is held up; sendrecv tracks carry media both ways; a peer
// inventing SSRCs cannot grow the receiver's state; a slow application callback holds up only
// its own connection.
#include "impl/netthread.hpp"
#include "media_harness.hpp"
#include "testhooks.hpp"

#include <gtest/gtest.h>
#include "test_run.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

using namespace media;
using harness::Peer;

namespace {

// Finds an RTCP packet of type `pt` (and FMT `fmt` when >= 0) in any recorded compound.
// Called with the sink's mutex held (inside waitFor).
bool sawRtcp(Sink &sink, int pt, int fmt) {
  for (const auto &m : sink.messages) {
    rtc::binary b(reinterpret_cast<const rtc::byte *>(m.data()),
                  reinterpret_cast<const rtc::byte *>(m.data()) + m.size());
    auto split = rtc::SplitRtcp(b);
    if (!split) continue;
    for (auto [off, len] : *split) {
      const auto *h = reinterpret_cast<const rtc::RtcpHeader *>(b.data() + off);
      if (h->payloadType() == pt && (fmt < 0 || h->reportCount() == fmt)) return true;
    }
  }
  return false;
}

class MediaPair : public ::testing::Test {
 protected:
  void SetUp() override { harness::connect(a, b); }
  void TearDown() override {
    for (int tr : tracks) rtcDeleteTrack(tr);
  }
  int addTrack(int pc, const rtcTrackInit &init) {
    int tr = rtcAddTrackEx(pc, &init);
    EXPECT_GT(tr, 0);
    tracks.push_back(tr);
    return tr;
  }
  Sink &sink(const std::string &name) {
    std::lock_guard lock(sinksMutex);
    auto &p = sinks[name];
    if (!p) p = std::make_unique<Sink>();
    return *p;
  }

  Peer a, b;
  std::vector<int> tracks;
  std::mutex sinksMutex;
  std::map<std::string, std::unique_ptr<Sink>> sinks;
};

TEST_F(MediaPair, H264H265AndOpusArriveByteIdenticalWithTimestampsAndRequestsReachTheSender) {
  // Sender: three tracks on one BUNDLE transport, demultiplexed by SSRC.
  const int v264 = addTrack(a.pc, trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 0xF0000001, "video"));
  const int v265 = addTrack(a.pc, trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H265, 97, 0xF0000002, "video2"));
  const int opus = addTrack(a.pc, trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_OPUS, 111, 0xF0000003, "audio"));
  auto i264 = packetizerInit(0xF0000001, "tavik", 96, 90000, 65500);  // wraps inside the first frame
  auto i265 = packetizerInit(0xF0000002, "tavik", 97, 90000, 65530);
  auto iOpus = packetizerInit(0xF0000003, "tavik", 111, 48000, 65533);
  ASSERT_EQ(rtcSetH264Packetizer(v264, &i264), 0);
  ASSERT_EQ(rtcChainRtcpSrReporter(v264), 0);
  ASSERT_EQ(rtcChainRtcpNackResponder(v264, RTC_DEFAULT_MAX_STORED_PACKET_COUNT), 0);
  ASSERT_EQ(rtcChainPliHandler(v264,
                               [](int, void *p) {
                                 auto *s = static_cast<Sink *>(p);
                                 std::lock_guard lock(s->mutex);
                                 ++s->plis;
                                 s->cv.notify_all();
                               }),
            0);
  ASSERT_EQ(rtcSetH265Packetizer(v265, &i265), 0);
  ASSERT_EQ(rtcSetOpusPacketizer(opus, &iOpus), 0);
  sink("a/video").attach(v264, true);
  sink("a/video2").attach(v265, false);
  sink("a/audio").attach(opus, false);

  // Receiver: handlers attached inside the track callback, before the answer goes out.
  std::atomic<int> remoteTracks = 0;
  onRemoteTrack(b.pc, [&](int tr) {
    char mid[32] = {0};
    ASSERT_GT(rtcGetTrackMid(tr, mid, sizeof(mid)), 0);
    const std::string m = mid;
    if (m == "video")
      rtcSetH264Depacketizer(tr, RTC_NAL_SEPARATOR_START_SEQUENCE);
    else if (m == "video2")
      rtcSetH265Depacketizer(tr, RTC_NAL_SEPARATOR_START_SEQUENCE);
    else
      rtcSetOpusDepacketizer(tr);
    rtcChainRtcpReceivingSession(tr);
    sink("b/" + m).attach(tr, false);
    {
      std::lock_guard lock(sinksMutex);
      tracks.push_back(tr);
    }
    ++remoteTracks;
  });

  ASSERT_EQ(rtcSetLocalDescription(a.pc, "offer"), 0);
  for (auto name : {"a/video", "a/video2", "a/audio", "b/video", "b/video2", "b/audio"})
    ASSERT_TRUE(sink(name).waitFor([&] { return sink(name).open; })) << name << " never opened";
  EXPECT_EQ(remoteTracks.load(), 3);
  EXPECT_TRUE(rtcIsOpen(v264));

  // H.264 access units: SPS, PPS and slices below, at and above 1220 bytes, far above it too,
  // with both start-code lengths.
  std::vector<std::vector<std::string>> aus264 = {
      {nal(20, {0x67}, 1), nal(5, {0x68}, 2), nal(1219, {0x65}, 3), nal(1220, {0x65}, 4), nal(1221, {0x65}, 5),
       nal(100000, {0x65}, 6)},
      {nal(3000, {0x41}, 7)},
      {nal(700, {0x41}, 8), nal(25000, {0x41}, 9)},
  };
  std::vector<std::vector<std::string>> aus265 = {
      {nal(24, {0x40, 0x01}, 11), nal(40, {0x42, 0x01}, 12), nal(8, {0x44, 0x01}, 13), nal(50000, {0x26, 0x01}, 14)},
      {nal(1220, {0x02, 0x01}, 15), nal(4000, {0x02, 0x01}, 16)},
  };
  std::vector<std::string> opusFrames;
  for (unsigned i = 0; i < 8; ++i) opusFrames.push_back(nal(80 + 40 * i, {0x78}, 20 + i));

  auto &r264 = sink("b/video");
  auto &r265 = sink("b/video2");
  auto &rOpus = sink("b/audio");
  // One access unit at a time, as an encoder delivers them: a burst of several hundred kB
  // at once would only measure the loopback socket buffer.
  for (size_t i = 0; i < aus264.size(); ++i) {
    ASSERT_EQ(rtcSetTrackRtpTimestamp(v264, uint32_t(0xFFFF0000u + 3000 * i)), 0);
    auto au = annexB(aus264[i], {3, 4});
    ASSERT_EQ(rtcSendMessage(v264, au.data(), int(au.size())), 0);
    ASSERT_TRUE(r264.waitFor([&] { return r264.frames.size() >= i + 1; })) << "H.264 access unit " << i;
  }
  for (size_t i = 0; i < aus265.size(); ++i) {
    ASSERT_EQ(rtcSetTrackRtpTimestamp(v265, uint32_t(5000 + 3000 * i)), 0);
    auto au = annexB(aus265[i], {4, 3});
    ASSERT_EQ(rtcSendMessage(v265, au.data(), int(au.size())), 0);
    ASSERT_TRUE(r265.waitFor([&] { return r265.frames.size() >= i + 1; })) << "H.265 access unit " << i;
  }
  for (size_t i = 0; i < opusFrames.size(); ++i) {
    ASSERT_EQ(rtcSetTrackRtpTimestamp(opus, uint32_t(960 * i)), 0);
    ASSERT_EQ(rtcSendMessage(opus, opusFrames[i].data(), int(opusFrames[i].size())), 0);
  }

  ASSERT_TRUE(r264.waitFor([&] { return r264.frames.size() >= aus264.size(); }))
      << r264.frameCount() << " H.264 frames";
  ASSERT_TRUE(r265.waitFor([&] { return r265.frames.size() >= aus265.size(); }));
  ASSERT_TRUE(rOpus.waitFor([&] { return rOpus.frames.size() >= opusFrames.size(); })) << rOpus.frameCount();
  {
    std::lock_guard lock(r264.mutex);
    ASSERT_EQ(r264.frames.size(), aus264.size());
    for (size_t i = 0; i < aus264.size(); ++i) {
      EXPECT_TRUE(r264.frames[i].data == annexB(aus264[i], {4})) << "H.264 access unit " << i << " differs";
      EXPECT_EQ(r264.frames[i].timestamp, uint32_t(0xFFFF0000u + 3000 * i));
      EXPECT_EQ(r264.frames[i].payloadType, 96);
      EXPECT_DOUBLE_EQ(r264.frames[i].seconds, double(uint32_t(0xFFFF0000u + 3000 * i)) / 90000.0);
    }
  }
  {
    std::lock_guard lock(r265.mutex);
    ASSERT_EQ(r265.frames.size(), aus265.size());
    for (size_t i = 0; i < aus265.size(); ++i) {
      EXPECT_TRUE(r265.frames[i].data == annexB(aus265[i], {4})) << "H.265 access unit " << i << " differs";
      EXPECT_EQ(r265.frames[i].timestamp, uint32_t(5000 + 3000 * i));
      EXPECT_EQ(r265.frames[i].payloadType, 97);
    }
  }
  {
    std::lock_guard lock(rOpus.mutex);
    ASSERT_EQ(rOpus.frames.size(), opusFrames.size());
    for (size_t i = 0; i < opusFrames.size(); ++i) {
      EXPECT_TRUE(rOpus.frames[i].data == opusFrames[i]) << "Opus frame " << i << " differs";
      EXPECT_EQ(rOpus.frames[i].timestamp, uint32_t(960 * i));
      EXPECT_DOUBLE_EQ(rOpus.frames[i].seconds, double(960 * i) / 48000.0);
    }
  }

  // The receiver answered the sender report with a receiver report.
  auto &s264 = sink("a/video");
  EXPECT_TRUE(s264.waitFor([&] { return sawRtcp(s264, 201, -1); }));

  // Keyframe request: the receiving session sends FIR (every video m-line has ccm fir) and the
  // sender's PLI handler fires once.
  int b264 = r264.tr;
  ASSERT_EQ(rtcRequestKeyframe(b264), 0);
  ASSERT_TRUE(s264.waitFor([&] { return s264.plis >= 1; }));
  // Whatever else the request made is through both connections once they have drained.
  ASSERT_EQ(rtcDrainCallbacks(b.pc), 0);
  ASSERT_EQ(rtcDrainCallbacks(a.pc), 0);
  {
    std::lock_guard lock(s264.mutex);
    EXPECT_EQ(s264.plis, 1);
  }
  EXPECT_EQ(sink("a/video2").plis, 0);

  // Bitrate request: a REMB reaches the sender's track.
  ASSERT_EQ(rtcRequestBitrate(b264, 300000), 0);
  ASSERT_TRUE(s264.waitFor([&] { return sawRtcp(s264, 206, 15); }));
}

// A receive-side NACK generator for the test: asks for every sequence number it skips, at once,
// or (like a receiver that is behind) only when the marker of a frame arrives.
class TestNackRequester final : public rtc::MediaHandler {
 public:
  explicit TestNackRequester(bool atMarker) : mAtMarker(atMarker) {}

  void incoming(rtc::message_vector &messages, const rtc::message_callback &send) override {
    for (const auto &m : messages) {
      if (m->type == rtc::Message::Control || !rtc::ParseRtp(*m)) continue;
      const auto *h = reinterpret_cast<const rtc::RtpHeader *>(m->data());
      const uint16_t seq = h->seqNumber();
      if (mNext && int16_t(uint16_t(seq - *mNext)) > 0)
        for (uint16_t s = *mNext; s != seq; ++s) mMissing.push_back(s);
      if (!mNext || int16_t(uint16_t(seq - *mNext)) >= 0) mNext = uint16_t(seq + 1);
      if (!mMissing.empty() && (!mAtMarker || h->marker())) sendNack(h->ssrc(), send);
    }
  }
  std::atomic<int> nacked = 0;

 private:
  void sendNack(rtc::SSRC ssrc, const rtc::message_callback &send) {
    rtc::binary buf(rtc::RtcpNack::Size(unsigned(mMissing.size())));
    auto *nack = reinterpret_cast<rtc::RtcpNack *>(buf.data());
    unsigned count = 0;
    uint16_t pid = 0;
    for (auto s : mMissing) nack->addMissingPacket(&count, &pid, s);
    nack->preparePacket(1, count);
    nack->header.setMediaSourceSSRC(ssrc);
    buf.resize(rtc::RtcpNack::Size(count));
    send(rtc::make_message(std::move(buf), rtc::Message::Control));
    nacked += int(mMissing.size());
    mMissing.clear();
  }

  const bool mAtMarker;
  std::optional<uint16_t> mNext;
  std::vector<uint16_t> mMissing;
};

// Packets lost on the way, asked for and resent. Sequence numbers start at 65520, so the
// frames cross the 16-bit wrap.
struct LossCase {
  const char *name;
  unsigned history;                     // packets the sender's NACK responder keeps
  bool nackAtMarker;                    // the receiver asks only once a frame's last packet is in
  std::vector<std::string> (*units)();  // the access units, sent one after the other
  std::set<uint16_t> toDrop;            // sequence numbers whose first transmission is lost
};

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

const LossCase kLossCases[] = {
    // The start, middle and end of frames, one across the wrap; none of the dropped packets
    // carries a frame's marker, so each gap shows up within its own frame.
    {"FramesOfTenPackets",
     512,
     false,
     [] {
       std::vector<std::string> aus;
       for (unsigned i = 0; i < 6; ++i)
         aus.push_back(annexB({nal(20, {0x67}, 40 + i), nal(12000 + 1000 * i, {i == 0 ? 0x65 : 0x41}, 50 + i)}, {4}));
       return aus;
     },
     {65521, 65535, 0, 30, 61, 62}},
    // A 2.2 MB keyframe (SPS, then 1800 fragments) loses its first fragment and one in the
    // middle, and the receiver asks for them only after the whole unit: the resends are some
    // 1800 packets older than the newest it has seen, and must still be accepted.
    {"KeyframeOfEighteenHundredPackets",
     4096,
     true,
     [] {
       return std::vector<std::string>{annexB({nal(20, {0x67}, 7), nal(1800 * 1218, {0x65}, 8)}, {4})};
     },
     {65521, 885}},
};

class LostPackets : public MediaPair, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LostPackets, AreNackedResentUnchangedAndFramesComplete) {
  const LossCase &c = GetParam();
  const int tr = addTrack(a.pc, trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 0xF0000011, "video"));
  auto init = packetizerInit(0xF0000011, "tavik", 96, 90000, 65520);
  ASSERT_EQ(rtcSetH264Packetizer(tr, &init), 0);
  ASSERT_EQ(rtcChainRtcpNackResponder(tr, c.history), 0);
  sink("a").attach(tr, false);

  auto requester = std::make_shared<TestNackRequester>(c.nackAtMarker);
  onRemoteTrack(b.pc, [&](int rtr) {
    rtcSetH264Depacketizer(rtr, RTC_NAL_SEPARATOR_LONG_START_SEQUENCE);
    rtcChainRtcpReceivingSession(rtr);
    auto track = rtc::trackFromId(rtr);
    ASSERT_TRUE(track);
    track->chainMediaHandler(requester);
    sink("b").attach(rtr, false);
    std::lock_guard lock(sinksMutex);
    tracks.push_back(rtr);
  });

  // The filter belongs to the sending connection, which may still resend after the test body
  // ends: its record outlives the body.
  struct Drops {
    std::mutex mutex;
    std::map<uint16_t, int> seen;
    std::map<uint16_t, rtc::binary> firstCopy;
    bool identicalResends = true;
  };
  auto drops = std::make_shared<Drops>();
  ASSERT_TRUE(rtc::testhooks::SetMediaSendFilter(a.pc, [drops, toDrop = c.toDrop](const rtc::binary &packet) {
    const auto *h = reinterpret_cast<const rtc::RtpHeader *>(packet.data());
    if (h->ssrc() != 0xF0000011) return false;
    std::lock_guard lock(drops->mutex);
    const uint16_t seq = h->seqNumber();
    if (++drops->seen[seq] == 1) {
      drops->firstCopy[seq] = packet;
      return toDrop.count(seq) > 0;
    }
    drops->identicalResends = drops->identicalResends && drops->firstCopy[seq] == packet;
    return false;
  }));

  ASSERT_EQ(rtcSetLocalDescription(a.pc, "offer"), 0);
  ASSERT_TRUE(sink("a").waitFor([&] { return sink("a").open; }));
  ASSERT_TRUE(sink("b").waitFor([&] { return sink("b").open; }));

  // Waiting for each frame before the next keeps a slow machine from giving it up.
  const std::vector<std::string> aus = c.units();
  auto &r = sink("b");
  for (size_t i = 0; i < aus.size(); ++i) {
    ASSERT_EQ(rtcSetTrackRtpTimestamp(tr, uint32_t(3000 * i)), 0);
    ASSERT_EQ(rtcSendMessage(tr, aus[i].data(), int(aus[i].size())), 0);
    ASSERT_TRUE(r.waitFor([&] { return r.frames.size() >= i + 1; })) << "frame " << i << " never completed";
  }
  std::lock_guard lock(r.mutex);
  ASSERT_EQ(r.frames.size(), aus.size());
  for (size_t i = 0; i < aus.size(); ++i) {
    EXPECT_TRUE(r.frames[i].data == aus[i]) << "frame " << i << " incomplete";
    EXPECT_EQ(r.frames[i].timestamp, 3000u * i);
  }
  std::lock_guard dl(drops->mutex);
  for (auto s : c.toDrop) EXPECT_EQ(drops->seen[s], 2) << "packet " << s << " was not resent exactly once";
  EXPECT_TRUE(drops->identicalResends);
  EXPECT_GE(requester->nacked.load(), int(c.toDrop.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, LostPackets, ::testing::ValuesIn(kLossCases),
                         [](const ::testing::TestParamInfo<LossCase> &info) { return std::string(info.param.name); });

// A keyframe leaves in one burst. While the receiving network thread is held up (other
// connections' work, a busy machine) the burst waits in its socket's queue in the kernel, which
// must hold all of it: here the thread reads nothing until the whole 1.5 MB unit has been sent,
// and the frame still arrives whole, with nothing asked for again.
TEST_F(MediaPair, AKeyframeBurstWaitsInTheKernelWhileTheNetworkThreadIsHeldUp) {
  // A socket's queue is capped at net.core.rmem_max; the burst takes about 2.8 MB of queue.
  long rmemMax = 0;
  if (std::ifstream f("/proc/sys/net/core/rmem_max"); !(f >> rmemMax) || rmemMax < 2 * 1024 * 1024)
    TKRTC_SKIP_CANNOT_RUN("net.core.rmem_max (", rmemMax, ") caps every socket's queue below a keyframe burst");
  const int tr = addTrack(a.pc, trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 0xF0000021, "video"));
  auto init = packetizerInit(0xF0000021, "tavik", 96, 90000, 1);
  ASSERT_EQ(rtcSetH264Packetizer(tr, &init), 0);
  sink("a").attach(tr, false);
  onRemoteTrack(b.pc, [&](int rtr) {
    rtcSetH264Depacketizer(rtr, RTC_NAL_SEPARATOR_LONG_START_SEQUENCE);
    sink("b").attach(rtr, false);
    std::lock_guard lock(sinksMutex);
    tracks.push_back(rtr);
  });
  ASSERT_EQ(rtcSetLocalDescription(a.pc, "offer"), 0);
  ASSERT_TRUE(sink("a").waitFor([&] { return sink("a").open; }));
  ASSERT_TRUE(sink("b").waitFor([&] { return sink("b").open; }));

  struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    bool holding = false, released = false;
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  rtc::impl::NetThread::instance().post([hold] {
    std::unique_lock lock(hold->mutex);
    hold->holding = true;
    hold->cv.notify_all();
    hold->cv.wait_for(lock, 30s, [&] { return hold->released; });
  });
  {
    std::unique_lock lock(hold->mutex);
    ASSERT_TRUE(hold->cv.wait_for(lock, 20s, [&] { return hold->holding; }));
  }
  // Sending needs nothing of the network thread: the packets go straight to the socket.
  const std::string au = annexB({nal(20, {0x67}, 1), nal(1230 * 1218, {0x65}, 2)}, {4});
  const int sent = rtcSendMessage(tr, au.data(), int(au.size()));
  hold->release();
  ASSERT_EQ(sent, 0);

  auto &r = sink("b");
  ASSERT_TRUE(r.waitFor([&] { return !r.frames.empty(); })) << "the burst lost packets in the kernel";
  std::lock_guard lock(r.mutex);
  EXPECT_TRUE(r.frames[0].data == au);
}

TEST_F(MediaPair, SendRecvTracksCarryMediaBothWays) {
  const int tr = addTrack(a.pc, trackInit(RTC_DIRECTION_SENDRECV, RTC_CODEC_OPUS, 111, 0xA1, "audio"));
  auto init = packetizerInit(0xA1, "a", 111, 48000, 1);
  ASSERT_EQ(rtcSetOpusPacketizer(tr, &init), 0);
  ASSERT_EQ(rtcChainRtcpReceivingSession(tr), 0);
  // A chain can hold both directions: the depacketizer ignores outgoing frames.
  auto track = rtc::trackFromId(tr);
  ASSERT_TRUE(track);
  track->chainMediaHandler(std::make_shared<rtc::OpusRtpDepacketizer>());
  sink("a").attach(tr, false);
  std::atomic<int> remote = 0;
  onRemoteTrack(b.pc, [&](int rtr) {
    auto binit = packetizerInit(0xB1, "b", 111, 48000, 1);
    rtcSetOpusPacketizer(rtr, &binit);
    rtc::trackFromId(rtr)->chainMediaHandler(std::make_shared<rtc::OpusRtpDepacketizer>());
    sink("b").attach(rtr, false);
    {
      std::lock_guard lock(sinksMutex);
      tracks.push_back(rtr);
    }
    remote = rtr;
  });
  ASSERT_EQ(rtcSetLocalDescription(a.pc, "offer"), 0);
  ASSERT_TRUE(sink("a").waitFor([&] { return sink("a").open; }));
  ASSERT_TRUE(sink("b").waitFor([&] { return sink("b").open; }));
  ASSERT_GT(remote.load(), 0);
  for (int i = 0; i < 5; ++i) {
    auto fa = nal(100 + i, {0x78}, 60 + i), fb = nal(200 + i, {0x78}, 70 + i);
    ASSERT_EQ(rtcSendMessage(tr, fa.data(), int(fa.size())), 0);
    ASSERT_EQ(rtcSendMessage(remote, fb.data(), int(fb.size())), 0);
  }
  ASSERT_TRUE(sink("b").waitFor([&] { return sink("b").frames.size() >= 5; }));
  ASSERT_TRUE(sink("a").waitFor([&] { return sink("a").frames.size() >= 5; }));
  EXPECT_TRUE(sink("b").frames[4].data == nal(104, {0x78}, 64));
  EXPECT_TRUE(sink("a").frames[4].data == nal(204, {0x78}, 74));

  // Closing the connection closes its tracks, on the closing thread.
  ASSERT_EQ(rtcClosePeerConnection(a.pc), 0);
  EXPECT_TRUE(sink("a").closed);
  EXPECT_FALSE(rtcIsOpen(tr));
  EXPECT_EQ(rtcSendMessage(tr, "x", 1), RTC_ERR_FAILURE);
}

// A peer that sends from a new SSRC in every packet must not make the receiving connection
// keep state for each: only the announced source arrives, and for a peer whose description
// announces none, a bounded number of sources.
TEST(MediaSsrcs, InventedSsrcsAreRefusedOrBoundedAtTheReceiver) {
  struct Case {
    const char *name;
    bool stripSsrcLines;
    size_t maxSources;
  };
  for (const Case c : {Case{"announced", false, 1}, Case{"announces none", true, 16}}) {
    SCOPED_TRACE(c.name);
    Peer a, b;
    harness::connect(a, b, [&](std::string sdp) {
      if (!c.stripSsrcLines) return sdp;
      std::string out;
      size_t pos = 0;
      while (pos < sdp.size()) {
        size_t end = sdp.find("\r\n", pos);
        end = end == std::string::npos ? sdp.size() : end + 2;
        if (sdp.compare(pos, 7, "a=ssrc:") != 0 && sdp.compare(pos, 7, "a=msid:") != 0)
          out += sdp.substr(pos, end - pos);
        pos = end;
      }
      return out;
    });
    // No handler on the sending track: the test writes whole RTP packets.
    const auto init = trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 0xC0FFEE01, "video");
    const int tr = rtcAddTrackEx(a.pc, &init);
    ASSERT_GT(tr, 0);
    Sink sender, receiver;
    sender.attach(tr, false);
    onRemoteTrack(b.pc, [&](int rtr) { receiver.attach(rtr, true); });
    ASSERT_EQ(rtcSetLocalDescription(a.pc, "offer"), 0);
    ASSERT_TRUE(sender.waitFor([&] { return sender.open; }));
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.open; }));

    auto packet = [](uint32_t ssrc, uint16_t seq) {
      std::string p(112, '\x5a');
      std::fill(p.begin(), p.begin() + 12, '\0');
      auto *h = reinterpret_cast<rtc::RtpHeader *>(p.data());
      h->preparePacket();
      h->setPayloadType(96);
      h->setSeqNumber(seq);
      h->setTimestamp(3000);
      h->setSsrc(ssrc);
      return p;
    };
    auto first = packet(0xC0FFEE01, 1);
    ASSERT_EQ(rtcSendMessage(tr, first.data(), int(first.size())), 0);
    for (uint32_t s = 1; s <= 1000; ++s) {
      auto p = packet(0x20000000 + s, 1);
      ASSERT_EQ(rtcSendMessage(tr, p.data(), int(p.size())), 0);
    }
    // The last packet comes from the announced source again: once it is in, everything
    // before it has been dealt with.
    auto last = packet(0xC0FFEE01, 2);
    ASSERT_EQ(rtcSendMessage(tr, last.data(), int(last.size())), 0);
    std::set<uint32_t> sources;
    auto sawLast = [&] {
      sources.clear();
      bool done = false;
      for (const auto &m : receiver.messages) {
        if (m.size() < 12 || rtc::IsRtcp(rtc::binary(reinterpret_cast<const rtc::byte *>(m.data()),
                                                     reinterpret_cast<const rtc::byte *>(m.data()) + m.size())))
          continue;
        const auto *h = reinterpret_cast<const rtc::RtpHeader *>(m.data());
        sources.insert(h->ssrc());
        done = done || (h->ssrc() == 0xC0FFEE01 && h->seqNumber() == 2);
      }
      return done;
    };
    ASSERT_TRUE(receiver.waitFor(sawLast)) << receiver.messages.size() << " messages, " << sources.size() << " sources";
    {
      std::lock_guard lock(receiver.mutex);
      EXPECT_TRUE(sources.count(0xC0FFEE01));
      EXPECT_LE(sources.size(), c.maxSources);
    }
    rtcDeleteTrack(tr);
    rtcDeleteTrack(receiver.tr);
  }
}

// The two ends agreed on H.264 at 96 for the section: RTP the sender writes with another
// number (a codec the receiver's H.264 depacketizer would misread) never becomes a frame, while
// the agreed number does.
TEST(MediaPayloadTypes, OnlyTheAgreedNumberReachesTheDepacketizer) {
  Peer a, b;
  harness::connect(a, b);
  // No handler on the sending track: the test writes whole RTP packets.
  const auto init = trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 0xC0FFEE02, "video");
  const int tr = rtcAddTrackEx(a.pc, &init);
  ASSERT_GT(tr, 0);
  Sink sender, receiver;
  sender.attach(tr, false);
  onRemoteTrack(b.pc, [&](int rtr) {
    rtcSetH264Depacketizer(rtr, RTC_NAL_SEPARATOR_LONG_START_SEQUENCE);
    receiver.attach(rtr, false);
  });
  ASSERT_EQ(rtcSetLocalDescription(a.pc, "offer"), 0);
  ASSERT_TRUE(sender.waitFor([&] { return sender.open; }));
  ASSERT_TRUE(receiver.waitFor([&] { return receiver.open; }));

  // One single-NAL packet per frame, with the marker; sequence numbers run on across both
  // numbers, the foreign ones first so that the agreed ones follow without a gap.
  auto packet = [](uint8_t pt, uint16_t seq) {
    std::string p(12, '\0');
    auto *h = reinterpret_cast<rtc::RtpHeader *>(p.data());
    h->preparePacket();
    h->setPayloadType(pt);
    h->setMarker(true);
    h->setSeqNumber(seq);
    h->setTimestamp(3000u * seq);
    h->setSsrc(0xC0FFEE02);
    return p + nal(40, {0x65}, seq);
  };
  const std::vector<std::pair<uint8_t, uint16_t>> sent = {{100, 1}, {97, 2}, {100, 3}, {96, 4}, {96, 5}};
  for (auto [pt, seq] : sent) {
    auto p = packet(pt, seq);
    ASSERT_EQ(rtcSendMessage(tr, p.data(), int(p.size())), 0);
  }
  // The frames come in order: once the last agreed one is in, the foreign ones before it
  // have been dealt with.
  ASSERT_TRUE(receiver.waitFor([&] {
    return !receiver.frames.empty() && receiver.frames.back().timestamp == 3000u * 5;
  })) << receiver.frameCount()
      << " frames";
  {
    std::lock_guard lock(receiver.mutex);
    EXPECT_EQ(receiver.frames.size(), 2u);
    for (size_t i = 0; i < receiver.frames.size() && i < 2; ++i) {
      EXPECT_EQ(receiver.frames[i].payloadType, 96);
      EXPECT_EQ(receiver.frames[i].data, std::string("\0\0\0\1", 4) + nal(40, {0x65}, uint16_t(4 + i)));
    }
  }
  rtcDeleteTrack(tr);
  rtcDeleteTrack(receiver.tr);
}

// A gate that callbacks wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void pass() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

Gate gSlowCallback;

// Ticks of a timer on the network thread, counted as they come.
struct Ticks {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void tick() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    cv.notify_all();
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
  bool waitFor(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return count >= n; });
  }
};

// Application callbacks never run on the network thread, and each connection has its own turn
// on the workers: a frame callback that does not return on one connection holds up neither the
// frames of a second connection in the same process nor the network thread's timers, which
// carry ICE consent checks and retransmissions. The slow connection's callback stops at a gate
// inside its first frame, and the gate stays shut until the other connection's frames have all
// arrived and the timer has fired several times more; a shared callback thread, or callbacks on
// the network thread, would keep both from happening until the gate opened.
TEST(MediaCallbacks, ASlowFrameCallbackDelaysNeitherAnotherConnectionNorTheNetworkTimers) {
  struct Link {
    Peer a, b;
    int tr = 0;
    Sink sender, receiver;
  };
  Link slow, fast;
  auto open = [](Link &l, uint32_t ssrc) {
    harness::connect(l.a, l.b);
    const auto init = trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, ssrc, "video");
    l.tr = rtcAddTrackEx(l.a.pc, &init);
    ASSERT_GT(l.tr, 0);
    auto pinit = packetizerInit(ssrc, "tavik", 96, 90000, 1);
    ASSERT_EQ(rtcSetH264Packetizer(l.tr, &pinit), 0);
    l.sender.attach(l.tr, false);
    onRemoteTrack(l.b.pc, [&l](int rtr) {
      rtcSetH264Depacketizer(rtr, RTC_NAL_SEPARATOR_LONG_START_SEQUENCE);
      l.receiver.attach(rtr, false);
    });
    ASSERT_EQ(rtcSetLocalDescription(l.a.pc, "offer"), 0);
    ASSERT_TRUE(l.sender.waitFor([&] { return l.sender.open; }));
    ASSERT_TRUE(l.receiver.waitFor([&] { return l.receiver.open; }));
  };
  open(slow, 0xD0000001);
  open(fast, 0xD0000002);
  gSlowCallback.close();
  // The slow receiver records each frame, then waits at the gate.
  ASSERT_EQ(rtcSetFrameCallback(slow.receiver.tr,
                                [](int, const char *data, int size, const rtcFrameInfo *info, void *p) {
                                  auto *s = static_cast<Sink *>(p);
                                  {
                                    std::lock_guard lock(s->mutex);
                                    s->frames.push_back({std::string(data, size_t(size)), info->timestamp,
                                                         info->payloadType, info->timestampSeconds});
                                    s->cv.notify_all();
                                  }
                                  gSlowCallback.pass();
                                }),
            0);

  Ticks ticks;
  rtc::impl::NetThread::Timer timer;  // cancelled before `ticks` goes
  // Whatever happens below, the gate opens before the timer is cancelled (which needs the
  // network thread) and before the connections go.
  struct Opener {
    ~Opener() { gSlowCallback.release(); }
  } opener;
  rtc::impl::NetThread::instance().schedule(timer, 10ms, [&] {
    ticks.tick();
    return true;
  });

  constexpr size_t kSlowFrames = 15, kFastFrames = 10;
  constexpr int kTicksWhileBlocked = 5;
  for (size_t i = 0; i < kSlowFrames; ++i) {
    auto au = annexB({nal(5000, {0x65}, unsigned(i))}, {4});
    ASSERT_EQ(rtcSendMessage(slow.tr, au.data(), int(au.size())), 0);
  }
  // Its first frame is in: from here its callback does not return until the gate opens.
  ASSERT_TRUE(slow.receiver.waitFor([&] { return !slow.receiver.frames.empty(); }));
  const int ticksBefore = ticks.now();
  EXPECT_TRUE(ticks.waitFor(ticksBefore + kTicksWhileBlocked, 20s))
      << "the network thread's timer fired " << ticks.now() - ticksBefore << " times while a callback was held";
  for (size_t i = 0; i < kFastFrames; ++i) {
    auto au = annexB({nal(2000, {0x65}, unsigned(100 + i))}, {4});
    ASSERT_EQ(rtcSendMessage(fast.tr, au.data(), int(au.size())), 0);
    ASSERT_TRUE(fast.receiver.waitFor([&] { return fast.receiver.frames.size() >= i + 1; }))
        << "fast frame " << i << " did not arrive while the other connection's callback was held";
  }
  // The slow connection is still inside its first frame: nothing overtook the held callback.
  EXPECT_EQ(slow.receiver.frameCount(), 1u);

  gSlowCallback.release();
  ASSERT_TRUE(slow.receiver.waitFor([&] { return slow.receiver.frames.size() >= kSlowFrames; }, 30s));
  timer.cancel();
  rtcDeleteTrack(slow.tr);
  rtcDeleteTrack(slow.receiver.tr);
  rtcDeleteTrack(fast.tr);
  rtcDeleteTrack(fast.receiver.tr);
}

}  // namespace
