// The SDP model on its own: what our builder writes, that the parser reads it back, and the
// forms other stacks write.
#include "description.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

using rtc::Description;

// Takes one offer through the whole cycle: built through setters, written as text, parsed back and
// written again. The video entry goes in first and the application entry second, and the BUNDLE
// line and the index used on the parsed entries rely on that order.
TEST(RtcSdp, OfferLayoutAndRoundTrip) {
  Description offer(Description::Type::Offer, Description::Role::ActPass);
  offer.setIceAttributes("ufrg", "passwordpasswordpassword");
  offer.setFingerprint(
      "sha-256", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
  auto video = std::make_shared<Description::Video>("video", Description::Direction::SendOnly);
  video->addH264Codec(96, std::nullopt);
  // 4026531841 is above 2147483647, the largest signed 32-bit value, so the round trip also shows
  // that an SSRC is kept as unsigned.
  video->addSSRC(4026531841u, std::string("cn"), std::string("tavik-stream"));
  offer.addEntry(video);
  auto app = std::make_shared<Description::Application>("0");
  app->setSctpPort(5000);
  app->setMaxMessageSize(262144);
  offer.addEntry(app);
  // The candidate is added under "video", yet its address and port are expected in the m= and c=
  // lines of both sections, since the two are bundled. The a=candidate line itself is expected in
  // the video section.
  offer.addCandidate("candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host", "video");
  offer.endCandidates();

  std::string text = offer.generateSdp();
  // The fragments leave out the o= line, whose session id is not fixed. Inside a fragment, line
  // order and adjacency matter, so a new attribute written between two of these lines fails the
  // test. Each fragment is searched for on its own, so the order of the fragments is not checked
  // here.
  const char *expected[] = {"v=0\r\n",
                            "s=-\r\nt=0 0\r\na=group:BUNDLE video 0\r\na=group:LS video\r\n"
                            "a=msid-semantic:WMS *\r\na=ice-options:trickle\r\na=fingerprint:sha-256 00:11",
                            "m=video 40000 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 127.0.0.1\r\na=mid:video\r\na=sendonly\r\n"
                            "a=ssrc:4026531841 cname:cn\r\na=ssrc:4026531841 msid:tavik-stream tavik-stream\r\n"
                            "a=msid:tavik-stream tavik-stream\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
                            "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\n"
                            "a=rtcp-fb:96 goog-remb\r\na=setup:actpass\r\na=ice-ufrag:ufrg\r\n"
                            "a=ice-pwd:passwordpasswordpassword\r\n"
                            "a=candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host\r\na=end-of-candidates\r\n",
                            "m=application 40000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 127.0.0.1\r\n"
                            "a=mid:0\r\na=sendrecv\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"
                            "a=setup:actpass\r\n"};
  for (const char *part : expected)
    EXPECT_NE(text.find(part), std::string::npos) << "missing:\n" << part << "\nin:\n" << text;
  EXPECT_EQ(text.find("a=fmtp"), std::string::npos);  // no profile, no fmtp

  Description parsed(text, "offer");
  EXPECT_EQ(parsed.type(), Description::Type::Offer);
  EXPECT_EQ(parsed.iceUfrag(), "ufrg");
  EXPECT_EQ(parsed.fingerprint(), offer.fingerprint());
  // An ASSERT, because entries()[0] below needs the entry to exist.
  ASSERT_EQ(parsed.entryCount(), 2u);
  // Entries keep the order of the m= sections, so index 0 is the video. The cast gives null for an
  // entry that is not Media, hence the ASSERT before the first use.
  auto media = std::dynamic_pointer_cast<Description::Media>(parsed.entries()[0]);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->mid(), "video");
  EXPECT_EQ(media->direction(), Description::Direction::SendOnly);
  EXPECT_EQ(media->getSSRCs(), std::vector<uint32_t>{4026531841u});
  ASSERT_TRUE(media->rtpMap(96));
  EXPECT_EQ(media->rtpMap(96)->format, "H264");
  EXPECT_EQ(media->rtpMap(96)->clockRate, 90000);
  // The four are nack, nack pli, ccm fir and goog-remb, each from its own a=rtcp-fb line.
  EXPECT_EQ(media->rtpMap(96)->rtcpFbs.size(), 4u);
  auto parsedApp = parsed.application();
  ASSERT_TRUE(parsedApp);
  EXPECT_EQ(parsedApp->sctpPort(), 5000);
  EXPECT_EQ(parsedApp->maxMessageSize(), 262144u);
  EXPECT_TRUE(parsed.ended());
  ASSERT_EQ(parsed.candidates().size(), 1u);
  // Building what was parsed gives the same text but for the session id line.
  std::string again = parsed.generateSdp();
  EXPECT_EQ(again.substr(again.find("s=-")), text.substr(text.find("s=-")));
}

TEST(RtcSdp, MediaFromSectionTextAndReciprocate) {
  // A Media can be built from the text of one section alone, with no session lines before it.
  // Payload type 0 has no rtpmap here but still counts as listed, in m-line order.
  Description::Media m(
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=mid:mic\r\na=recvonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\na=ssrc:42 cname:x\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=rtcp-rsize\r\n");
  EXPECT_EQ(m.mid(), "mic");
  EXPECT_EQ(m.payloadTypes(), (std::vector<int>{111, 0}));
  EXPECT_EQ(m.getCNameForSsrc(42), "x");
  // The reciprocal section is the other end's view: recvonly turns into sendonly and the format
  // list stays. The SSRC, the header extension and rtcp-rsize belong to the section that was read
  // and are not carried over.
  auto r = m.reciprocate();
  EXPECT_EQ(r.direction(), Description::Direction::SendOnly);
  EXPECT_TRUE(r.getSSRCs().empty());
  // The arguments are the line ending, the address and the port, and that port is the 9 expected
  // in the m= line below.
  std::string text = r.generateSdp("\r\n", "0.0.0.0", 9);
  EXPECT_EQ(text.find("extmap"), std::string::npos);
  EXPECT_EQ(text.find("rtcp-rsize"), std::string::npos);
  EXPECT_NE(text.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"), std::string::npos);
  // This section has no a=mid line, and the constructor refuses it by throwing. A missing rtpmap
  // is not the reason, as payload type 0 above had none either.
  EXPECT_THROW(Description::Media("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), std::invalid_argument);
}

TEST(RtcSdp, BrowserStyleMediaLevelAttributesAreHoisted) {
  // Lines end in a bare "\n", and the ICE credentials, fingerprint and setup role appear only
  // inside the m= section. The parser has to accept both and still answer for them at description
  // level.
  std::string sdp =
      "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\nc=IN IP4 0.0.0.0\n"
      "a=candidate:1 1 udp 2122252543 127.0.0.1 40000 typ host generation 0\n"
      "a=ice-ufrag:u1u1\na=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd\n"
      "a=fingerprint:SHA-256 "
      "aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99\n"
      "a=setup:active\na=mid:data\na=sctp-port:5000\n";
  Description d(sdp, "answer");
  EXPECT_EQ(d.role(), Description::Role::Active);
  // The algorithm name is normalised to lower case and the hex digits to upper case, so "SHA-256
  // aa:bb" reads back as "sha-256" and "AA:BB".
  EXPECT_EQ(d.fingerprintAlgorithm(), "sha-256");
  EXPECT_EQ(d.fingerprint()->substr(0, 5), "AA:BB");
  ASSERT_EQ(d.candidates().size(), 1u);
  EXPECT_EQ(d.application()->maxMessageSize(), std::nullopt);  // absent: the caller assumes 65536
  // With no a=group:BUNDLE line, the mid of the only section is used.
  EXPECT_EQ(d.bundleMid(), "data");
}

// What two ends' sections for one mid agree on: the codecs both name (encoding name in any
// case, clock rate) and the payload types media may come with. A number one end lists without
// an rtpmap means what the other end says; a number the two ends give different codecs is
// refused, whatever else they share.
TEST(RtcSdp, SectionsAgreeOnTheCodecsBothEndsName) {
  struct Case {
    const char *name;
    // Each string starts with the format list because the loop appends it directly after "SAVPF ".
    // It has no final CRLF, as the loop adds one before a=mid.
    const char *local, *remote;  // section lines after the m-line's formats
    // No value means that neither end names a codec, so there is nothing to agree on. An empty set
    // means codecs were named but none is shared, which is a refusal.
    std::optional<std::set<std::string>> codecs;
    std::set<int> payloadTypes;
  };
  // In the case of a number given another codec, 96 is H264 locally and VP8 remotely, so it is
  // dropped. 102 is H264 remotely and not listed locally, so it stays, giving {102}. When the same
  // codec has different numbers at the two ends, both numbers are accepted, as in {96, 102}.
  const Case cases[] = {
      {"same codec, same number",
       "96\r\na=rtpmap:96 H264/90000",
       "96\r\na=rtpmap:96 H264/90000",
       std::set<std::string>{"h264/90000"},
       {96}},
      {"different codecs", "96\r\na=rtpmap:96 H264/90000", "96\r\na=rtpmap:96 H265/90000", std::set<std::string>{}, {}},
      {"the same codec in another case and number",
       "96\r\na=rtpmap:96 H265/90000",
       "102\r\na=rtpmap:102 h265/90000",
       std::set<std::string>{"h265/90000"},
       {96, 102}},
      {"another clock rate is another codec",
       "96\r\na=rtpmap:96 H264/90000",
       "96\r\na=rtpmap:96 H264/48000",
       std::set<std::string>{},
       {}},
      {"a number given another codec at the other end",
       "96\r\na=rtpmap:96 H264/90000",
       "96 102\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000",
       std::set<std::string>{"h264/90000"},
       {102}},
      {"codecs only one end names stay out",
       "96\r\na=rtpmap:96 H264/90000",
       "96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000",
       std::set<std::string>{"h264/90000"},
       {96}},
      {"a number without rtpmap takes the other end's codec",
       "96\r\na=rtpmap:96 H264/90000",
       "96",
       std::set<std::string>{"h264/90000"},
       {96}},
      {"neither end names a codec", "96", "96", std::nullopt, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Description::Media local(std::string("m=video 9 UDP/TLS/RTP/SAVPF ") + c.local + "\r\na=mid:video\r\n");
    Description::Media remote(std::string("m=video 9 UDP/TLS/RTP/SAVPF ") + c.remote + "\r\na=mid:video\r\n");
    // The agreement reads the same from either end.
    for (auto [ours, theirs] : {std::pair{&local, &remote}, std::pair{&remote, &local}}) {
      const auto agreed = ours->agreement(*theirs);
      // An ASSERT ends the whole test here, so the remaining cases are not run. It also guards the
      // dereference of c.codecs below.
      ASSERT_EQ(agreed.has_value(), c.codecs.has_value());
      // Both sides are known to be without a value at this point, so there is nothing further to
      // compare.
      if (!agreed) continue;
      EXPECT_EQ(agreed->codecs, *c.codecs);
      EXPECT_EQ(agreed->payloadTypes, c.payloadTypes);
    }
  }
}
