// Argument checking of the flat functions and refusal of malformed remote descriptions.
// Nothing here needs a working network path; peer connections are created but never connect.
#include "capi_registry.hpp"
#include "rtc.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

namespace {

// A well-formed offer from another stack; the table below breaks it in one way per row.
const std::string kValidOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Replaces only the first match, in a copy. If the pattern is not found, the text comes back
// unchanged, so a mistyped pattern in the table below leaves a valid offer and makes its row fail
// instead of passing unnoticed.
std::string replace(std::string s, const std::string &from, const std::string &to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// Cuts from the first match up to and including the next CRLF, which must exist; every line of
// kValidOffer ends with one. The match is not tied to the start of a line, so the prefix must be
// distinctive.
std::string without(const std::string &s, const std::string &linePrefix) {
  auto pos = s.find(linePrefix);
  if (pos == std::string::npos) return s;
  auto end = s.find("\r\n", pos);
  return s.substr(0, pos) + s.substr(end + 2);
}

// Gives each test its own peer connection, so a description set in one test cannot affect the
// signalling state of another.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    rtcConfiguration config = {};
    // The tests make every rtcSetLocalDescription call themselves, which lets them check each
    // signalling step on its own.
    config.disableAutoNegotiation = true;
    pc = rtcCreatePeerConnection(&config);
    // A failure here skips the test body, but TearDown still runs; deleting an id that is zero or
    // negative just returns RTC_ERR_INVALID.
    ASSERT_GT(pc, 0);
  }
  void TearDown() override { rtcDeletePeerConnection(pc); }
  int pc = 0;
};

}  // namespace

// This is the baseline for the table of bad descriptions: a refusal there only means something
// while the unmodified offer is accepted.
TEST_F(Connection, AcceptsTheReferenceOffer) {
  EXPECT_EQ(rtcSetRemoteDescription(pc, kValidOffer.c_str(), "offer"), RTC_ERR_SUCCESS);
}

// The older syntax puts the SCTP port in the m-line and describes it with a=sctpmap. An offer in
// that form must be answered in the same form, which the checks on the answer text confirm.
TEST_F(Connection, AcceptsTheLegacyDataChannelForm) {
  std::string legacy =
      replace(kValidOffer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9 DTLS/SCTP 5000");
  legacy = replace(legacy, "a=sctp-port:5000", "a=sctpmap:5000 webrtc-datachannel 1024");
  ASSERT_EQ(rtcSetRemoteDescription(pc, legacy.c_str(), "offer"), RTC_ERR_SUCCESS);
  ASSERT_EQ(rtcSetLocalDescription(pc, "answer"), RTC_ERR_SUCCESS);
  // A null buffer asks for the size only. The result counts the terminating NUL, so the string
  // below ends in one extra zero character, which does not disturb the searches.
  int size = rtcGetLocalDescription(pc, nullptr, 0);
  ASSERT_GT(size, 0);
  std::string answer(size_t(size), '\0');
  rtcGetLocalDescription(pc, answer.data(), size);
  EXPECT_NE(answer.find(" DTLS/SCTP 5000\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=sctpmap:5000 webrtc-datachannel 1024\r\n"), std::string::npos);
  // The offer leaves the DTLS role open with actpass; the answer has to settle it, and this side
  // takes the active role.
  EXPECT_NE(answer.find("a=setup:active\r\n"), std::string::npos);
}

// The sdp is an owning string because most rows are built from temporaries, while name and type
// point to literals.
struct BadDescription {
  const char *name;
  std::string sdp;
  const char *type;
};

// The rows all go to one connection, one after the other. A refused description must therefore
// leave no trace, or a later row or the good offer at the end would give a different result.
TEST_F(Connection, RefusesMalformedRemoteDescriptions) {
  std::string thousand = kValidOffer;
  // Each added section gets its own mid, a0 to a999, so the rule against duplicate mids is not
  // what refuses this description.
  for (int i = 0; i < 1000; ++i) thousand += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a" + std::to_string(i) + "\r\n";
  std::string nul = kValidOffer;
  // Offset 40 lies in the o= line, which starts at offset 5. Read as a C string, the text stops
  // after "IN IP4 12".
  nul[40] = '\0';
  // Each row changes the valid offer in one respect. The cut at 60 bytes falls between the CR and
  // LF of the t= line, before any m-line. The short fingerprint swaps 9 bytes for 2, leaving 25 of
  // the 32 that SHA-256 needs. The actpass row sends the valid text unchanged: only the type
  // "answer" makes it wrong. Length rows sit one past a limit; TokensAtTheirLimitsAreAccepted
  // holds several of their accepted counterparts.
  std::vector<BadDescription> cases = {
      {"empty", "", "offer"},
      {"truncated", kValidOffer.substr(0, 60), "offer"},
      {"truncated mid-line", kValidOffer.substr(0, kValidOffer.find("a=fingerprint") + 30), "offer"},
      {"no version", kValidOffer.substr(5), "offer"},
      {"garbage", "hello world\r\n", "offer"},
      {"missing ufrag", without(kValidOffer, "a=ice-ufrag"), "offer"},
      {"missing pwd", without(kValidOffer, "a=ice-pwd"), "offer"},
      {"missing fingerprint", without(kValidOffer, "a=fingerprint"), "offer"},
      {"short fingerprint", replace(kValidOffer, "AB:CD:EF:01:23:45:67:89:AB", "AB:CD"), "offer"},
      {"unknown hash", replace(kValidOffer, "sha-256", "md5"), "offer"},
      {"port too large", replace(kValidOffer, "m=application 9 ", "m=application 99999 "), "offer"},
      {"negative port", replace(kValidOffer, "m=application 9 ", "m=application -1 "), "offer"},
      {"port not a number", replace(kValidOffer, "m=application 9 ", "m=application nine "), "offer"},
      {"huge port", replace(kValidOffer, "m=application 9 ", "m=application 123456789012345678901234567890 "), "offer"},
      {"bad sctp-port", replace(kValidOffer, "a=sctp-port:5000", "a=sctp-port:70000"), "offer"},
      {"no active section", replace(kValidOffer, "m=application 9 ", "m=application 0 "), "offer"},
      {"no m-line", kValidOffer.substr(0, kValidOffer.find("m=application")), "offer"},
      {"thousand m-lines", thousand, "offer"},
      {"bad setup", replace(kValidOffer, "a=setup:actpass", "a=setup:sideways"), "offer"},
      {"answer with actpass", kValidOffer, "answer"},
      {"short m-line", replace(kValidOffer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application"),
       "offer"},
      {"bad candidate", kValidOffer + "a=candidate:1 1 UDP notapriority 127.0.0.1 5000 typ host\r\n", "offer"},
      {"duplicate mid", kValidOffer + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n", "offer"},
      {"line without equals", kValidOffer + "this is not sdp\r\n", "offer"},
      // Tokens get the room the protocols give them, and only token characters.
      {"4000-character mid", replace(kValidOffer, "a=mid:0", "a=mid:" + std::string(4000, 'm')), "offer"},
      {"33-character mid", replace(kValidOffer, "a=mid:0", "a=mid:" + std::string(33, 'm')), "offer"},
      {"mid with a space", replace(kValidOffer, "a=mid:0", "a=mid:0 1"), "offer"},
      {"mid with a quote", replace(kValidOffer, "a=mid:0", "a=mid:\"0\""), "offer"},
      {"mid with a byte above ASCII", replace(kValidOffer, "a=mid:0", "a=mid:\xC3\xA9"), "offer"},
      {"empty mid", replace(kValidOffer, "a=mid:0", "a=mid:"), "offer"},
      {"3-character ufrag", replace(kValidOffer, "a=ice-ufrag:abcd", "a=ice-ufrag:abc"), "offer"},
      {"257-character ufrag", replace(kValidOffer, "a=ice-ufrag:abcd", "a=ice-ufrag:" + std::string(257, 'u')),
       "offer"},
      {"21-character pwd",
       replace(kValidOffer, "a=ice-pwd:abcdefghijklmnopqrstuvwx", "a=ice-pwd:abcdefghijklmnopqrstu"), "offer"},
      {"257-character pwd",
       replace(kValidOffer, "a=ice-pwd:abcdefghijklmnopqrstuvwx", "a=ice-pwd:" + std::string(257, 'p')), "offer"},
      {"long ice option", replace(kValidOffer, "a=ice-options:trickle", "a=ice-options:" + std::string(33, 't')),
       "offer"},
      {"long session id", replace(kValidOffer, "o=- 4611731400430051336 ", "o=- " + std::string(65, '1') + " "),
       "offer"},
      {"long encoding name",
       kValidOffer + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 " + std::string(33, 'x') +
           "/48000/2\r\n",
       "offer"},
      {"rtcp-fb with a quote", kValidOffer + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtcp-fb:111 \"nack\"\r\n",
       "offer"},
      {"long cname",
       kValidOffer + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=ssrc:1 cname:" + std::string(256, 'c') + "\r\n",
       "offer"},
  };
  // The name is printed with a failure because the loop gives every row the same source position.
  for (const auto &c : cases) {
    EXPECT_EQ(rtcSetRemoteDescription(pc, c.sdp.c_str(), c.type), RTC_ERR_INVALID) << c.name;
  }
  // The NUL byte ends the C string early: what is left is a truncated description.
  EXPECT_EQ(rtcSetRemoteDescription(pc, nul.c_str(), "offer"), RTC_ERR_INVALID);
  // After all that, the connection still takes a good description.
  EXPECT_EQ(rtcSetRemoteDescription(pc, kValidOffer.c_str(), "offer"), RTC_ERR_SUCCESS);
}

// Separates two error codes: RTC_ERR_FAILURE for a well-formed call made in the wrong state,
// RTC_ERR_INVALID for arguments that are wrong in any state.
TEST_F(Connection, SignallingOrderErrors) {
  // Answer without a remote offer; offer without anything to negotiate.
  EXPECT_EQ(rtcSetLocalDescription(pc, "answer"), RTC_ERR_FAILURE);
  // The connection has no data channel or track yet, so an offer would have no section to
  // describe.
  EXPECT_EQ(rtcSetLocalDescription(pc, "offer"), RTC_ERR_FAILURE);
  // Candidates before any remote description.
  EXPECT_EQ(rtcAddRemoteCandidate(pc, "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host", nullptr),
            RTC_ERR_FAILURE);
  // A null type is accepted for this description. From here on the connection holds a remote
  // offer, which the candidate calls below depend on.
  ASSERT_EQ(rtcSetRemoteDescription(pc, kValidOffer.c_str(), nullptr), RTC_ERR_SUCCESS);
  // With and without the a= prefix; duplicates are fine.
  EXPECT_EQ(rtcAddRemoteCandidate(pc, "a=candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host", "0"), 0);
  // This repeats the candidate just added, now without a mid; both the duplicate and the null mid
  // are accepted.
  EXPECT_EQ(rtcAddRemoteCandidate(pc, "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host", nullptr), 0);
  // Even the bare value without "candidate:" is parsed. Port 40001 makes it a different candidate
  // from the two before.
  EXPECT_EQ(rtcAddRemoteCandidate(pc, "1 1 UDP 2122252543 127.0.0.1 40001 typ host", nullptr), 0);
  EXPECT_EQ(rtcAddRemoteCandidate(pc, "candidate:garbage", nullptr), RTC_ERR_INVALID);
  // The priority of 1 is fine; the port is what breaks this line, as 99999 exceeds 65535.
  EXPECT_EQ(rtcAddRemoteCandidate(pc, "candidate:1 1 UDP 1 127.0.0.1 99999 typ host", nullptr), RTC_ERR_INVALID);
  EXPECT_EQ(rtcAddRemoteCandidate(pc, nullptr, nullptr), RTC_ERR_INVALID);
  // A remote answer needs a local offer.
  std::string answer = replace(kValidOffer, "a=setup:actpass", "a=setup:active");
  // With setup:active the text is a proper answer, so only the missing local offer can cause the
  // refusal. That is why the code is FAILURE and not INVALID.
  EXPECT_EQ(rtcSetRemoteDescription(pc, answer.c_str(), "answer"), RTC_ERR_FAILURE);
}

TEST(RtcApi, UnknownIdsAndBadPointers) {
  EXPECT_EQ(rtcCreatePeerConnection(nullptr), RTC_ERR_INVALID);
  // The ids cover a negative value, zero, and a positive one not handed out. The last relies on
  // the id counter staying far below 999999, which is one reason the wrap test below sets the
  // counter back.
  for (int id : {-5, 0, 999999}) {
    EXPECT_EQ(rtcClosePeerConnection(id), RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeletePeerConnection(id), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetLocalDescription(id, "offer"), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetRemoteDescription(id, "v=0", "offer"), RTC_ERR_INVALID);
    EXPECT_EQ(rtcAddRemoteCandidate(id, "candidate:x", nullptr), RTC_ERR_INVALID);
    EXPECT_EQ(rtcCreateDataChannel(id, "x"), RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeleteDataChannel(id), RTC_ERR_INVALID);
    EXPECT_EQ(rtcGetDataChannelLabel(id, nullptr, 0), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(id, "x", 1), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetMessageCallback(id, nullptr), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetOpenCallback(id, nullptr), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetStateChangeCallback(id, nullptr), RTC_ERR_INVALID);
    EXPECT_EQ(rtcGetLocalDescription(id, nullptr, 0), RTC_ERR_INVALID);
    // This function returns a plain bool and has no room for an error code, so an unknown id reads
    // as not open.
    EXPECT_FALSE(rtcIsOpen(id));
    rtcSetUserPointer(id, nullptr);  // harmless
  }

  rtcConfiguration config = {};
  int pc = rtcCreatePeerConnection(&config);
  ASSERT_GT(pc, 0);
  // A peer connection is not a data channel.
  EXPECT_EQ(rtcSendMessage(pc, "x", 1), RTC_ERR_INVALID);
  // The id exists but belongs to another kind of object, and the lookup must treat that like an
  // unknown id.
  EXPECT_EQ(rtcGetDataChannelLabel(pc, nullptr, 0), RTC_ERR_INVALID);
  EXPECT_EQ(rtcSetRemoteDescription(pc, nullptr, "offer"), RTC_ERR_INVALID);

  int dc = rtcCreateDataChannel(pc, "meta");
  ASSERT_GT(dc, pc);  // one counter for every kind of id
  // Without a buffer the call reports the space needed: 4 characters of "meta" plus the NUL make
  // 5.
  EXPECT_EQ(rtcGetDataChannelLabel(dc, nullptr, 0), 5);
  // The filler shows whether the failed call with size 4 wrote anything before it noticed that the
  // label does not fit.
  char buf[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(rtcGetDataChannelLabel(dc, buf, 4), RTC_ERR_TOO_SMALL);
  EXPECT_EQ(buf[0], '#');
  // Exactly 5 bytes are enough, and the terminator lands in buf[4], which EXPECT_STREQ needs to
  // find the end.
  EXPECT_EQ(rtcGetDataChannelLabel(dc, buf, 5), 5);
  EXPECT_STREQ(buf, "meta");
  EXPECT_EQ(rtcSendMessage(dc, nullptr, 4), RTC_ERR_INVALID);
  // A negative size is not an argument error: the call gets as far as the channel's state and
  // fails there. The null data above is refused with INVALID instead.
  EXPECT_EQ(rtcSendMessage(dc, "x", -1), RTC_ERR_FAILURE);  // not open yet
  EXPECT_FALSE(rtcIsOpen(dc));
  EXPECT_EQ(rtcDeleteDataChannel(dc), RTC_ERR_SUCCESS);
  // The first delete released the id, so a second one is reported as unknown and does no harm.
  EXPECT_EQ(rtcDeleteDataChannel(dc), RTC_ERR_INVALID);
  EXPECT_EQ(rtcDeletePeerConnection(pc), RTC_ERR_SUCCESS);
  // Ids are never reused.
  int next = rtcCreatePeerConnection(&config);
  EXPECT_GT(next, dc);
  rtcDeletePeerConnection(next);
}

// Counterpart to the table of refusals: it holds values exactly at the limits, so a check that is
// off by one fails here or there.
TEST_F(Connection, TokensAtTheirLimitsAreAccepted) {
  std::string sdp = replace(kValidOffer, "a=mid:0", "a=mid:" + std::string(32, 'm'));
  // The BUNDLE group refers to sections by mid, so it has to follow the renamed mid.
  sdp = replace(sdp, "a=group:BUNDLE 0", "a=group:BUNDLE " + std::string(32, 'm'));
  // 256 characters is the longest ufrag allowed; the table refuses 257.
  sdp = replace(sdp, "a=ice-ufrag:abcd", "a=ice-ufrag:" + std::string(256, 'u'));
  // 22 characters, a to v, is the shortest password allowed; the table refuses 21.
  sdp = replace(sdp, "a=ice-pwd:abcdefghijklmnopqrstuvwx", "a=ice-pwd:abcdefghijklmnopqrstuv");
  // The mid uses punctuation that is legal in a token. The cname is not held to token rules, so
  // its spaces and braces must pass.
  sdp +=
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a-b.c_d~e!f\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=rtcp-fb:111 transport-cc\r\na=ssrc:7 cname:{a b c}\r\n";
  EXPECT_EQ(rtcSetRemoteDescription(pc, sdp.c_str(), "offer"), RTC_ERR_SUCCESS);
}

// These strings are written into the local description. A line break in one of them would end its
// line early and let the rest, such as a=evil, stand as an attribute of its own, so the track must
// be refused up front.
TEST(RtcApi, LocalTrackTextsMustFitTheDescription) {
  rtcConfiguration config = {};
  int pc = rtcCreatePeerConnection(&config);
  ASSERT_GT(pc, 0);
  struct Case {
    const char *name;
    std::string mid, cname, msid, profile;
  };
  // One character more than the 32 a mid may have, the same limit that applies to remote
  // descriptions.
  const std::string longMid(33, 'v');
  const Case cases[] = {
      {"long mid", longMid, "c", "s", "p=1"},
      {"mid with a space", "vi deo", "c", "s", "p=1"},
      {"cname with a line break", "video", "c\r\na=evil", "s", "p=1"},
      {"empty cname", "video", "", "s", "p=1"},
      {"msid with a space", "video", "c", "a b", "p=1"},
      {"profile with a line break", "video", "c", "s", "p=1\r\na=evil"},
  };
  for (const auto &c : cases) {
    // A fresh zeroed struct per row keeps values from the previous row out. Its pointers refer to
    // strings in cases, which outlive the call.
    rtcTrackInit init = {};
    init.direction = RTC_DIRECTION_SENDONLY;
    init.codec = RTC_CODEC_H264;
    init.payloadType = 96;
    init.ssrc = 1;
    init.mid = c.mid.c_str();
    init.name = c.cname.c_str();
    init.msid = c.msid.c_str();
    init.profile = c.profile.c_str();
    EXPECT_EQ(rtcAddTrackEx(pc, &init), RTC_ERR_INVALID) << c.name;
  }
  // A valid track on the same connection shows that the refusals came from the texts. The stream
  // id, profile and SSRC stay unset, and a space in the name is allowed, unlike in a mid.
  rtcTrackInit init = {};
  init.direction = RTC_DIRECTION_SENDONLY;
  init.codec = RTC_CODEC_H264;
  init.payloadType = 96;
  init.mid = "video-0.main";
  init.name = "tavik cast";
  int tr = rtcAddTrackEx(pc, &init);
  EXPECT_GT(tr, 0);
  rtcDeleteTrack(tr);
  rtcDeletePeerConnection(pc);
}

// Ids count up; past INT_MAX the counter starts over at 1 and skips the ids still in use, so
// an id is never negative (an error code) and never names two objects.
TEST(RtcApi, IdsStayPositiveAndUniqueAcrossTheWrap) {
  // The registry and its id counter are shared by the whole process, so whatever this test does to
  // the counter is visible to later tests.
  auto &registry = rtc::capi::Registry::instance();
  rtcConfiguration config = {};
  const int live = rtcCreatePeerConnection(&config);
  ASSERT_GT(live, 0);

  // The counter holds the last id given out. Set to live - 1, it would produce live next, which
  // must be skipped because that connection still exists.
  registry.setLastIdForTesting(live - 1);  // the next candidate is in use
  const int afterLive = rtcCreatePeerConnection(&config);
  EXPECT_GT(afterLive, live);

  // The next id is INT_MAX, the largest that fits; adding one more would overflow a signed int.
  registry.setLastIdForTesting(INT_MAX - 1);
  const int top = rtcCreatePeerConnection(&config);
  EXPECT_EQ(top, INT_MAX);
  std::vector<int> wrapped;
  registry.setLastIdForTesting(INT_MAX);
  // Starting over at 1, the ids must step around those in use. If live is 1, afterLive is 2 and
  // nothing else exists, the channels get 3, 4 and 5.
  for (int i = 0; i < 3; ++i) wrapped.push_back(rtcCreateDataChannel(top, "x"));
  for (int id : wrapped) {
    EXPECT_GT(id, 0);
    EXPECT_NE(id, live);
    EXPECT_NE(id, afterLive);
    EXPECT_NE(id, top);
    char label[4] = {0};
    EXPECT_EQ(rtcGetDataChannelLabel(id, label, sizeof label), 2) << id;  // each id names its channel
  }
  // A set drops duplicates, so equal sizes prove that the three ids differ from each other.
  EXPECT_EQ(std::set<int>(wrapped.begin(), wrapped.end()).size(), wrapped.size());
  EXPECT_EQ(rtcIsOpen(live), false);
  EXPECT_EQ(rtcClosePeerConnection(live), RTC_ERR_SUCCESS);  // still the first connection

  // The channels are deleted before top, the connection they were created on.
  for (int id : wrapped) rtcDeleteDataChannel(id);
  for (int id : {live, afterLive, top}) rtcDeletePeerConnection(id);
  registry.setLastIdForTesting(afterLive);  // later tests count on from here
}

// The configuration is copied into the row, but its pointers are not followed, so the arrays they
// refer to must outlive the table.
struct BadConfig {
  const char *name;
  rtcConfiguration config;
};

// The tests above create connections from an all-zero configuration, so each refusal here comes
// from the fields its row sets.
TEST(RtcApi, RefusesBadConfigurations) {
  // These arrays are named locals because the configurations keep only pointers to them until the
  // loop below has run.
  const char *badUrl[] = {"stun:"};
  const char *badPort[] = {"stun:host:99999"};
  const char *nullUrl[] = {nullptr};
  // Starts from a zeroed configuration and lets the row's lambda set just the fields it needs.
  auto make = [](auto fn) {
    rtcConfiguration c = {};
    fn(c);
    return c;
  };
  std::vector<BadConfig> cases = {
      {"bad url", make([&](rtcConfiguration &c) { c.iceServers = badUrl, c.iceServersCount = 1; })},
      {"bad port", make([&](rtcConfiguration &c) { c.iceServers = badPort, c.iceServersCount = 1; })},
      {"null url", make([&](rtcConfiguration &c) { c.iceServers = nullUrl, c.iceServersCount = 1; })},
      {"null list", make([&](rtcConfiguration &c) { c.iceServersCount = 2; })},
      {"negative count", make([&](rtcConfiguration &c) { c.iceServersCount = -1; })},
      {"cert without key", make([&](rtcConfiguration &c) { c.certificatePemFile = "x.pem"; })},
      {"port range reversed", make([&](rtcConfiguration &c) { c.portRangeBegin = 6000, c.portRangeEnd = 5000; })},
      {"tiny mtu", make([&](rtcConfiguration &c) { c.mtu = 500; })},
      {"negative message size", make([&](rtcConfiguration &c) { c.maxMessageSize = -5; })},
  };
  // A refused configuration yields no id, so this loop has nothing to delete.
  for (const auto &c : cases) EXPECT_EQ(rtcCreatePeerConnection(&c.config), RTC_ERR_INVALID) << c.name;

  // Credentials in the user part, percent-decoded; every scheme and transport.
  const char *good[] = {"stun:127.0.0.1:3478", "turn:us%40er:p%3Ass@127.0.0.1:3478?transport=udp",
                        "turn:u:p@127.0.0.1?transport=tcp", "turns:u:p@[::1]:5349", "127.0.0.1"};
  rtcConfiguration ok = {};
  ok.iceServers = good;
  // The count must match the array above. There, us%40er stands for us@er and p%3Ass for p:ss:
  // unescaped, the @ and : would be taken as separators. The last entry shows that a bare host
  // without a scheme is accepted too.
  ok.iceServersCount = 5;
  int pc = rtcCreatePeerConnection(&ok);
  EXPECT_GT(pc, 0);
  rtcDeletePeerConnection(pc);
}
