// The application-driven exchange: offers, remote descriptions with the media-section limit,
// and remote candidates buffered until the description is set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_rtc.h"
#include "fake_session.h"
#include "session.h"
#include "tavik_webrtc.h"

namespace {

struct Seen {
  std::vector<std::pair<int, std::string>> descriptions;
};
void on_desc(tkrtc_session *, int type, const char *sdp, void *u) {
  static_cast<Seen *>(u)->descriptions.emplace_back(type, sdp);
}

class Exchange : public FakeSession {
 protected:
  void SetUp() override {
    FakeSession::SetUp();
    cb.user_data = &seen;
    cb.on_local_description = on_desc;
    create();
  }

  Seen seen;
};

std::string sdp_with_sections(int n) {
  std::string t = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < n; ++i) t += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:" + std::to_string(i) + "\r\n";
  return t;
}

TEST_F(Exchange, MediaSectionLimit) {
  struct Case {
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {sdp_with_sections(4), true},
      {sdp_with_sections(5), false},
      {"m=video 9\nm=audio 9\nm=audio 9\nm=application 9\n", true},  // one at the very start counts
      {"m=video 9\nm=audio 9\nm=audio 9\nm=application 9\nm=x\n", false},
      {sdp_with_sections(4) + "a=x m=audio\r\nxm=audio\r\n", true},  // not at a line start
      {sdp_with_sections(4) + "\nm=", false},                        // bare "m=" after a line feed
      {sdp_with_sections(4) + "a=x\rm=video", true},                 // a lone CR does not start a line
      // The stack trims spaces, tabs and carriage returns from the front of a line.
      {sdp_with_sections(4) + " m=video 9", false},
      {sdp_with_sections(4) + "\tm=video 9", false},
      {sdp_with_sections(4) + "\rm=video", false},
      {sdp_with_sections(3) + " \t\r m=video 9\r\n", true},
      {" m=video 9\n\tm=audio 9\n  m=audio 9\n\r\tm=application 9\n m=x\n", false},
      {"", true},
  };
  for (const Case &k : cases) EXPECT_EQ(tkrtc_internal::media_sections_within(k.text.c_str(), 4), k.within) << k.text;

  EXPECT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_ANSWER, sdp_with_sections(5).c_str()), TKRTC_ERR_SIGNALING);
  // Sixty sections, each written behind a tab, are as many sections to the stack.
  std::string indented = sdp_with_sections(0);
  for (int i = 0; i < 60; ++i) indented += "\tm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  EXPECT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_ANSWER, indented.c_str()), TKRTC_ERR_SIGNALING);
  EXPECT_TRUE(fake_rtc::remote_descriptions().empty());  // nothing applied
  EXPECT_FALSE(s->remote.description_set);
  EXPECT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_ANSWER, sdp_with_sections(4).c_str()), TKRTC_OK);
  ASSERT_EQ(fake_rtc::remote_descriptions().size(), 1u);
  EXPECT_EQ(fake_rtc::remote_descriptions()[0].first, "answer");
}

TEST_F(Exchange, OfferAndAnswer) {
  EXPECT_EQ(tkrtc_create_offer(s), TKRTC_OK);
  ASSERT_EQ(seen.descriptions.size(), 1u);
  EXPECT_EQ(seen.descriptions[0].first, TKRTC_SDP_OFFER);

  // Applying an offer produces a local answer; applying an answer produces nothing.
  EXPECT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_OFFER, "v=0\r\n"), TKRTC_OK);
  ASSERT_EQ(seen.descriptions.size(), 2u);
  EXPECT_EQ(seen.descriptions[1].first, TKRTC_SDP_ANSWER);
  EXPECT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_ANSWER, "v=0\r\n"), TKRTC_OK);
  // An unknown type is applied as an offer but answers nothing.
  EXPECT_EQ(tkrtc_set_remote_description(s, 7, "v=0\r\n"), TKRTC_OK);
  EXPECT_EQ(seen.descriptions.size(), 2u);
  const auto applied = fake_rtc::remote_descriptions();
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0].first, "offer");
  EXPECT_EQ(applied[1].first, "answer");
  EXPECT_EQ(applied[2].first, "offer");
  EXPECT_EQ(fake_rtc::local_description_requests(), (std::vector<std::string>{"offer", "answer"}));
}

TEST_F(Exchange, RefusalsKeepTheSessionUsable) {
  EXPECT_EQ(tkrtc_create_offer(nullptr), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_remote_description(nullptr, 0, "v=0"), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_remote_description(s, 0, nullptr), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_add_remote_candidate(nullptr, "c", "0"), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_add_remote_candidate(s, nullptr, "0"), TKRTC_ERR_INVALID);

  fake_rtc::knobs().local_offer_result = -2;
  EXPECT_EQ(tkrtc_create_offer(s), TKRTC_ERR_SIGNALING);
  fake_rtc::knobs().local_offer_result = 0;

  // A description the stack refuses leaves the flag clear and the buffer in place.
  tkrtc_add_remote_candidate(s, "candidate:early", "0");
  fake_rtc::knobs().remote_description_result = -1;
  EXPECT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_OFFER, "garbage"), TKRTC_ERR_SIGNALING);
  EXPECT_FALSE(s->remote.description_set);
  EXPECT_EQ(s->remote.pending.size(), 1u);
  EXPECT_TRUE(fake_rtc::remote_candidates().empty());

  // A refused answer comes after the description was applied and the buffer flushed.
  fake_rtc::knobs().remote_description_result = 0;
  fake_rtc::knobs().local_answer_result = -2;
  EXPECT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_OFFER, "v=0\r\n"), TKRTC_ERR_SIGNALING);
  EXPECT_TRUE(s->remote.description_set);
  EXPECT_EQ(fake_rtc::remote_candidates().size(), 1u);

  // No peer connection: -1.
  const int32_t pc = s->ids.pc;
  s->ids.pc = -1;
  EXPECT_EQ(tkrtc_create_offer(s), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_remote_description(s, 0, "v=0"), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_add_remote_candidate(s, "c", "0"), TKRTC_ERR_INVALID);
  s->ids.pc = pc;
}

TEST_F(Exchange, CandidatesWaitForTheDescriptionInOrder) {
  for (int i = 0; i < 70; ++i) {
    const std::string c = "candidate:" + std::to_string(i);
    // The buffer holds 64; the caller learns that the rest were refused.
    EXPECT_EQ(tkrtc_add_remote_candidate(s, c.c_str(), i % 2 == 0 ? "0" : nullptr),
              i < 64 ? TKRTC_OK : TKRTC_ERR_INVALID)
        << i;
  }
  EXPECT_TRUE(fake_rtc::remote_candidates().empty());
  ASSERT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_ANSWER, "v=0\r\n"), TKRTC_OK);
  auto applied = fake_rtc::remote_candidates();
  ASSERT_EQ(applied.size(), 64u);  // the other six were dropped
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(applied[i].candidate, "candidate:" + std::to_string(i));
    if (i % 2 == 0) {
      EXPECT_EQ(applied[i].mid, std::optional<std::string>("0"));
    } else {
      EXPECT_FALSE(applied[i].mid.has_value());  // no mid reaches the stack as none
    }
  }
  EXPECT_TRUE(s->remote.pending.empty());

  // After the description every candidate goes straight to the stack.
  EXPECT_EQ(tkrtc_add_remote_candidate(s, "candidate:late", ""), TKRTC_OK);
  applied = fake_rtc::remote_candidates();
  ASSERT_EQ(applied.size(), 65u);
  EXPECT_EQ(applied.back().candidate, "candidate:late");
  EXPECT_FALSE(applied.back().mid.has_value());
}

TEST_F(Exchange, RemoteCandidatesAreBoundedPerPeerConnection) {
  const auto add = [&](int i) {
    const std::string c = "candidate:" + std::to_string(i);
    return tkrtc_add_remote_candidate(s, c.c_str(), "0");
  };
  // 64 wait for the description and count against the peer connection's share once applied.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(add(i), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_ANSWER, "v=0\r\n"), TKRTC_OK);
  for (int i = 64; i < int(tkrtc_internal::kMaxRemoteCandidates); ++i) ASSERT_EQ(add(i), TKRTC_OK) << i;
  EXPECT_EQ(fake_rtc::remote_candidates().size(), tkrtc_internal::kMaxRemoteCandidates);
  // The excess is refused with an error, not accepted and silently lost.
  EXPECT_EQ(add(1000), TKRTC_ERR_INVALID);
  EXPECT_EQ(add(1001), TKRTC_ERR_INVALID);
  EXPECT_EQ(fake_rtc::remote_candidates().size(), tkrtc_internal::kMaxRemoteCandidates);
  EXPECT_EQ(fake_rtc::remote_candidates().back().candidate, "candidate:255");
  // What the signaling's read loop hands over is refused the same way.
  EXPECT_FALSE(tkrtc_internal::apply_or_buffer_remote_candidate(s, "candidate:1002", "0"));

  // A rebuilt peer connection (as the built-in signaling makes between attempts) starts afresh.
  fake_rtc::clear_records();
  tkrtc_internal::teardown_pc(s);
  s->remote.description_set = false;
  ASSERT_TRUE(tkrtc_internal::build_pc(s));
  ASSERT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_ANSWER, "v=0\r\n"), TKRTC_OK);
  EXPECT_EQ(add(2000), TKRTC_OK);
  ASSERT_EQ(fake_rtc::remote_candidates().size(), 1u);
  EXPECT_EQ(fake_rtc::remote_candidates()[0].pc, s->ids.pc.load());
}

TEST_F(Exchange, CandidateLengthLimits) {
  ASSERT_EQ(tkrtc_set_remote_description(s, TKRTC_SDP_ANSWER, "v=0\r\n"), TKRTC_OK);
  const std::string c1024(1024, 'c'), c1025(1025, 'c'), m64(64, 'm'), m65(65, 'm');
  EXPECT_EQ(tkrtc_add_remote_candidate(s, c1025.c_str(), "0"), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_add_remote_candidate(s, "candidate:x", m65.c_str()), TKRTC_ERR_INVALID);
  // What the signaling's read loop hands over is refused the same way.
  EXPECT_FALSE(tkrtc_internal::apply_or_buffer_remote_candidate(s, c1025, "0"));
  EXPECT_TRUE(fake_rtc::remote_candidates().empty());
  EXPECT_EQ(tkrtc_add_remote_candidate(s, c1024.c_str(), m64.c_str()), TKRTC_OK);
  const auto applied = fake_rtc::remote_candidates();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].candidate, c1024);
  EXPECT_EQ(applied[0].mid, std::optional<std::string>(m64));
}

}  // namespace

// How the codec check reads a description's video section (mid "video"), which the other end
// writes: only that section counts, port 0 rejects it, and of its encoding names only a few
// short plain ones are taken, since they end up in the on_error text.
TEST(VideoSection, ReadsTheVideoSectionOnly) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    const char *name;
    std::string body;
    bool present, rejected;
    std::vector<std::string> codecs;
  };
  std::string many = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\n";
  for (int i = 0; i < 12; ++i) many += "a=rtpmap:" + std::to_string(96 + i) + " C" + std::to_string(i) + "/90000\r\n";
  const Case cases[] = {
      {"none", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\na=rtpmap:111 opus/48000/2\r\n", false, false, {}},
      {"after another section, names in upper case once",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\na=rtpmap:111 opus/48000/2\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=rtpmap:96 h264/90000\r\na=mid:video\r\n"
       "a=rtpmap:97 H264/90000\r\na=rtpmap:98 H265/90000\r\n",
       true,
       false,
       {"H264", "H265"}},
      {"rejected", "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\na=rtpmap:96 H264/90000\r\n", true, true, {"H264"}},
      {"another mid is not ours",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n",
       false,
       false,
       {}},
      {"names that are not plain tokens are left out",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=mid:video\r\na=rtpmap:96 H2<b>64/90000\r\n"
       "a=rtpmap:97 " +
           std::string(40, 'X') + "/90000\r\na=rtpmap:98 VP8/90000\r\n",
       true,
       false,
       {"VP8"}},
      {"at most eight", many, true, false, {"C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const tkrtc_internal::VideoSection v = tkrtc_internal::video_section(head + c.body);
    EXPECT_EQ(v.present, c.present);
    EXPECT_EQ(v.rejected, c.rejected);
    EXPECT_EQ(v.codecs, c.codecs);
  }
}
