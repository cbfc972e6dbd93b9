// Flat track and handler functions without a connection: argument checks and result codes,
// the string-out rule, SDP lines of a local track, deletion and the closed callback.
#include "media_harness.hpp"
#include "rtc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stores an integer a C caller could put in an enum field, out of range included.
template <typename E>
void setRaw(E &field, int value) {
  // The bytes are copied because casting an int outside the enum's range is undefined in C++. The
  // size check keeps the copy from running past the field.
  static_assert(sizeof(E) == sizeof(int));
  std::memcpy(&field, &value, sizeof(int));
}

// `pattern` may hold one '*' standing for any run of characters.
bool matches(const std::string &line, const std::string &pattern) {
  auto star = pattern.find('*');
  if (star == std::string::npos) return line == pattern;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  // The length test comes first so that head and tail cannot share characters: "a*a" needs at
  // least two, so "a" alone fails. It also keeps the subtraction for the tail's position from
  // wrapping below zero.
  return line.size() >= head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Every test gets a fresh connection that never meets a peer, so its tracks never open.
class TrackApi : public ::testing::Test {
 protected:
  void SetUp() override {
    rtcConfiguration config = {};
    pc = rtcCreatePeerConnection(&config);
    ASSERT_GT(pc, 0);
  }
  void TearDown() override {
    // Tracks go before the connection they belong to.
    for (int tr : tracks) rtcDeleteTrack(tr);
    rtcDeletePeerConnection(pc);
  }
  int add(rtcTrackInit init) {
    int tr = rtcAddTrackEx(pc, &init);
    // Only positive results are ids. A refused init returns a negative code, which must not reach
    // TearDown's list.
    if (tr > 0) tracks.push_back(tr);
    return tr;
  }
  static rtcTrackInit video() {
    // The SSRC is above 2^31, so the SDP lines expected below also show that it is printed
    // unsigned.
    return media::trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 4026531841u, "video");
  }
  // The lines of our offer's section with the given mid.
  std::vector<std::string> section(const std::string &mid) {
    // Needs a local description to be set already. The first call passes no buffer and only asks
    // for the size, the second must fill exactly that much.
    int size = rtcGetLocalDescription(pc, nullptr, 0);
    EXPECT_GT(size, 0);
    std::string sdp(size_t(size), '\0');
    EXPECT_EQ(rtcGetLocalDescription(pc, sdp.data(), size), size);
    // c_str() stops at the first zero byte, so a terminator counted in the size stays out of the
    // parsed lines.
    std::istringstream in(sdp.c_str());
    std::vector<std::string> lines, current;
    std::string line;
    bool ours = false;
    while (std::getline(in, line)) {
      // SDP lines end in CRLF and getline removes only the LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A section's mid comes after its m= line, so lines are collected before it is known whether
      // they are wanted. The next m= line either returns them or throws them away, as it does with
      // the session lines ahead of the first section.
      if (line.rfind("m=", 0) == 0) {
        if (ours) return current;
        current.clear();
        ours = false;
      }
      current.push_back(line);
      if (line == "a=mid:" + mid) ours = true;
    }
    // The last section has no m= line after it and is returned here. An unknown mid gives an empty
    // list.
    return ours ? current : std::vector<std::string>{};
  }
  int pc = 0;
  std::vector<int> tracks;
};

TEST_F(TrackApi, BadArgumentsGiveTheDocumentedCodes) {
  EXPECT_EQ(rtcAddTrackEx(pc, nullptr), RTC_ERR_INVALID);
  auto init = video();
  EXPECT_EQ(rtcAddTrackEx(987654, &init), RTC_ERR_INVALID);
  setRaw(init.codec, 77);
  EXPECT_EQ(rtcAddTrackEx(pc, &init), RTC_ERR_INVALID);
  // Starting again from a valid init leaves one bad field per case, so the code can only come from
  // that field.
  init = video();
  setRaw(init.direction, 9);
  EXPECT_EQ(rtcAddTrackEx(pc, &init), RTC_ERR_INVALID);
  init = video();
  // An RTP payload type has seven bits, so 127 is the largest.
  init.payloadType = 200;
  EXPECT_EQ(rtcAddTrackEx(pc, &init), RTC_ERR_INVALID);

  const int tr = add(video());
  ASSERT_GT(tr, 0);
  EXPECT_EQ(add(video()), RTC_ERR_INVALID);  // same mid twice
  EXPECT_FALSE(rtcIsOpen(tr));
  EXPECT_EQ(rtcSendMessage(tr, "x", 1), RTC_ERR_FAILURE);  // not open yet

  // The refusals up to the first success must leave the track without a packetizer: the reporter
  // and timestamp calls depend on that to fail here, and the same two calls succeed once one is
  // set.
  rtcPacketizerInit p = {};
  p.ssrc = 4026531841u;
  p.payloadType = 96;
  p.clockRate = 90000;
  EXPECT_EQ(rtcSetH264Packetizer(tr, &p), RTC_ERR_INVALID);  // no cname
  p.cname = "tavik";
  p.clockRate = 0;
  EXPECT_EQ(rtcSetH264Packetizer(tr, &p), RTC_ERR_INVALID);
  p.clockRate = 90000;
  setRaw(p.nalSeparator, 7);
  EXPECT_EQ(rtcSetH264Packetizer(tr, &p), RTC_ERR_INVALID);
  EXPECT_EQ(rtcSetH264Packetizer(tr, nullptr), RTC_ERR_INVALID);
  EXPECT_EQ(rtcChainRtcpSrReporter(tr), RTC_ERR_INVALID);      // needs a packetizer
  EXPECT_EQ(rtcSetTrackRtpTimestamp(tr, 1), RTC_ERR_INVALID);  // likewise
  p.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
  EXPECT_EQ(rtcSetH264Packetizer(tr, &p), RTC_ERR_SUCCESS);
  EXPECT_EQ(rtcChainRtcpSrReporter(tr), RTC_ERR_SUCCESS);
  EXPECT_EQ(rtcSetTrackRtpTimestamp(tr, 1), RTC_ERR_SUCCESS);
  EXPECT_EQ(rtcChainRtcpNackResponder(tr, 0), RTC_ERR_INVALID);
  EXPECT_EQ(rtcChainPliHandler(tr, nullptr), RTC_ERR_INVALID);
  EXPECT_EQ(rtcSetH264Depacketizer(tr, RTC_NAL_SEPARATOR_LENGTH), RTC_ERR_INVALID);
  EXPECT_EQ(rtcSetH265Depacketizer(tr, RTC_NAL_SEPARATOR_LENGTH), RTC_ERR_INVALID);
  // No receiving session: nothing sent, still success.
  EXPECT_EQ(rtcRequestKeyframe(tr), RTC_ERR_SUCCESS);
  EXPECT_EQ(rtcRequestBitrate(tr, 1000), RTC_ERR_SUCCESS);

  // Unknown ids, and ids of the wrong kind.
  for (int id : {0, -5, 987654, pc}) {
    EXPECT_EQ(rtcDeleteTrack(id), RTC_ERR_INVALID) << id;
    EXPECT_EQ(rtcGetTrackMid(id, nullptr, 0), RTC_ERR_INVALID) << id;
    EXPECT_EQ(rtcSetFrameCallback(id, nullptr), RTC_ERR_INVALID) << id;
    EXPECT_EQ(rtcRequestKeyframe(id), RTC_ERR_INVALID) << id;
    EXPECT_EQ(rtcSetOpusDepacketizer(id), RTC_ERR_INVALID) << id;
    EXPECT_EQ(rtcChainRtcpReceivingSession(id), RTC_ERR_INVALID) << id;
  }
}

TEST_F(TrackApi, MidFollowsTheStringRule) {
  auto init = video();
  init.mid = nullptr;  // video default
  const int v = add(init);
  // The mid stays null here too, and the codec decides the default name.
  rtcTrackInit audio = {};
  audio.codec = RTC_CODEC_OPUS;
  audio.payloadType = 111;
  const int a = add(audio);
  ASSERT_GT(v, 0);
  ASSERT_GT(a, 0);
  // Five letters and the terminator make 6. A buffer of 5 is therefore one byte short, and one of
  // 6 is just enough.
  EXPECT_EQ(rtcGetTrackMid(v, nullptr, 0), 6);
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(rtcGetTrackMid(v, small, 5), RTC_ERR_TOO_SMALL);
  EXPECT_EQ(small[0], 'x');  // nothing written
  char buf[16];
  EXPECT_EQ(rtcGetTrackMid(v, buf, 6), 6);
  EXPECT_STREQ(buf, "video");
  EXPECT_EQ(rtcGetTrackMid(a, buf, sizeof(buf)), 6);
  EXPECT_STREQ(buf, "audio");
}

TEST_F(TrackApi, OfferCarriesTheTrackSectionLines) {
  ASSERT_GT(add(video()), 0);
  // With null for the last two arguments the section has a bare a=ssrc:7 line, without the cname
  // and msid lines of the video section.
  auto opus = media::trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_OPUS, 111, 7, "audio", nullptr, nullptr);
  opus.profile = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
  ASSERT_GT(add(opus), 0);
  ASSERT_EQ(rtcSetLocalDescription(pc, "offer"), 0);

  auto v = section("video");
  ASSERT_FALSE(v.empty());
  const std::vector<std::string> expectedVideo = {
      "m=video * UDP/TLS/RTP/SAVPF 96",  // port and address follow the candidates once gathered
      "c=*",
      "a=mid:video",
      "a=sendonly",
      "a=ssrc:4026531841 cname:tavik",
      "a=ssrc:4026531841 msid:tavik-stream tavik-stream",
      "a=msid:tavik-stream tavik-stream",
      "a=rtcp-mux",
      "a=rtpmap:96 H264/90000",
      "a=rtcp-fb:96 nack",
      "a=rtcp-fb:96 nack pli",
      "a=rtcp-fb:96 ccm fir",
      "a=rtcp-fb:96 goog-remb",
      // Written although the application gave no profile: peers assume packetization-mode 0
      // without it and refuse fragmented units.
      "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
      "a=setup:actpass",
  };
  // Lines are compared by position from the m= line on, so order counts, while extra lines after
  // the last expected one are allowed. The size is asserted first because the loop indexes v.
  ASSERT_GE(v.size(), expectedVideo.size());
  for (size_t i = 0; i < expectedVideo.size(); ++i)
    EXPECT_TRUE(matches(v[i], expectedVideo[i])) << v[i] << " vs " << expectedVideo[i];

  auto a = section("audio");
  ASSERT_FALSE(a.empty());
  const std::vector<std::string> expectedAudio = {
      "m=audio * UDP/TLS/RTP/SAVPF 111",
      "c=*",
      "a=mid:audio",
      "a=sendonly",
      "a=ssrc:7",
      "a=rtcp-mux",
      "a=rtpmap:111 opus/48000/2",
      "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1",
      "a=setup:actpass",
  };
  ASSERT_GE(a.size(), expectedAudio.size());
  for (size_t i = 0; i < expectedAudio.size(); ++i)
    EXPECT_TRUE(matches(a[i], expectedAudio[i])) << a[i] << " vs " << expectedAudio[i];
}

TEST_F(TrackApi, DeleteFiresClosedOnTheCallerThreadAndForgetsTheId) {
  const auto init = video();
  // Added directly and not through add(), since the test deletes the track itself and TearDown
  // should not try again.
  const int tr = rtcAddTrackEx(pc, &init);
  ASSERT_GT(tr, 0);
  // The callback is a plain function pointer, so its lambda cannot capture and records into
  // statics. These outlive one run of the test, hence the reset of the count when it is repeated
  // in the same process.
  static std::thread::id closedOn;
  static int closedCount = 0;
  closedCount = 0;
  ASSERT_EQ(rtcSetClosedCallback(tr,
                                 [](int, void *) {
                                   closedOn = std::this_thread::get_id();
                                   ++closedCount;
                                 }),
            0);
  ASSERT_EQ(rtcDeleteTrack(tr), 0);
  // Read without waiting: the callback must have run before rtcDeleteTrack returned.
  EXPECT_EQ(closedCount, 1);
  EXPECT_EQ(closedOn, std::this_thread::get_id());
  EXPECT_EQ(rtcDeleteTrack(tr), RTC_ERR_INVALID);
  EXPECT_EQ(rtcGetTrackMid(tr, nullptr, 0), RTC_ERR_INVALID);
  EXPECT_FALSE(rtcIsOpen(tr));
}

}  // namespace
