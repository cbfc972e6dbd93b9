// What build_pc hands the WebRTC stack for each configuration, which remote tracks and
// channels a session accepts, and how the trampolines translate the stack's reports.
#include <gtest/gtest.h>

#include <opus.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_rtc.h"
#include "fake_session.h"
#include "session.h"
#include "tavik_webrtc.h"

namespace {

using fake_rtc::Entity;
using Chain = std::vector<std::string>;

struct Events {
  std::vector<int> states;
  std::vector<std::pair<int, std::string>> descriptions;
  std::vector<std::pair<std::string, std::string>> candidates;
  std::vector<std::string> data;
  int keyframes = 0;
};

void ev_state(tkrtc_session *, int st, void *u) { static_cast<Events *>(u)->states.push_back(st); }
void ev_desc(tkrtc_session *, int type, const char *sdp, void *u) {
  static_cast<Events *>(u)->descriptions.emplace_back(type, sdp);
}
// A std::string cannot be built from a null pointer, so a null mid is recorded as a marker, which
// also keeps it apart from an empty mid.
void ev_cand(tkrtc_session *, const char *c, const char *mid, void *u) {
  static_cast<Events *>(u)->candidates.emplace_back(c, mid != nullptr ? mid : "<null>");
}
// Copies by length rather than up to a terminator, so messages with zero bytes inside are kept
// whole.
void ev_data(tkrtc_session *, const uint8_t *d, size_t n, void *u) {
  static_cast<Events *>(u)->data.emplace_back(reinterpret_cast<const char *>(d), n);
}
void ev_keyframe(tkrtc_session *, void *u) { static_cast<Events *>(u)->keyframes++; }
// The two frame callbacks do nothing; what counts is whether their pointers are installed, since
// that decides if a stream is sent or received. The audio one serves both on_audio_frame and
// on_mic_frame.
void ev_video(tkrtc_session *, const uint8_t *, size_t, uint64_t, bool, void *) {}
void ev_audio(tkrtc_session *, const int16_t *, int, int, int, uint64_t, void *) {}

// A test adjusts config and cb first and then calls create() itself, because the session is built
// from them at that moment. TearDown() destroys a session that is still there before events goes
// out of scope, so user_data stays valid for as long as the session can report.
class PeerConnection : public FakeSession {
 protected:
  // The three frame callbacks stay null here. A test that installs none of them gets a session
  // that sends its enabled streams; to receive one, it must set the matching callback before
  // create().
  void SetUp() override {
    FakeSession::SetUp();
    cb.user_data = &events;
    cb.on_state = ev_state;
    cb.on_local_description = ev_desc;
    cb.on_local_candidate = ev_cand;
    cb.on_data = ev_data;
    cb.on_keyframe_request = ev_keyframe;
  }
  Entity pc() { return fake_rtc::entity(s->ids.pc); }
  Entity track(int id) { return fake_rtc::entity(id); }

  // A full configuration: video, host audio, microphone and "meta".
  void full_config(int role) {
    // Payload types and bitrates are left at their defaults, which is where the 96, 111 and 112
    // expected below come from.
    config.role = role;
    config.video_codec = TKRTC_CODEC_H264;
    config.audio_enabled = 1;
    config.mic_enabled = 1;
    config.data_channel = 1;
  }

  Events events;
};

// Checks everything the stack was told about one track. The mid doubles as name and track id, and
// all tracks share one msid, which puts them in the same media stream on the remote side.
void expect_track(const Entity &t, rtcDirection dir, rtcCodec codec, int pt, uint32_t ssrc, const std::string &mid,
                  const Chain &chain) {
  SCOPED_TRACE(mid);
  EXPECT_EQ(t.direction, dir);
  EXPECT_EQ(t.codec, codec);
  EXPECT_EQ(t.payload_type, pt);
  EXPECT_EQ(t.ssrc, ssrc);
  EXPECT_EQ(t.mid, mid);
  EXPECT_EQ(t.name, mid);
  EXPECT_EQ(t.track_id, mid);
  EXPECT_EQ(t.msid, "tavik-stream");
  EXPECT_FALSE(t.has_profile);
  EXPECT_EQ(t.chain, chain);
}

// The handler chains are compared as whole lists, so a missing, extra or reordered handler fails
// the test. Only video has handlers for retransmission (NACK), and only sent video answers
// keyframe requests (PLI); Opus has the packet handler and the report handler alone.
const Chain kSentVideo = {"H264Packetizer", "SrReporter", "NackResponder", "PliHandler"};
const Chain kRecvVideo = {"H264Depacketizer", "ReceivingSession", "NackRequester"};
const Chain kSentOpus = {"OpusPacketizer", "SrReporter"};
const Chain kRecvOpus = {"OpusDepacketizer", "ReceivingSession"};

// The encoder writes its answer through the pointer. If the query fails, v stays 0 and matches
// none of the expected rates. The encoder itself must not be null.
int opus_bitrate(OpusEncoder *e) {
  opus_int32 v = 0;
  opus_encoder_ctl(e, OPUS_GET_BITRATE(&v));
  return v;
}
int opus_application(OpusEncoder *e) {
  opus_int32 v = 0;
  opus_encoder_ctl(e, OPUS_GET_APPLICATION(&v));
  return v;
}

// The video and audio callbacks are installed and the microphone one is not, so this viewer
// receives the first two streams and sends the third.
TEST_F(PeerConnection, ViewerReceivingVideoAndAudioSendsMicAndOpensMeta) {
  full_config(TKRTC_ROLE_VIEWER);
  cb.on_video_frame = ev_video;
  cb.on_audio_frame = ev_audio;
  create();

  EXPECT_FALSE(s->send_video);
  EXPECT_FALSE(s->send_audio);
  EXPECT_TRUE(s->send_mic);
  // Each stream keeps its own SSRC whatever the direction: the host test below expects the same
  // values for video and audio.
  expect_track(track(s->ids.video_track), RTC_DIRECTION_RECVONLY, RTC_CODEC_H264, 96, 0xF0000001, "video", kRecvVideo);
  expect_track(track(s->ids.audio_track), RTC_DIRECTION_RECVONLY, RTC_CODEC_OPUS, 111, 0xF0000002, "audio", kRecvOpus);
  expect_track(track(s->ids.mic_track), RTC_DIRECTION_SENDONLY, RTC_CODEC_OPUS, 112, 0xF0000003, "mic", kSentOpus);

  const Entity v = track(s->ids.video_track);
  EXPECT_EQ(v.user, s);
  EXPECT_NE(v.frame_cb, nullptr);
  EXPECT_EQ(v.nack_hold, 150u);
  EXPECT_EQ(v.nack_interval, 30u);
  EXPECT_EQ(v.nack_max, 4);
  EXPECT_NE(track(s->ids.audio_track).frame_cb, nullptr);

  const Entity mic = track(s->ids.mic_track);
  EXPECT_EQ(mic.packetizer.ssrc, 0xF0000003u);
  EXPECT_EQ(mic.packetizer_cname, "mic");
  EXPECT_EQ(mic.packetizer.payloadType, 112);
  // RTP carries Opus with a 48000 Hz clock whatever rate the samples are captured at, so this
  // value does not follow the input.
  EXPECT_EQ(mic.packetizer.clockRate, 48000u);
  EXPECT_EQ(mic.packetizer.sequenceNumber, 0);
  EXPECT_EQ(mic.packetizer.timestamp, 0u);

  // An ASSERT rather than an EXPECT, because the Opus queries that follow need a real encoder.
  ASSERT_NE(s->mic.encoder, nullptr);
  EXPECT_EQ(opus_application(s->mic.encoder), OPUS_APPLICATION_VOIP);
  EXPECT_EQ(opus_bitrate(s->mic.encoder), 32000);
  // Audio is only received here, so it has a decoder and no encoder; for the microphone it is the
  // sending half that exists.
  EXPECT_NE(s->audio.decoder, nullptr);
  EXPECT_EQ(s->audio.encoder, nullptr);
  // No microphone samples have been handed over yet, so the input rate is still 0, while the
  // channel count is already fixed at creation.
  EXPECT_EQ(s->mic.resampler.in_rate, 0u);
  EXPECT_EQ(s->mic.resampler.channels, 1);

  const Entity dc = fake_rtc::entity(s->ids.data_channel);
  EXPECT_EQ(dc.label, "meta");
  EXPECT_EQ(dc.user, s);
  EXPECT_NE(dc.message_cb, nullptr);

  const Entity p = pc();
  EXPECT_EQ(p.user, s);
  EXPECT_NE(p.state_cb, nullptr);
  EXPECT_NE(p.desc_cb, nullptr);
  EXPECT_NE(p.cand_cb, nullptr);
  EXPECT_NE(p.track_cb, nullptr);  // video and audio are received
  EXPECT_EQ(p.dc_cb, nullptr);     // the viewer opens the channel itself

  // Both lists are sorted before the comparison, so the test depends on which tracks the session
  // remembers and not on the order in which they were built.
  std::vector<int32_t> remembered = s->tracks;
  std::sort(remembered.begin(), remembered.end());
  std::vector<int32_t> want = {s->ids.video_track, s->ids.audio_track, s->ids.mic_track};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(remembered, want);
  EXPECT_EQ(s->channels, std::vector<int32_t>{s->ids.data_channel});
}

// The host receives the microphone but does not build a track for it. The id stays -1 until the
// viewer's track arrives through the track callback, and the data channel works the same way.
TEST_F(PeerConnection, HostSendsVideoAndAudioAndAcceptsTheViewersMicAndMeta) {
  full_config(TKRTC_ROLE_HOST);
  cb.on_mic_frame = ev_audio;
  create();

  expect_track(track(s->ids.video_track), RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 0xF0000001, "video", kSentVideo);
  expect_track(track(s->ids.audio_track), RTC_DIRECTION_SENDONLY, RTC_CODEC_OPUS, 111, 0xF0000002, "audio", kSentOpus);
  EXPECT_EQ(s->ids.mic_track, -1);
  EXPECT_EQ(s->ids.data_channel, -1);

  const Entity v = track(s->ids.video_track);
  EXPECT_EQ(v.nack_responder_count, 512u);
  // The packetizer finds the NAL units by their start codes, not by length prefixes, so the
  // encoded frames given to the host must contain start codes.
  EXPECT_EQ(v.packetizer.nalSeparator, RTC_NAL_SEPARATOR_START_SEQUENCE);
  EXPECT_EQ(v.packetizer.clockRate, 90000u);
  EXPECT_EQ(v.packetizer_cname, "video");
  EXPECT_EQ(v.packetizer.maxFragmentSize, 0);
  EXPECT_EQ(v.user, s);
  EXPECT_NE(v.pli_cb, nullptr);

  ASSERT_NE(s->audio.encoder, nullptr);
  EXPECT_EQ(opus_application(s->audio.encoder), OPUS_APPLICATION_AUDIO);
  // The configuration counts in kilobits and Opus in bits per second, so the default of 64 shows
  // up here as 64000.
  EXPECT_EQ(opus_bitrate(s->audio.encoder), 64000);
  EXPECT_EQ(s->audio.resampler.channels, 2);

  const Entity p = pc();
  EXPECT_NE(p.track_cb, nullptr);
  EXPECT_NE(p.dc_cb, nullptr);

  // The viewer's microphone and channel arrive and are accepted.
  const int mic = fake_rtc::remote_track(s->ids.pc, "mic");
  // Accepting the track does at run time what the build does for a received one: it stores the id,
  // sets the receiving chain, the user pointer and the frame callback, and provides a decoder.
  EXPECT_EQ(s->ids.mic_track, mic);
  EXPECT_EQ(track(mic).chain, kRecvOpus);
  EXPECT_EQ(track(mic).user, s);
  EXPECT_NE(track(mic).frame_cb, nullptr);
  EXPECT_NE(s->mic.decoder, nullptr);
  const int dc = fake_rtc::remote_channel(s->ids.pc, "meta");
  EXPECT_EQ(s->ids.data_channel, dc);
  EXPECT_NE(fake_rtc::entity(dc).message_cb, nullptr);
  EXPECT_EQ(fake_rtc::entity(dc).user, s);

  // Destruction deletes the accepted ones with the built ones.
  const int pcid = s->ids.pc;
  // The peer connection id was copied beforehand because s cannot be read after this call. Setting
  // s to null then keeps TearDown() from destroying the session a second time.
  tkrtc_session_destroy(s);
  s = nullptr;
  EXPECT_TRUE(fake_rtc::live_tracks(pcid).empty());
  EXPECT_TRUE(fake_rtc::live_channels(pcid).empty());
  EXPECT_TRUE(fake_rtc::entity(pcid).deleted);
}

// Which streams a session sends is decided by the frame callbacks it installs, not the role.
TEST_F(PeerConnection, StreamDirectionsFollowTheCallbacks) {
  // Role 1 is the host and 0 the viewer. The send flags and the track directions are separate
  // expectations, because a stream that is not sent may be received or have no track at all.
  struct Case {
    int role;
    bool video_cb, audio_cb, mic_cb;
    int32_t codec, audio_enabled, mic_enabled;
    bool send_video, send_audio, send_mic;
    rtcDirection video, audio, mic;  // UNKNOWN: no track
  };
  const rtcDirection S = RTC_DIRECTION_SENDONLY, R = RTC_DIRECTION_RECVONLY, N = RTC_DIRECTION_UNKNOWN;
  // An enabled stream without a frame callback is sent; with one it is received, and only a viewer
  // builds that track itself. In the second row the host has the microphone callback, so send_mic
  // is false and the track is absent until the viewer offers it. In the row with both values at 2,
  // audio is still sent, yet the microphone gets no track although its flag is true.
  const Case cases[] = {
      {1, false, false, false, 1, 1, 1, true, true, true, S, S, S},     // host without any frame callback
      {1, false, false, true, 1, 1, 1, true, true, false, S, S, N},     // host receiving the microphone
      {0, true, true, false, 1, 1, 1, false, false, true, R, R, S},     // viewer
      {0, false, false, false, 1, 1, 1, true, true, true, S, S, S},     // a viewer can send too
      {1, true, true, true, 1, 1, 1, false, false, false, N, N, N},     // a host never builds received tracks
      {0, true, true, true, 1, 1, 1, false, false, false, R, R, R},     // viewer receiving everything
      {0, false, false, false, 0, 0, 0, false, false, false, N, N, N},  // nothing enabled
      {1, false, false, false, 1, 2, 2, true, true, true, S, S, N},     // mic_enabled 2 makes no mic track
      {0, true, true, true, 1, 2, 0, false, false, false, R, N, N},     // audio_enabled 2 receives nothing
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "role " << k.role << " cbs " << k.video_cb << k.audio_cb << k.mic_cb
                                      << " enabled " << k.codec << k.audio_enabled << k.mic_enabled);
    fake_rtc::reset();
    tkrtc_config_default_sized(&config, sizeof config);
    config.role = k.role;
    config.video_codec = k.codec;
    config.audio_enabled = k.audio_enabled;
    config.mic_enabled = k.mic_enabled;
    tkrtc_callbacks c{};
    c.on_video_frame = k.video_cb ? ev_video : nullptr;
    c.on_audio_frame = k.audio_cb ? ev_audio : nullptr;
    c.on_mic_frame = k.mic_cb ? ev_audio : nullptr;
    tkrtc_session *x = nullptr;
    ASSERT_EQ(tkrtc_session_create_sized(&config, sizeof config, &c, sizeof c, &x), TKRTC_OK);
    EXPECT_EQ(x->send_video, k.send_video);
    EXPECT_EQ(x->send_audio, k.send_audio);
    EXPECT_EQ(x->send_mic, k.send_mic);
    // A negative id means that no track exists; it is mapped to the UNKNOWN direction that the
    // table uses for this.
    auto dir = [](int32_t id) { return id < 0 ? RTC_DIRECTION_UNKNOWN : fake_rtc::entity(id).direction; };
    EXPECT_EQ(dir(x->ids.video_track), k.video);
    EXPECT_EQ(dir(x->ids.audio_track), k.audio);
    EXPECT_EQ(dir(x->ids.mic_track), k.mic);
    tkrtc_session_destroy(x);
  }
}

TEST_F(PeerConnection, CodecAndPayloadTypesFromTheConfiguration) {
  config.role = TKRTC_ROLE_HOST;
  config.video_codec = TKRTC_CODEC_H265;
  config.video_payload_type = 102;
  config.audio_payload_type = 100;
  // No frame callback is installed, so this host sends its own microphone track as well, and all
  // three payload types can be checked on one session.
  config.mic_enabled = 1;
  config.mic_payload_type = 101;
  config.audio_bitrate_kbps = 128;
  config.mic_bitrate_kbps = 24;
  create();
  const Entity v = track(s->ids.video_track);
  EXPECT_EQ(v.codec, RTC_CODEC_H265);
  EXPECT_EQ(v.payload_type, 102);
  EXPECT_EQ(v.packetizer.payloadType, 102);
  EXPECT_EQ(v.chain.front(), "H265Packetizer");
  EXPECT_EQ(track(s->ids.audio_track).payload_type, 100);
  EXPECT_EQ(track(s->ids.mic_track).payload_type, 101);
  // Kilobits become bits per second: 128 gives 128000 here, and the microphone's 24 gives 24000.
  EXPECT_EQ(opus_bitrate(s->audio.encoder), 128000);
  EXPECT_EQ(opus_bitrate(s->mic.encoder), 24000);

  // Any other non-zero codec value behaves as H.264; a received H.265 track gets its depacketizer.
  for (int32_t codec : {1, 2, 3, -1}) {
    fake_rtc::reset();
    tkrtc_config c = config;
    c.role = TKRTC_ROLE_VIEWER;
    c.video_codec = codec;
    tkrtc_callbacks k{};
    // With this callback the viewer receives video, so its chain starts with a depacketizer, where
    // the host's chain above starts with a packetizer.
    k.on_video_frame = ev_video;
    tkrtc_session *x = nullptr;
    ASSERT_EQ(tkrtc_session_create_sized(&c, sizeof c, &k, sizeof k, &x), TKRTC_OK);
    const bool h265 = codec == 2;
    EXPECT_EQ(fake_rtc::entity(x->ids.video_track).codec, h265 ? RTC_CODEC_H265 : RTC_CODEC_H264) << codec;
    EXPECT_EQ(fake_rtc::entity(x->ids.video_track).chain.front(), h265 ? "H265Depacketizer" : "H264Depacketizer");
    tkrtc_session_destroy(x);
  }
}

// An encoder that Opus refuses (three channels) stays null; the track is made regardless.
TEST_F(PeerConnection, UnusableEncoderDoesNotFailTheBuild) {
  config.role = TKRTC_ROLE_HOST;
  config.audio_channels = 3;
  create();
  EXPECT_GE(s->ids.audio_track, 0);
  EXPECT_EQ(s->audio.encoder, nullptr);
}

TEST_F(PeerConnection, MissingRequiredElementFailsCreationCleanly) {
  struct Case {
    const char *what;
    int role;
    std::string fail_mid;
    bool fail_dc, fail_pc;
  };
  const Case cases[] = {
      {"sent video", 1, "video", false, false}, {"sent audio", 1, "audio", false, false},
      {"viewer mic", 0, "mic", false, false},   {"viewer meta", 0, "", true, false},
      {"peer connection", 0, "", false, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    fake_rtc::reset();
    // All three switches are written in every row, so a refusal set for one case cannot leak into
    // the next.
    fake_rtc::knobs().fail_track_mid = k.fail_mid;
    fake_rtc::knobs().fail_data_channel = k.fail_dc;
    fake_rtc::knobs().fail_create_pc = k.fail_pc;
    tkrtc_config c{};
    tkrtc_config_default_sized(&c, sizeof c);
    c.role = k.role;
    c.mic_enabled = 1;
    c.data_channel = 1;
    // Starts as a non-null dummy that is never followed, so the null check below proves that the
    // failed call cleared the output itself.
    tkrtc_session *x = reinterpret_cast<tkrtc_session *>(0x1);
    EXPECT_EQ(tkrtc_session_create_sized(&c, sizeof c, &cb, sizeof cb, &x), TKRTC_ERR_TRANSPORT);
    EXPECT_EQ(x, nullptr);
    // Nothing of the half-built session survives.
    EXPECT_EQ(fake_rtc::live_peer_connections(), 0);
    // Peer connections are exempt because the line above has already counted the live ones; any
    // track or channel that was made must be marked deleted.
    for (auto &[id, e] : fake_rtc::entities()) EXPECT_TRUE(e.deleted || e.kind == fake_rtc::Kind::PeerConnection) << id;
  }
  // A host needs neither a received track nor the channel at build time.
  fake_rtc::reset();
  fake_rtc::knobs().fail_data_channel = true;
  config.role = TKRTC_ROLE_HOST;
  config.data_channel = 1;
  create();
}

TEST_F(PeerConnection, RemoteTrackAcceptanceRules) {
  full_config(TKRTC_ROLE_HOST);
  cb.on_mic_frame = ev_audio;
  create();
  const int pcid = s->ids.pc;

  // The first microphone track takes the free slot. Everything offered after it must be turned
  // away without disturbing this id.
  const int first = fake_rtc::remote_track(pcid, "mic");
  EXPECT_EQ(s->ids.mic_track, first);
  struct Case {
    std::string mid;
    const char *why;
  };
  // A track is refused when its slot is taken, when its mid names no stream, when the host sends
  // that stream itself, or when the mid cannot be read, as with the 70 characters of the last
  // case.
  for (const Case &k :
       {Case{"mic", "second mic"}, Case{"screen", "unknown mid"}, Case{"video", "stream already sent"},
        Case{"audio", "stream already sent"}, Case{"", "no mid"}, Case{std::string(70, 'm'), "mid too long to read"}}) {
    const int tr = fake_rtc::remote_track(pcid, k.mid);
    const Entity e = fake_rtc::entity(tr);
    // A refused track is deleted and has neither the session pointer nor a frame callback, so
    // nothing arriving on it could reach the session.
    EXPECT_TRUE(e.deleted) << k.why;
    EXPECT_EQ(e.user, nullptr) << k.why;
    EXPECT_EQ(e.frame_cb, nullptr) << k.why;
  }
  EXPECT_EQ(s->ids.mic_track, first);
  EXPECT_FALSE(fake_rtc::entity(first).deleted);

  // A late track after destruction reaches the trampoline with no session and is deleted.
  tkrtc_session_destroy(s);
  s = nullptr;
  const int late = fake_rtc::remote_track(pcid, "mic");
  EXPECT_EQ(late, -1);  // the peer connection is gone in the fake: nothing to deliver to
  tkrtc_internal::on_track_tramp(pcid, 4242, nullptr);
}

TEST_F(PeerConnection, ViewerAcceptsRemoteVideoTrackOnlyWhenItHasNone) {
  // A viewer that sends video and receives nothing still accepts a remote track for a
  // received stream; here the microphone is received by a viewer with a track of its own.
  config.role = TKRTC_ROLE_VIEWER;
  config.mic_enabled = 1;
  cb.on_mic_frame = ev_audio;
  cb.on_video_frame = ev_video;
  create();
  // A viewer builds its received tracks during creation, so both slots are already filled before
  // any remote track is announced.
  ASSERT_GE(s->ids.mic_track, 0);
  ASSERT_GE(s->ids.video_track, 0);
  const int known = s->ids.video_track;
  // The stack may announce a track the session made itself. The id is recognised and the track
  // kept, whereas the next one has the same mid under a new id and is deleted as a duplicate.
  tkrtc_internal::on_track_tramp(s->ids.pc, known, s);  // already known: nothing happens
  EXPECT_FALSE(fake_rtc::entity(known).deleted);
  const int dup = fake_rtc::remote_track(s->ids.pc, "video");
  EXPECT_TRUE(fake_rtc::entity(dup).deleted);
}

TEST_F(PeerConnection, RemoteChannelAcceptanceRules) {
  full_config(TKRTC_ROLE_HOST);
  create();
  const int pcid = s->ids.pc;
  // The label must match exactly: a longer word, a capital letter, an empty label and one extra
  // byte at the end are all refused, and the slot stays free for the real channel.
  for (const char *label : {"metadata", "Meta", "", "meta\x01"}) {
    const int dc = fake_rtc::remote_channel(pcid, label);
    EXPECT_TRUE(fake_rtc::entity(dc).deleted) << label;
  }
  EXPECT_EQ(s->ids.data_channel, -1);
  const int meta = fake_rtc::remote_channel(pcid, "meta");
  EXPECT_EQ(s->ids.data_channel, meta);
  const int second = fake_rtc::remote_channel(pcid, "meta");
  // The slot holds one channel. The second is deleted even though its label is right, and the
  // first keeps its place.
  EXPECT_TRUE(fake_rtc::entity(second).deleted);
  EXPECT_EQ(s->ids.data_channel, meta);
  // A label longer than the 16-byte buffer cannot be read and is refused.
  tkrtc_session *x = nullptr;
  fake_rtc::reset();
  ASSERT_EQ(tkrtc_session_create_sized(&config, sizeof config, &cb, sizeof cb, &x), TKRTC_OK);
  // The label has 18 characters and needs 19 bytes with its terminator, so it fails while being
  // read; the shorter wrong labels above fit and fail in the comparison.
  const int longer = fake_rtc::remote_channel(x->ids.pc, "meta-and-much-more");
  EXPECT_TRUE(fake_rtc::entity(longer).deleted);
  EXPECT_EQ(x->ids.data_channel, -1);
  tkrtc_session_destroy(x);
}

TEST_F(PeerConnection, DataMessagesReachOnDataOnlyWhenBinary) {
  full_config(TKRTC_ROLE_VIEWER);
  create();
  const int dc = s->ids.data_channel;
  // The sign of the size tells the kinds apart: zero or more is binary, negative is text, here
  // minus the four letters and their terminator. The first message arrives with its inner zero
  // byte, the text is dropped, the empty binary one arrives as an empty string, and the null
  // pointer with a size of 3 is dropped. That leaves two events.
  fake_rtc::message(dc, "\x01\x02\x00\x03", 4);
  fake_rtc::message(dc, "text", -5);
  fake_rtc::message(dc, "", 0);
  fake_rtc::message(dc, nullptr, 3);
  ASSERT_EQ(events.data.size(), 2u);
  EXPECT_EQ(events.data[0], std::string("\x01\x02\x00\x03", 4));
  EXPECT_EQ(events.data[1], "");
}

TEST_F(PeerConnection, StateTrampolineStoresOnlyKnownStates) {
  create();
  const int pcid = s->ids.pc;
  struct Case {
    int reported, stored;
  };
  // States 1 to 5 pass through unchanged. For 6 and -1, which are not known states, both the
  // getter and the latest report to the application show 0.
  for (const Case &k :
       {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 5}, Case{0, 0}, Case{6, 0}, Case{-1, 0}}) {
    fake_rtc::state(pcid, k.reported);
    EXPECT_EQ(tkrtc_get_state(s), k.stored) << k.reported;
    EXPECT_EQ(events.states.back(), k.stored);
  }
  // No session: ignored, and nothing reaches this session.
  const size_t reports = events.states.size();
  // A connected report without a session must change neither the stored state, still 0 from the
  // last case, nor the number of reports.
  tkrtc_internal::on_state_tramp(pcid, RTC_CONNECTED, nullptr);
  EXPECT_EQ(tkrtc_get_state(s), 0);
  EXPECT_EQ(events.states.size(), reports);
}

TEST_F(PeerConnection, LocalDescriptionsAndCandidatesReachTheApplication) {
  create();
  const int pcid = s->ids.pc;
  fake_rtc::local_description(pcid, "sdp-a", "answer");
  fake_rtc::local_description(pcid, "sdp-o", "offer");
  fake_rtc::local_description(pcid, "sdp-p", "pranswer");
  fake_rtc::local_description(pcid, nullptr, nullptr);
  ASSERT_EQ(events.descriptions.size(), 4u);
  // Only the word answer gives type 1. An offer, a provisional answer and a null type all give 0,
  // and a null description reaches the application as an empty string.
  EXPECT_EQ(events.descriptions[0], (std::pair<int, std::string>{1, "sdp-a"}));
  EXPECT_EQ(events.descriptions[1], (std::pair<int, std::string>{0, "sdp-o"}));
  EXPECT_EQ(events.descriptions[2], (std::pair<int, std::string>{0, "sdp-p"}));
  EXPECT_EQ(events.descriptions[3], (std::pair<int, std::string>{0, ""}));

  fake_rtc::local_candidate(pcid, "candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "video");
  // The two null arguments are treated differently: the candidate arrives as an empty string,
  // while the mid is passed on as null, which ev_cand records as its marker.
  fake_rtc::local_candidate(pcid, nullptr, nullptr);
  ASSERT_EQ(events.candidates.size(), 2u);
  EXPECT_EQ(events.candidates[0].first, "candidate:1 1 UDP 1 127.0.0.1 5000 typ host");
  EXPECT_EQ(events.candidates[0].second, "video");
  EXPECT_EQ(events.candidates[1].first, "");
  EXPECT_EQ(events.candidates[1].second, "<null>");
}

TEST_F(PeerConnection, KeyframeRequestsOnlyForLiveSessions) {
  config.role = TKRTC_ROLE_HOST;
  create();
  // The id is copied now because the track is still addressed by it after the session is gone.
  const int tr = s->ids.video_track;
  fake_rtc::pli(tr);
  EXPECT_EQ(events.keyframes, 1);

  // Once destruction has begun (the session left the registry) a request is dropped, even
  // with a stale session pointer; the pointer is only compared, never followed.
  tkrtc_session *stale = s;
  tkrtc_session_destroy(s);
  s = nullptr;
  tkrtc_internal::on_pli_tramp(tr, stale);
  tkrtc_internal::on_pli_tramp(tr, nullptr);
  fake_rtc::pli(tr);  // the user pointer was cleared before the track was deleted
  // Of the four requests only the first, made while the session was alive, was counted.
  EXPECT_EQ(events.keyframes, 1);
}

}  // namespace
