// The session record behind the opaque tkrtc_session handle, the live-session registry and the
// internal functions that the session's files share.
//
// Lock order inside a session: signaling_mutex (tkrtc_start and tkrtc_stop only), then
// transport_mutex, then the transport's channel lock, then the channel's own lock. decision.mutex
// is taken before identity.mutex (only by tkrtc_resolve_enrollment). children_mutex,
// app_wire_mutex, endpoint_mutex, remote.mutex, audio.mutex, mic.mutex and identity.mutex are
// leaves; remote.mutex alone is held across calls into the WebRTC stack.
#ifndef TKRTC_SESSION_H
#define TKRTC_SESSION_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <rtc/rtc.h>

#include "tavik_webrtc.h"

#include "audio_path.h"
#include "base/wiping_allocator.h"
#include "session_log.h"
#include "signaling/clocks.h"

class SignalingTransport;
namespace tkrtc_signaling {
class AppWire;
}

// Owns the signaling transport without needing its definition here; the transport's own file
// supplies the deletion (see transport_hooks.h).
struct SignalingTransportDeleter {
  void operator()(SignalingTransport *t) const noexcept;
};
using SignalingTransportPtr = std::unique_ptr<SignalingTransport, SignalingTransportDeleter>;

// Every key the session holds wipes itself when it goes.
using Key32 = tkrtc::WipedBytes<32>;

// Who this end is and whom it accepts: its own key, the enrollment offer and its claim, the
// enrolled viewers, the peer the application named, and the viewer's view of its host. All
// under `mutex`.
struct SessionIdentity {
  mutable std::mutex mutex;  // also locked by the const getter tkrtc_is_enrolling
  bool has_host_key = false;
  Key32 host_key{};
  bool has_enrollment = false;
  Key32 enrollment_psk{};
  int64_t enrollment_expires = 0;
  bool enrollment_claimed = false;
  Key32 enrollment_claimer{};
  std::vector<Key32> enrolled;
  bool has_peer = false;
  Key32 peer_key{};
  std::atomic<bool> peer_removed{false};  // written under mutex, polled without it
  bool has_viewer_key = false;
  Key32 viewer_key{};
  Key32 host_public{};
  bool has_enrollment_code = false;
  Key32 enrollment_code{};
};

// The enrollment decision handed from the host's signaling to the application and back. Its
// mutex is taken before the identity's (only by tkrtc_resolve_enrollment).
struct EnrollmentDecision {
  std::mutex mutex;
  std::condition_variable cv;
  bool pending = false;  // mutex
  int32_t value = 0;     // mutex: 0 none yet, 1 accepted, -1 denied
  Key32 key{};           // mutex
};

// The WebRTC stack's ids of the session's peer connection and of its tracks and data channel,
// -1 when there is none. Written by stack and signaling threads, read without a lock.
struct PeerConnectionIds {
  std::atomic<int32_t> pc{-1};
  std::atomic<int32_t> video_track{-1};
  std::atomic<int32_t> audio_track{-1};
  std::atomic<int32_t> mic_track{-1};
  std::atomic<int32_t> data_channel{-1};

  // Forgets the ids of the tracks and the data channel; the peer connection's stays.
  void forget_children() {
    video_track = -1;
    audio_track = -1;
    mic_track = -1;
    data_channel = -1;
  }
};

// The remote end's candidates: buffered (as candidate and mid) until the remote description is
// set, then handed to the stack, at most kMaxRemoteCandidates per peer connection.
struct RemoteCandidates {
  std::atomic<bool> description_set{false};
  std::mutex mutex;  // the one session lock held across calls into the WebRTC stack
  std::vector<std::pair<std::string, std::string>> pending;  // mutex
  // Candidates handed to the stack for the peer connection applied_pc (mutex); a rebuilt peer
  // connection starts from 0.
  int32_t applied_pc = -1;
  size_t applied = 0;
};

struct tkrtc_session {
  tkrtc_config config{};
  tkrtc_callbacks callbacks{};
  // The URIs can carry TURN passwords: they are wiped before their memory is freed.
  tkrtc::WipedVector<tkrtc::WipedString> ice_servers;
  std::vector<const char *> ice_server_ptrs;

  PeerConnectionIds ids;
  // 1 while the video frame callback runs for a frame the stack held back for a resend.
  std::atomic<int32_t> frame_held{0};

  bool send_video = false;
  bool send_audio = false;
  bool send_mic = false;
  // The current peer connection's offer and answer share no video codec: no video flows on
  // it, and sending video is refused. Cleared for every new peer connection.
  std::atomic<bool> video_refused{false};

  std::atomic<int32_t> state{TKRTC_STATE_NEW};

  // Where a viewer dials its host on the LAN.
  std::mutex endpoint_mutex;
  std::string signaling_host;   // endpoint_mutex
  uint16_t signaling_port = 0;  // endpoint_mutex

  SignalingTransportPtr transport;  // transport_mutex
  std::mutex transport_mutex;
  // Serialises tkrtc_start and tkrtc_stop; taken before every other lock of the session and
  // never by a thread of the transport.
  std::mutex signaling_mutex;
  // tkrtc_stop closed `pc`: the next signaling attempt builds a new one instead of using it.
  std::atomic<bool> pc_closed{false};
  // The clocks the next tkrtc_start hands its transport (tests replace them; see clocks.h).
  tkrtc_signaling::Clocks signaling_clocks;

  std::mutex children_mutex;
  std::vector<int32_t> tracks;    // children_mutex
  std::vector<int32_t> channels;  // children_mutex

  std::mutex app_wire_mutex;
  std::shared_ptr<tkrtc_signaling::AppWire> app_wire;  // app_wire_mutex

  SessionIdentity identity;
  EnrollmentDecision decision;

  RemoteCandidates remote;

  // The two Opus streams: the host's audio and the viewer's microphone.
  AudioPath audio{AudioPath::Clock::FollowsCaller, 2};
  AudioPath mic{AudioPath::Clock::FreeRunning, 1};

  // The session's name in the library's log, and what the log remembers of its reports.
  tkrtc_internal::SessionLog log;
};

namespace tkrtc_internal {

// The live-session registry: creation inserts, destruction erases, and the keyframe-request
// trampoline looks a session up (and calls the application) while holding g_live_mtx.
extern std::mutex g_live_mtx;
extern std::unordered_set<tkrtc_session *> g_live;

// Peer connection (peer_connection.cpp).
bool build_pc(tkrtc_session *s);
void delete_children(tkrtc_session *s);
void remember_track(tkrtc_session *s, int32_t id);
void remember_channel(tkrtc_session *s, int32_t id);
// Clears the peer connection's callbacks and user pointer, deletes its children, closes and
// deletes it and resets every id to -1. Used by destruction and by build_pc's failure path.
void teardown_pc(tkrtc_session *s);
// The stack's part of that: clears pc's callbacks and user pointer, deletes the session's
// remembered children, then closes and deletes pc (a negative pc only loses the children).
void delete_pc(tkrtc_session *s, int pc);

// Every asynchronous failure and every state change the application hears of goes through
// these two, so each reaches on_error/on_state the same way wherever it arises, and each also
// writes its line in the library's log (session_log.h): an error as a warning, a state change
// at the info level. `line` CallerWrites is for the one caller that refuses the same failure in
// a log line of its own (tkrtc_start's refusal), so the log says it once.
enum class ErrorLine { Write, CallerWrites };
void report_error(tkrtc_session *s, int code, const char *text, ErrorLine line = ErrorLine::Write);
void report_state(tkrtc_session *s, int state);

// Trampolines with the WebRTC stack's callback signatures; the last argument is the session.
void on_state_tramp(int pc, rtcState state, void *ptr);
void on_localdesc_tramp(int pc, const char *sdp, const char *type, void *ptr);
void on_localcand_tramp(int pc, const char *cand, const char *mid, void *ptr);
void on_track_tramp(int pc, int tr, void *ptr);
void on_datachannel_tramp(int pc, int dc, void *ptr);
void on_data_message_tramp(int dc, const char *message, int size, void *ptr);
void on_pli_tramp(int tr, void *ptr);

// Remote candidates (exchange.cpp); the built-in signaling's read loop uses these too.
constexpr size_t kMaxPendingCandidates = 64;
// Remote candidates one peer connection takes in all, the buffered ones included. The stack's
// work per candidate grows with the candidates it holds (20,000 took 18 s), while a real peer
// sends a few dozen at most.
constexpr size_t kMaxRemoteCandidates = 256;
constexpr size_t kMaxCandidateLength = 1024;
constexpr size_t kMaxMidLength = 64;
constexpr int kMaxMediaSections = 4;
// Applies one remote candidate now, or buffers it until the remote description is set. False
// when a limit refuses it: too long a text or mid, a full buffer, or a peer connection that
// already took kMaxRemoteCandidates. A refused candidate is never applied.
bool apply_or_buffer_remote_candidate(tkrtc_session *s, const std::string &candidate, const std::string &mid);
void flush_remote_candidates(tkrtc_session *s);
// Counts the lines that open a media section as the stack reads them ("m=" at the start of a
// line once leading spaces, tabs and carriage returns are trimmed), stopping once the count
// passes `limit`; true when the text has at most `limit` media sections.
bool media_sections_within(const char *sdp, int limit);

// The video section (mid "video") of a description as the codec check reads it
// (video_codec.cpp): whether there is one, whether its port 0 rejects it, and the encoding
// names of its rtpmap lines in upper case, each once (at most 8 short plain names).
struct VideoSection {
  bool present = false;
  bool rejected = false;
  std::vector<std::string> codecs;
};
VideoSection video_section(std::string_view sdp);
// After an offer/answer exchange on the session's peer connection: `answered` when this end
// applied the offer and made the answer, `remote_sdp` the other end's description. When the
// two video sections share no codec, sets video_refused and reports it through on_error (-4),
// naming both ends' codecs.
void check_video_codecs(tkrtc_session *s, bool answered, const char *remote_sdp) noexcept;

// Creates the Opus encoders and decoders on first need (peer_connection.cpp).
void ensure_audio_encoder(tkrtc_session *s);
void ensure_audio_decoder(tkrtc_session *s);
void ensure_mic_encoder(tkrtc_session *s);
void ensure_mic_decoder(tkrtc_session *s);

// Constant-time membership of a key in a list: every entry is compared, so the time does not
// reveal which one (if any) matched (identity.cpp).
bool key_listed(const std::vector<Key32> &list, const std::array<uint8_t, 32> &key);

// The six decimal digits (with leading zeros) of v mod 1000000 and a NUL (identity.cpp).
void sas_digits(uint32_t v, char out[7]);

// ICE server URI helper (ice_uri.cpp).
void percent_encode(std::string &out, const char *text);

}  // namespace tkrtc_internal

#endif  // TKRTC_SESSION_H
