// The session's peer connection: building it with its tracks, Opus state and "meta" data
// channel, deleting its children, and the trampolines through which the WebRTC stack reports
// back with the session as its user pointer.
#include <climits>
#include <cstring>
#include <string>

#include <opus.h>
#include <rtc/rtc.h>

#include "media_constants.h"
#include "media_receive.h"
#include "session.h"
#include "transport_hooks.h"

#include "nack_requester/nack_chain.h"
#include "nack_requester/nack_requester.h"

namespace tkrtc_internal {
namespace {

// Every track of a session belongs to one media stream; the receiving end groups them by it.
constexpr const char *kStreamId = "tavik-stream";
constexpr const char *kDataChannelLabel = "meta";

constexpr uint32_t kVideoSsrc = 0xF0000001u;
constexpr uint32_t kAudioSsrc = 0xF0000002u;
constexpr uint32_t kMicSsrc = 0xF0000003u;

// Packets the sent video keeps for answering NACKs: about a second of a 4 Mbit/s stream. A
// keyframe leaves in one burst, and the viewer asks for a lost packet only once it has seen
// packets behind the gap, so only a unit that fits the history whole can be repaired: with at
// most RTC_DEFAULT_MAX_FRAGMENT_SIZE bytes of the unit in each packet, units of up to about
// 600 KB (the limit the header states; the NACK responder warns of a larger one).
constexpr unsigned kNackResponderPackets = 512;
static_assert(kNackResponderPackets <= tkrtc_nack::NackRequester::kMaxHeldPackets &&
                  uint64_t(kNackResponderPackets) * (12 + RTC_DEFAULT_MAX_FRAGMENT_SIZE) <=
                      tkrtc_nack::NackRequester::kMaxHeldBytes,
              "a viewer must be able to hold a whole repairable unit while it waits for a resend");

// The receiving video waits at most 150 ms for a missing packet and asks again at most 4
// times, at least 30 ms apart: long enough for a LAN resend, short enough not to stall video.
constexpr unsigned kNackHoldMs = 150;
constexpr unsigned kNackIntervalMs = 30;
constexpr int kNackMaxRequests = 4;

constexpr int kDefaultAudioBitrate = 64000;
constexpr int kDefaultMicBitrate = 32000;

int payload_type(uint8_t configured, int fallback) { return configured == 0 ? fallback : configured; }

bool h265(const tkrtc_session *s) { return s->config.video_codec == TKRTC_CODEC_H265; }

bool video_received(const tkrtc_session *s) { return s->config.video_codec != 0 && !s->send_video; }
bool audio_received(const tkrtc_session *s) { return s->config.audio_enabled == 1 && !s->send_audio; }
bool mic_received(const tkrtc_session *s) { return s->config.mic_enabled == 1 && !s->send_mic; }
bool viewer(const tkrtc_session *s) { return s->config.role == TKRTC_ROLE_VIEWER; }

// kbit/s from the configuration to bit/s, without overflowing on absurd values.
int opus_bitrate(int32_t kbps, int fallback) {
  if (kbps == 0) return fallback;
  long long bps = static_cast<long long>(kbps) * 1000;
  if (bps > INT_MAX) bps = INT_MAX;
  if (bps < INT_MIN) bps = INT_MIN;
  return static_cast<int>(bps);
}

int add_track(int pc, rtcDirection dir, rtcCodec codec, int pt, uint32_t ssrc, const char *mid) {
  rtcTrackInit init;
  std::memset(&init, 0, sizeof init);
  init.direction = dir;
  init.codec = codec;
  init.payloadType = pt;
  init.ssrc = ssrc;
  init.mid = mid;
  init.name = mid;
  init.msid = kStreamId;
  init.trackId = mid;
  init.profile = nullptr;
  return rtcAddTrackEx(pc, &init);
}

rtcPacketizerInit packetizer_init(uint32_t ssrc, const char *cname, int pt, uint32_t clock) {
  rtcPacketizerInit init;
  std::memset(&init, 0, sizeof init);
  init.ssrc = ssrc;
  init.cname = cname;
  init.payloadType = static_cast<uint8_t>(pt);
  init.clockRate = clock;
  init.sequenceNumber = 0;
  init.timestamp = 0;
  init.maxFragmentSize = 0;  // the stack's default
  // The application's access units carry Annex-B start codes of either length.
  init.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
  return init;
}

void chain_nack_requester(int tr) { rtcChainRtcpNackRequester(tr, kNackHoldMs, kNackIntervalMs, kNackMaxRequests); }

void setup_sent_video(tkrtc_session *s, int tr, int pt) {
  rtcPacketizerInit init = packetizer_init(kVideoSsrc, "video", pt, kVideoClock);
  if (h265(s))
    rtcSetH265Packetizer(tr, &init);
  else
    rtcSetH264Packetizer(tr, &init);
  rtcChainRtcpSrReporter(tr);
  rtcChainRtcpNackResponder(tr, kNackResponderPackets);
  rtcSetUserPointer(tr, s);
  rtcChainPliHandler(tr, on_pli_tramp);
}

void setup_received_video(tkrtc_session *s, int tr) {
  rtcSetUserPointer(tr, s);
  if (h265(s))
    rtcSetH265Depacketizer(tr, RTC_NAL_SEPARATOR_START_SEQUENCE);
  else
    rtcSetH264Depacketizer(tr, RTC_NAL_SEPARATOR_START_SEQUENCE);
  rtcChainRtcpReceivingSession(tr);
  chain_nack_requester(tr);
  rtcSetFrameCallback(tr, on_video_frame_tramp);
}

void setup_sent_opus(int tr, uint32_t ssrc, const char *cname, int pt) {
  rtcPacketizerInit init = packetizer_init(ssrc, cname, pt, kOpusRate);
  rtcSetOpusPacketizer(tr, &init);
  rtcChainRtcpSrReporter(tr);
}

void setup_received_opus(tkrtc_session *s, int tr, rtcFrameCallbackFunc cb) {
  rtcSetUserPointer(tr, s);
  rtcSetOpusDepacketizer(tr);
  rtcChainRtcpReceivingSession(tr);
  rtcSetFrameCallback(tr, cb);
}

tkrtc_session *session_of(void *ptr) { return static_cast<tkrtc_session *>(ptr); }

void discard_track(int tr) {
  rtcSetUserPointer(tr, nullptr);
  rtcSetFrameCallback(tr, nullptr);
  rtcDeleteTrack(tr);
}

void discard_channel(int dc) {
  rtcSetUserPointer(dc, nullptr);
  rtcSetMessageCallback(dc, nullptr);
  rtcDeleteDataChannel(dc);
}

void clear_pc_callbacks(int pc) {
  rtcSetStateChangeCallback(pc, nullptr);
  rtcSetLocalDescriptionCallback(pc, nullptr);
  rtcSetLocalCandidateCallback(pc, nullptr);
  rtcSetTrackCallback(pc, nullptr);
  rtcSetDataChannelCallback(pc, nullptr);
  rtcSetUserPointer(pc, nullptr);
}

}  // namespace

void ensure_audio_encoder(tkrtc_session *s) {
  s->audio.ensure_encoder(OPUS_APPLICATION_AUDIO, opus_bitrate(s->config.audio_bitrate_kbps, kDefaultAudioBitrate));
}

void ensure_audio_decoder(tkrtc_session *s) { s->audio.ensure_decoder(); }

void ensure_mic_encoder(tkrtc_session *s) {
  s->mic.ensure_encoder(OPUS_APPLICATION_VOIP, opus_bitrate(s->config.mic_bitrate_kbps, kDefaultMicBitrate));
}

void ensure_mic_decoder(tkrtc_session *s) { s->mic.ensure_decoder(); }

void remember_track(tkrtc_session *s, int32_t id) {
  if (id < 0) return;
  std::lock_guard<std::mutex> lock(s->children_mutex);
  s->tracks.push_back(id);
}

void remember_channel(tkrtc_session *s, int32_t id) {
  if (id < 0) return;
  std::lock_guard<std::mutex> lock(s->children_mutex);
  s->channels.push_back(id);
}

void delete_children(tkrtc_session *s) {
  std::vector<int32_t> tracks;
  std::vector<int32_t> channels;
  {
    std::lock_guard<std::mutex> lock(s->children_mutex);
    tracks.swap(s->tracks);
    channels.swap(s->channels);
  }
  // The stack's delete calls wait for callbacks in flight, so they run without the lock.
  for (int32_t tr : tracks) discard_track(tr);
  for (int32_t dc : channels) discard_channel(dc);
}

void delete_pc(tkrtc_session *s, int pc) {
  if (pc >= 0) {
    clear_pc_callbacks(pc);
    delete_children(s);
    rtcClosePeerConnection(pc);
    rtcDeletePeerConnection(pc);
  } else {
    delete_children(s);
  }
}

void teardown_pc(tkrtc_session *s) {
  delete_pc(s, s->ids.pc.load());
  s->ids.pc = -1;
  s->ids.forget_children();
}

bool build_pc(tkrtc_session *s) {
  s->state = TKRTC_STATE_NEW;
  s->video_refused = false;

  rtcConfiguration cfg;
  std::memset(&cfg, 0, sizeof cfg);
  if (!s->ice_server_ptrs.empty()) {
    cfg.iceServers = s->ice_server_ptrs.data();
    cfg.iceServersCount = s->ice_server_ptrs.size() > static_cast<size_t>(INT_MAX)
                              ? INT_MAX
                              : static_cast<int>(s->ice_server_ptrs.size());
  }
  // Descriptions are made only when the application or the signaling asks for one.
  cfg.disableAutoNegotiation = true;
  cfg.maxMessageSize = static_cast<int>(kMaxDataMessage);

  const int pc = rtcCreatePeerConnection(&cfg);
  s->ids.pc = pc;
  if (pc < 0) return false;

  rtcSetUserPointer(pc, s);
  rtcSetStateChangeCallback(pc, on_state_tramp);
  rtcSetLocalDescriptionCallback(pc, on_localdesc_tramp);
  rtcSetLocalCandidateCallback(pc, on_localcand_tramp);

  if (video_received(s) || audio_received(s) || mic_received(s)) rtcSetTrackCallback(pc, on_track_tramp);

  const rtcCodec video_codec = h265(s) ? RTC_CODEC_H265 : RTC_CODEC_H264;
  const int video_pt = payload_type(s->config.video_payload_type, kDefaultVideoPayloadType);
  const int audio_pt = payload_type(s->config.audio_payload_type, kDefaultAudioPayloadType);
  const int mic_pt = payload_type(s->config.mic_payload_type, kDefaultMicPayloadType);

  // Video.
  int tr = -1;
  if (s->send_video) {
    tr = add_track(pc, RTC_DIRECTION_SENDONLY, video_codec, video_pt, kVideoSsrc, "video");
    if (tr >= 0) setup_sent_video(s, tr, video_pt);
  } else if (video_received(s) && viewer(s)) {
    tr = add_track(pc, RTC_DIRECTION_RECVONLY, video_codec, video_pt, kVideoSsrc, "video");
    if (tr >= 0) setup_received_video(s, tr);
  }
  s->ids.video_track = tr;

  // Host audio.
  tr = -1;
  if (s->send_audio) {
    tr = add_track(pc, RTC_DIRECTION_SENDONLY, RTC_CODEC_OPUS, audio_pt, kAudioSsrc, "audio");
    if (tr >= 0) {
      setup_sent_opus(tr, kAudioSsrc, "audio", audio_pt);
      ensure_audio_encoder(s);
    }
  } else if (audio_received(s) && viewer(s)) {
    tr = add_track(pc, RTC_DIRECTION_RECVONLY, RTC_CODEC_OPUS, audio_pt, kAudioSsrc, "audio");
    if (tr >= 0) {
      ensure_audio_decoder(s);
      setup_received_opus(s, tr, on_audio_frame_tramp);
    }
  }
  s->ids.audio_track = tr;

  // Microphone.
  tr = -1;
  if (s->config.mic_enabled == 1) {
    if (s->send_mic) {
      tr = add_track(pc, RTC_DIRECTION_SENDONLY, RTC_CODEC_OPUS, mic_pt, kMicSsrc, "mic");
      if (tr >= 0) {
        setup_sent_opus(tr, kMicSsrc, "mic", mic_pt);
        ensure_mic_encoder(s);
      }
    } else if (viewer(s)) {
      tr = add_track(pc, RTC_DIRECTION_RECVONLY, RTC_CODEC_OPUS, mic_pt, kMicSsrc, "mic");
      if (tr >= 0) {
        ensure_mic_decoder(s);
        setup_received_opus(s, tr, on_mic_frame_tramp);
      }
    }
  }
  s->ids.mic_track = tr;

  // The "meta" data channel: the viewer opens it, the host accepts it.
  int dc = -1;
  if (s->config.data_channel != 0) {
    if (viewer(s)) {
      dc = rtcCreateDataChannel(pc, kDataChannelLabel);
      if (dc >= 0) {
        rtcSetUserPointer(dc, s);
        rtcSetMessageCallback(dc, on_data_message_tramp);
      }
    } else {
      rtcSetDataChannelCallback(pc, on_datachannel_tramp);
    }
  }
  s->ids.data_channel = dc;

  remember_track(s, s->ids.video_track);
  remember_track(s, s->ids.audio_track);
  remember_track(s, s->ids.mic_track);
  remember_channel(s, s->ids.data_channel);

  bool ok = true;
  if ((s->send_video || (video_received(s) && viewer(s))) && s->ids.video_track < 0) ok = false;
  if ((s->send_audio || (audio_received(s) && viewer(s))) && s->ids.audio_track < 0) ok = false;
  if (s->config.mic_enabled == 1 && (s->send_mic || viewer(s)) && s->ids.mic_track < 0) ok = false;
  if (s->config.data_channel != 0 && viewer(s) && s->ids.data_channel < 0) ok = false;
  if (ok) return true;

  teardown_pc(s);
  return false;
}

void on_state_tramp(int pc, rtcState state, void *ptr) {
  tkrtc_session *s = session_of(ptr);
  if (s == nullptr) return;
  const int reported = int(state);
  const int value = (reported >= TKRTC_STATE_CONNECTING && reported <= TKRTC_STATE_CLOSED) ? reported : TKRTC_STATE_NEW;
  s->state = value;
  report_state(s, value);
}

void on_localdesc_tramp(int pc, const char *sdp, const char *type, void *ptr) {
  tkrtc_session *s = session_of(ptr);
  if (s == nullptr) return;
  const bool answer = type != nullptr && std::strcmp(type, "answer") == 0;
  const char *text = sdp != nullptr ? sdp : "";
  try {
    std::lock_guard<std::mutex> lock(s->transport_mutex);
    if (s->transport) transport_send_sdp(*s->transport, answer, text);
  } catch (...) {
    // An allocation failure loses this description for the signaling only.
  }
  if (s->callbacks.on_local_description != nullptr)
    s->callbacks.on_local_description(s, answer ? TKRTC_SDP_ANSWER : TKRTC_SDP_OFFER, text, s->callbacks.user_data);
}

void on_localcand_tramp(int pc, const char *cand, const char *mid, void *ptr) {
  tkrtc_session *s = session_of(ptr);
  if (s == nullptr) return;
  const char *text = cand != nullptr ? cand : "";
  try {
    std::lock_guard<std::mutex> lock(s->transport_mutex);
    if (s->transport) transport_send_candidate(*s->transport, mid != nullptr ? mid : "", text);
  } catch (...) {}
  if (s->callbacks.on_local_candidate != nullptr) s->callbacks.on_local_candidate(s, text, mid, s->callbacks.user_data);
}

void on_track_tramp(int pc, int tr, void *ptr) {
  tkrtc_session *s = session_of(ptr);
  if (s == nullptr) {
    discard_track(tr);
    return;
  }
  if (tr == s->ids.video_track || tr == s->ids.audio_track || tr == s->ids.mic_track) return;

  char mid[64];
  std::memset(mid, 0, sizeof mid);
  rtcGetTrackMid(tr, mid, sizeof mid);

  // At most one remote track per stream; the stack delivers track callbacks one at a time.
  std::atomic<int32_t> *slot = nullptr;
  if (std::strcmp(mid, "mic") == 0)
    slot = &s->ids.mic_track;
  else if (std::strcmp(mid, "audio") == 0)
    slot = &s->ids.audio_track;
  else if (std::strcmp(mid, "video") == 0)
    slot = &s->ids.video_track;
  if (slot == nullptr || *slot >= 0) {
    discard_track(tr);
    return;
  }

  remember_track(s, tr);
  if (slot == &s->ids.mic_track) {
    ensure_mic_decoder(s);
    setup_received_opus(s, tr, on_mic_frame_tramp);
  } else if (slot == &s->ids.audio_track) {
    ensure_audio_decoder(s);
    setup_received_opus(s, tr, on_audio_frame_tramp);
  } else {
    setup_received_video(s, tr);
  }
  *slot = tr;
}

void on_datachannel_tramp(int pc, int dc, void *ptr) {
  tkrtc_session *s = session_of(ptr);
  if (s == nullptr) {
    discard_channel(dc);
    return;
  }
  char label[16];
  std::memset(label, 0, sizeof label);
  const bool labelled = rtcGetDataChannelLabel(dc, label, sizeof label) >= 0;
  if (s->ids.data_channel < 0 && labelled && std::strcmp(label, kDataChannelLabel) == 0) {
    remember_channel(s, dc);
    s->ids.data_channel = dc;
    rtcSetUserPointer(dc, s);
    rtcSetMessageCallback(dc, on_data_message_tramp);
    return;
  }
  discard_channel(dc);
}

void on_data_message_tramp(int dc, const char *message, int size, void *ptr) {
  tkrtc_session *s = session_of(ptr);
  // A negative size marks a text message; only binary messages reach the application.
  if (s == nullptr || size < 0 || message == nullptr) return;
  if (s->callbacks.on_data != nullptr)
    s->callbacks.on_data(s, reinterpret_cast<const uint8_t *>(message), static_cast<size_t>(size),
                         s->callbacks.user_data);
}

void on_pli_tramp(int tr, void *ptr) {
  tkrtc_session *s = session_of(ptr);
  // The PLI handler stays chained on the sent video track and may fire while the session is
  // being destroyed; only a session still registered is called, and destruction (which takes
  // this lock first) waits for a callback that is running.
  std::lock_guard<std::mutex> lock(g_live_mtx);
  if (s == nullptr || g_live.count(s) == 0) return;
  if (s->callbacks.on_keyframe_request != nullptr) s->callbacks.on_keyframe_request(s, s->callbacks.user_data);
}

}  // namespace tkrtc_internal
