// A recording stand-in for the WebRTC stack's flat interface, shared by the session and media
// suites. It keeps every peer connection, track and data channel the session makes, with their
// settings and handler chains, records what is sent on them with the track's RTP timestamp at
// the time, lets a test play the stack's part (remote tracks and channels, messages, PLIs,
// state changes) and can be told to refuse calls. It sends nothing anywhere.
#pragma once

#include <rtc/rtc.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_rtc {

enum class Kind { PeerConnection, Track, DataChannel };

struct Entity {
  Kind kind = Kind::PeerConnection;
  int pc = -1;  // owning peer connection of a track or channel
  void *user = nullptr;
  bool deleted = false;
  bool closed = false;
  // Peer connection.
  rtcConfiguration config{};
  std::vector<std::string> ice_servers;
  rtcStateChangeCallbackFunc state_cb = nullptr;
  rtcDescriptionCallbackFunc desc_cb = nullptr;
  rtcCandidateCallbackFunc cand_cb = nullptr;
  rtcTrackCallbackFunc track_cb = nullptr;
  rtcDataChannelCallbackFunc dc_cb = nullptr;
  // Track.
  rtcDirection direction = RTC_DIRECTION_UNKNOWN;
  rtcCodec codec = RTC_CODEC_H264;
  int payload_type = -1;
  uint32_t ssrc = 0;
  std::string mid, name, msid, track_id;
  bool has_profile = false;
  std::vector<std::string> chain;  // handlers in the order set, e.g. "H264Packetizer"
  rtcPacketizerInit packetizer{};
  std::string packetizer_cname;
  uint32_t rtp_timestamp = 0;  // the last one set (rtcSetTrackRtpTimestamp)
  unsigned nack_responder_count = 0;
  unsigned nack_hold = 0, nack_interval = 0;
  int nack_max = 0;
  rtcPliHandlerCallbackFunc pli_cb = nullptr;
  rtcFrameCallbackFunc frame_cb = nullptr;
  // Data channel.
  std::string label;
  rtcMessageCallbackFunc message_cb = nullptr;
};

// One message handed to rtcSendMessage.
struct Sent {
  int id;
  uint32_t rtp;  // the track's RTP timestamp when it was sent (0 for channels)
  std::vector<uint8_t> bytes;
};

struct RemoteCandidate {
  int pc;
  std::string candidate;
  std::optional<std::string> mid;
};

// Behaviour knobs, reset by reset().
struct Knobs {
  bool fail_create_pc = false;
  std::string fail_track_mid;      // rtcAddTrackEx fails for this mid
  bool fail_data_channel = false;  // rtcCreateDataChannel fails
  int remote_description_result = 0;
  int local_offer_result = 0;
  int local_answer_result = 0;
  bool emit_descriptions = true;  // rtcSetLocalDescription calls the description callback
  // The media functions' answers.
  bool channel_open = true;  // rtcIsOpen of a live object
  int send_result = 0;       // rtcSendMessage fails with this when negative
  // rtcGetRemoteMaxMessageSize of a live peer connection (the real stack's default between
  // two of this library's ends).
  int max_message_size = 262144;
  int timestamp_result = 0;  // rtcSetTrackRtpTimestamp fails with this when negative
  int request_result = 0;    // rtcRequestKeyframe and rtcRequestBitrate on a live track
  int held_result = 0;       // rtcIsFrameHeldForResend for held_timestamp, 0 for the others
  uint32_t held_timestamp = 0;
  std::function<void()> after_send;  // runs after each successful send, outside the stand-in's locks
};

void reset();
// Registers an object under a chosen id, as if the stack had made it; for suites that drive
// the media paths on a hand-built session without going through its setup.
void adopt(int id, Kind kind, int pc = -1);
// Forgets the recorded descriptions and candidates but keeps every object.
void clear_records();
Knobs &knobs();

// Snapshot accessors.
std::map<int, Entity> entities();
Entity entity(int id);
std::vector<int> live_tracks(int pc);
std::vector<int> live_channels(int pc);
std::vector<RemoteCandidate> remote_candidates();
std::vector<std::pair<std::string, std::string>> remote_descriptions();  // (type, sdp)
std::vector<std::string> local_description_requests();
std::optional<rtcLogLevel> last_log_level();
std::vector<Sent> sent();
void clear_sent();
std::vector<int> keyframe_requests();
std::vector<std::pair<int, unsigned>> bitrate_requests();
std::vector<std::pair<int, uint32_t>> held_queries();
int live_peer_connections();

// Playing the stack: each calls the session's callbacks like the stack would.
int remote_track(int pc, const std::string &mid);
int remote_channel(int pc, const std::string &label);
void message(int dc, const char *data, int size);
void pli(int tr);
void state(int pc, int st);
void local_description(int pc, const char *sdp, const char *type);
void local_candidate(int pc, const char *cand, const char *mid);

}  // namespace fake_rtc
