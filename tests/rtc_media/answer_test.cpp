// What our answer offers for the media sections of other stacks' offers when the application
// has no track of its own for them: the offered formats without retransmission or FEC
// wrappers, and of their feedback only what this stack produces and acts on (nack, nack pli,
// ccm fir, goog-remb). And for a section the application has a track for, only the codecs the
// offer named, or a rejection when it named none of the track's. Nothing here connects; the
// answer is read back as text.
#include "../rtc_transport/harness.hpp"
#include "impl/track.hpp"
#include "rtc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *kSession =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n";
const char *kTransport =
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Wq3h\r\n"
    "a=ice-pwd:Hx9a7Kq2LmN0pQrStUvWxYz1\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
    "a=setup:actpass\r\n"
    "a=rtcp-mux\r\n";

// A browser: several video codecs each with RTX, RED and ULPFEC, transport-wide congestion
// control feedback and receiver RTT reports; Opus with transport-cc, RED for audio, DTMF.
std::string browserOffer() {
  return std::string(kSession) + "a=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS s\r\n" +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 110\r\n" + kTransport +
         "a=mid:0\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=sendonly\r\na=msid:s a0\r\n"
         "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n"
         "a=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
         "a=rtpmap:110 telephone-event/48000\r\n"
         "a=ssrc:1001 cname:browser\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 123 127\r\n" +
         kTransport +
         "a=mid:1\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=sendonly\r\na=msid:s v0\r\na=rtcp-rsize\r\na=rtcp-xr:rcvr-rtt=all\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 ccm fir\r\n"
         "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
         "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
         "a=rtpmap:102 H264/90000\r\n"
         "a=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\na=rtcp-fb:102 ccm fir\r\n"
         "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
         "a=rtpmap:123 red/90000\r\na=rtpmap:127 ulpfec/90000\r\n"
         "a=ssrc-group:FID 2001 2002\r\na=ssrc:2001 cname:browser\r\na=ssrc:2002 cname:browser\r\n";
}

// aiortc: VP8 and two H.264 profiles, each with RTX; nack, nack pli and goog-remb; Opus,
// PCMU and PCMA without feedback; header extensions for mid and abs-send-time.
std::string aiortcOffer() {
  return std::string(kSession) + "a=group:BUNDLE 0 1\r\na=msid-semantic:WMS *\r\n" +
         "m=video 9 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\r\n" + kTransport +
         "a=mid:0\r\n"
         "a=msid:4f3e 9a1b\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
         "a=sendrecv\r\n"
         "a=rtpmap:97 VP8/90000\r\na=rtcp-fb:97 nack\r\na=rtcp-fb:97 nack pli\r\na=rtcp-fb:97 goog-remb\r\n"
         "a=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=97\r\n"
         "a=rtpmap:99 H264/90000\r\na=rtcp-fb:99 nack\r\na=rtcp-fb:99 nack pli\r\na=rtcp-fb:99 goog-remb\r\n"
         "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
         "a=rtpmap:100 rtx/90000\r\na=fmtp:100 apt=99\r\n"
         "a=rtpmap:101 H264/90000\r\na=rtcp-fb:101 nack\r\na=rtcp-fb:101 nack pli\r\na=rtcp-fb:101 goog-remb\r\n"
         "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:102 rtx/90000\r\na=fmtp:102 apt=101\r\n"
         "a=ssrc-group:FID 3001 3002\r\na=ssrc:3001 cname:aio\r\na=ssrc:3002 cname:aio\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 96 0 8\r\n" +
         kTransport +
         "a=mid:1\r\na=sendrecv\r\n"
         "a=rtpmap:96 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
         "a=ssrc:3003 cname:aio\r\n";
}

// GStreamer's webrtcbin: H.264 and H.265 with nack, nack pli, ccm fir and transport-cc; Opus
// with transport-cc.
std::string gstreamerOffer() {
  return std::string(kSession) + "a=group:BUNDLE video0 video1 audio2\r\n" + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" +
         kTransport +
         "a=mid:video0\r\na=sendonly\r\n"
         "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\n"
         "a=rtcp-fb:96 transport-cc\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=ssrc:4001 msid:user1 webrtctransceiver0\r\na=ssrc:4001 cname:gst\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 97\r\n" +
         kTransport +
         "a=mid:video1\r\na=sendonly\r\n"
         "a=rtpmap:97 H265/90000\r\na=rtcp-fb:97 nack\r\na=rtcp-fb:97 nack pli\r\na=rtcp-fb:97 ccm fir\r\n"
         "a=rtcp-fb:97 transport-cc\r\n"
         "a=ssrc:4002 cname:gst\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 98\r\n" +
         kTransport +
         "a=mid:audio2\r\na=sendonly\r\n"
         "a=rtpmap:98 OPUS/48000/2\r\na=rtcp-fb:98 transport-cc\r\na=fmtp:98 sprop-maxcapturerate=48000\r\n"
         "a=ssrc:4003 cname:gst\r\n";
}

std::vector<std::string> lines(const std::string &sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Feedback lines by payload type ("96" -> {"nack", "nack pli"}), and the formats by payload type.
struct Section {
  std::string mid;
  std::vector<std::string> payloadTypes;
  std::map<std::string, std::set<std::string>> feedback;
  std::map<std::string, std::string> formats;
  std::vector<std::string> all;
};

std::map<std::string, Section> sections(const std::string &sdp) {
  std::map<std::string, Section> out;
  Section *current = nullptr;
  Section pending;
  for (const auto &line : lines(sdp)) {
    if (line.rfind("m=", 0) == 0) {
      pending = Section{};
      std::istringstream in(line);
      std::string w;
      for (int i = 0; in >> w; ++i)
        if (i >= 3) pending.payloadTypes.push_back(w);
      current = &pending;
    }
    if (!current) continue;
    current->all.push_back(line);
    if (line.rfind("a=mid:", 0) == 0) {
      pending.mid = line.substr(6);
      out[pending.mid] = pending;
      current = &out[pending.mid];
    } else if (line.rfind("a=rtcp-fb:", 0) == 0) {
      auto space = line.find(' ');
      current->feedback[line.substr(10, space - 10)].insert(line.substr(space + 1));
    } else if (line.rfind("a=rtpmap:", 0) == 0) {
      auto space = line.find(' ');
      current->formats[line.substr(9, space - 9)] = line.substr(space + 1, line.find('/') - space - 1);
    }
  }
  return out;
}

using Feedback = std::set<std::string>;

struct PeerCase {
  const char *peer;
  std::string offer;
  // For each mid: the payload types the answer keeps, with their feedback.
  std::map<std::string, std::map<std::string, Feedback>> expected;
};

TEST(Answer, OffersOnlyTheFeedbackAndFormatsThisStackImplements) {
  const Feedback all4 = {"nack", "nack pli", "ccm fir", "goog-remb"};
  const std::vector<PeerCase> cases = {
      {"browser",
       browserOffer(),
       {{"0", {{"111", {}}, {"9", {}}, {"0", {}}, {"8", {}}, {"110", {}}}}, {"1", {{"96", all4}, {"102", all4}}}}},
      {"aiortc",
       aiortcOffer(),
       {{"0",
         {{"97", {"nack", "nack pli", "goog-remb"}},
          {"99", {"nack", "nack pli", "goog-remb"}},
          {"101", {"nack", "nack pli", "goog-remb"}}}},
        {"1", {{"96", {}}, {"0", {}}, {"8", {}}}}}},
      {"gstreamer",
       gstreamerOffer(),
       {{"video0", {{"96", {"nack", "nack pli", "ccm fir"}}}},
        {"video1", {{"97", {"nack", "nack pli", "ccm fir"}}}},
        {"audio2", {{"98", {}}}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.peer);
    rtcConfiguration config = {};
    const int pc = rtcCreatePeerConnection(&config);
    ASSERT_GT(pc, 0);
    ASSERT_EQ(rtcSetRemoteDescription(pc, c.offer.c_str(), "offer"), RTC_ERR_SUCCESS);
    const int size = rtcGetLocalDescription(pc, nullptr, 0);
    ASSERT_GT(size, 0);
    std::string answer(size_t(size), '\0');
    ASSERT_EQ(rtcGetLocalDescription(pc, answer.data(), size), size);
    answer.resize(size_t(size - 1));

    for (const char *never : {"transport-cc", "rtcp-xr", "rtx/", "red/", "ulpfec", "rtcp-rsize", "extmap", "apt="})
      EXPECT_EQ(answer.find(never), std::string::npos) << never << " in\n" << answer;

    auto offered = sections(c.offer);
    auto answered = sections(answer);
    for (const auto &[mid, payloadTypes] : c.expected) {
      ASSERT_TRUE(answered.count(mid)) << mid << " missing in\n" << answer;
      const auto &section = answered.at(mid);
      std::vector<std::string> expectedOrder;
      for (const auto &pt : offered.at(mid).payloadTypes)
        if (payloadTypes.count(pt)) expectedOrder.push_back(pt);
      EXPECT_EQ(section.payloadTypes, expectedOrder) << mid;
      for (const auto &[pt, feedback] : payloadTypes) {
        const auto it = section.feedback.find(pt);
        EXPECT_EQ(it == section.feedback.end() ? Feedback{} : it->second, feedback) << mid << " pt " << pt;
        if (offered.at(mid).formats.count(pt)) {
          EXPECT_EQ(section.formats.count(pt) ? section.formats.at(pt) : "", offered.at(mid).formats.at(pt))
              << mid << " pt " << pt;
        }
      }
      // No feedback the peer did not offer, and the direction turned around.
      for (const auto &[pt, feedback] : section.feedback)
        for (const auto &fb : feedback)
          EXPECT_TRUE(offered.at(mid).feedback[pt].count(fb)) << mid << " pt " << pt << " " << fb;
      auto has = [](const Section &s, const std::string &line) {
        return std::find(s.all.begin(), s.all.end(), line) != s.all.end();
      };
      if (has(offered.at(mid), "a=sendonly")) {
        EXPECT_TRUE(has(section, "a=recvonly")) << mid;
      } else if (has(offered.at(mid), "a=sendrecv")) {
        EXPECT_TRUE(has(section, "a=sendrecv")) << mid;
      }
    }
    rtcDeletePeerConnection(pc);
  }
}

// An offer of one receive-only video section with the given formats and rtpmap lines, and an
// audio section that every case answers alike.
std::string videoOffer(const std::string &formats, const std::string &rtpmaps) {
  return std::string(kSession) + "a=group:BUNDLE video audio\r\na=msid-semantic:WMS *\r\n" +
         "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\n" + kTransport + "a=mid:video\r\na=recvonly\r\n" + rtpmaps +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + kTransport +
         "a=mid:audio\r\na=recvonly\r\na=rtpmap:111 opus/48000/2\r\n";
}

TEST(Answer, ATrackAnswersOnlyWithCodecsTheOfferNamedOrRejectsItsSection) {
  struct Case {
    const char *name;
    std::string formats, rtpmaps;  // the offer's video section
    rtcCodec codec;                // our send-only track's, at payload type 96
    // The answer's video formats (payload type -> encoding name); empty: the section rejected.
    std::map<std::string, std::string> answered;
  };
  const std::vector<Case> cases = {
      {"H.264 offered, H.265 track", "96", "a=rtpmap:96 H264/90000\r\n", RTC_CODEC_H265, {}},
      {"H.265 offered, H.264 track", "96", "a=rtpmap:96 H265/90000\r\n", RTC_CODEC_H264, {}},
      {"VP8 offered, H.264 track", "100", "a=rtpmap:100 VP8/90000\r\n", RTC_CODEC_H264, {}},
      {"H.264 offered, H.264 track", "96", "a=rtpmap:96 H264/90000\r\n", RTC_CODEC_H264, {{"96", "H264"}}},
      {"both offered, H.265 track",
       "96 97",
       "a=rtpmap:96 H264/90000\r\na=rtpmap:97 H265/90000\r\n",
       RTC_CODEC_H265,
       {{"96", "H265"}}},
      // The encoding name in any case, under another number: the same codec.
      {"h265 at 102 offered, H.265 track", "102", "a=rtpmap:102 h265/90000\r\n", RTC_CODEC_H265, {{"96", "H265"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rtcConfiguration config = {};
    const int pc = rtcCreatePeerConnection(&config);
    ASSERT_GT(pc, 0);
    rtcTrackInit init = {};
    init.direction = RTC_DIRECTION_SENDONLY;
    init.codec = c.codec;
    init.payloadType = 96;
    init.ssrc = 0xF0000001;
    init.mid = "video";
    init.name = "video";
    const int tr = rtcAddTrackEx(pc, &init);
    ASSERT_GT(tr, 0);
    const std::string offer = videoOffer(c.formats, c.rtpmaps);
    ASSERT_EQ(rtcSetRemoteDescription(pc, offer.c_str(), "offer"), RTC_ERR_SUCCESS);
    // With every candidate, to see where they stand.
    const std::string answer = harness::completeLocalDescription(pc);
    auto answered = sections(answer);
    ASSERT_TRUE(answered.count("video") && answered.count("audio")) << answer;
    const auto &video = answered.at("video");
    const auto offered = sections(offer);
    const auto &offeredVideo = offered.at("video");
    auto has = [](const Section &s, const std::string &line) {
      return std::find(s.all.begin(), s.all.end(), line) != s.all.end();
    };

    // Whatever the outcome, every codec the answer names is one the offer named.
    auto upper = [](std::string s) {
      for (char &ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      return s;
    };
    std::set<std::string> offeredCodecs;
    for (const auto &[pt, format] : offeredVideo.formats) offeredCodecs.insert(upper(format));
    for (const auto &[pt, format] : video.formats)
      EXPECT_TRUE(offeredCodecs.count(upper(format))) << format << " (pt " << pt << ") in\n" << answer;
    const bool accepted = !c.answered.empty();
    EXPECT_EQ(video.all.front().rfind("m=video 0 ", 0) == 0, !accepted) << answer;
    EXPECT_NE(answered.at("audio").all.front().rfind("m=audio 0 ", 0), 0u) << answer;
    // The candidates stand in the first section not rejected, the one that carries the bundle.
    const auto &carrier = accepted ? video : answered.at("audio");
    EXPECT_TRUE(std::any_of(carrier.all.begin(), carrier.all.end(), [](const std::string &l) {
      return l.rfind("a=candidate:", 0) == 0;
    })) << answer;
    std::string bundle;
    for (const auto &line : lines(answer))
      if (line.rfind("a=group:BUNDLE", 0) == 0) bundle = line + " ";
    EXPECT_EQ(bundle.find(" video ") != std::string::npos, accepted) << bundle;
    if (accepted) {
      EXPECT_EQ(video.formats, c.answered);
      EXPECT_TRUE(has(video, "a=sendonly"));
      EXPECT_TRUE(has(video, "a=ssrc:4026531841 cname:video"));
    } else {
      EXPECT_TRUE(has(video, "a=inactive"));
      for (const auto &line : video.all) EXPECT_NE(line.rfind("a=ssrc:", 0), 0u) << line;
    }
    // The track refuses to take part exactly when the section is rejected.
    auto track = rtc::trackFromId(tr);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->impl()->isRefused(), !accepted);
    EXPECT_FALSE(rtcIsOpen(tr));
    rtcDeleteTrack(tr);
    rtcDeletePeerConnection(pc);
  }
}

// Our offer's receive-only H.264 track against answers from a peer: one that names a codec
// the offer did not (as an answerer that ignores the rule would) leaves the track refused, so
// nothing of that codec reaches its H.264 depacketizer; one that keeps H.264 does not.
TEST(Answer, AnAnswerNamingOnlyACodecTheOfferLackedRefusesTheTrack) {
  struct Case {
    const char *name;
    const char *formats, *rtpmaps;  // the answer's video section
    bool refused;
  };
  const Case cases[] = {
      {"H.265 at the offered number", "96", "a=rtpmap:96 H265/90000\r\n", true},
      {"VP8 at another number", "100", "a=rtpmap:100 VP8/90000\r\n", true},
      {"H.264 as offered", "96", "a=rtpmap:96 H264/90000\r\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rtcConfiguration config = {};
    config.disableAutoNegotiation = true;
    const int pc = rtcCreatePeerConnection(&config);
    ASSERT_GT(pc, 0);
    rtcTrackInit init = {};
    init.direction = RTC_DIRECTION_RECVONLY;
    init.codec = RTC_CODEC_H264;
    init.payloadType = 96;
    init.ssrc = 0xF0000001;
    init.mid = "video";
    const int tr = rtcAddTrackEx(pc, &init);
    ASSERT_GT(tr, 0);
    ASSERT_EQ(rtcSetLocalDescription(pc, "offer"), RTC_ERR_SUCCESS);
    std::string transport = kTransport;
    transport.replace(transport.find("a=setup:actpass"), 15, "a=setup:active");
    const std::string answer = std::string(kSession) + "a=group:BUNDLE video\r\n" + "m=video 9 UDP/TLS/RTP/SAVPF " +
                               c.formats + "\r\n" + transport + "a=mid:video\r\na=sendonly\r\n" + c.rtpmaps +
                               "a=ssrc:77 cname:peer\r\n";
    ASSERT_EQ(rtcSetRemoteDescription(pc, answer.c_str(), "answer"), RTC_ERR_SUCCESS);
    auto track = rtc::trackFromId(tr);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->impl()->isRefused(), c.refused);
    rtcDeleteTrack(tr);
    rtcDeletePeerConnection(pc);
  }
}

}  // namespace
