/*
 * libTavikWebRTC: casts encoded video, Opus audio and data messages from a host (the Mac)
 * to a viewer (the glasses) over WebRTC, with its own authenticated signaling.
 *
 * This is the library's only exported header. Every function here is a plain C function
 * with an unmangled name; the library exports nothing else.
 */
#ifndef TAVIK_WEBRTC_H
#define TAVIK_WEBRTC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TKRTC_API __attribute__((visibility("default")))
#else
#define TKRTC_API
#endif

/* The version of this header. tkrtc_version_string() gives the version of the library that
 * is loaded; a program can compare the two at start. TKRTC_VERSION is a number for #if tests:
 * major * 10000 + minor * 100 + patch. Before 1.0 a new minor version may change the
 * interface. */
#define TKRTC_VERSION_MAJOR 0
#define TKRTC_VERSION_MINOR 7
#define TKRTC_VERSION_PATCH 0
#define TKRTC_VERSION_STRING "0.7.0"
#define TKRTC_VERSION (TKRTC_VERSION_MAJOR * 10000 + TKRTC_VERSION_MINOR * 100 + TKRTC_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* How to use this library
 *
 * A session is one end of one cast: a host (the Mac, which sends video and audio and answers)
 * or a viewer (the glasses, which dial and receive). Calling order:
 *   1. tkrtc_config_default_sized, then set the fields you need (the record below).
 *   2. Fill a tkrtc_callbacks (zero it first; leave unused slots null).
 *   3. tkrtc_session_create_sized: builds the peer connection at once.
 *   4. Identity: a host calls tkrtc_set_host_identity and tkrtc_set_enrolled (and, to enroll
 *      new glasses, tkrtc_set_enrollment); a viewer calls tkrtc_set_viewer_identity (and, to
 *      enroll, tkrtc_set_enrollment_code).
 *   5. LAN signaling: tkrtc_set_signaling_endpoint.
 *   6. tkrtc_start. Relayed signaling: carry every send_signal datagram to the other end and
 *      hand every datagram from it to tkrtc_feed_signal.
 *   7. Once on_state reports TKRTC_STATE_CONNECTED: the tkrtc_send_* calls.
 *   8. tkrtc_stop, then tkrtc_session_destroy.
 * Without tkrtc_start the application can carry the descriptions and candidates itself (see
 * "App-driven description and candidate exchange").
 *
 * Every function may be called from any thread, and sessions are independent; the few calls a
 * callback must not make are listed with the callback table. Status-returning functions
 * return one of the codes below; every one that takes a session returns -1 for a null session.
 * Failures after a call has returned (the other end refused, the network went away) reach the
 * application through on_error and on_state, never as a return value. To see why a call
 * returned -1 or -2, call tkrtc_set_log_level(TKRTC_LOG_WARNING) first: the library then
 * writes the reason to standard output, and every on_error report as well; TKRTC_LOG_INFO adds
 * each state change and step of the signaling (see tkrtc_set_log_level). */

/* ---- Status codes ---------------------------------------------------------------------- */
enum {
  TKRTC_OK = 0,
  TKRTC_ERR_INVALID = -1,            /* null pointer, size or value out of range, missing prerequisite */
  TKRTC_ERR_STATE = -2,              /* wrong state */
  TKRTC_ERR_NOMEM = -3,              /* allocation failed, or output buffer too small */
  TKRTC_ERR_SIGNALING = -4,          /* a session description could not be created or applied */
  TKRTC_ERR_TRANSPORT = -5,          /* a WebRTC-stack call failed */
  TKRTC_ERR_NOT_CONNECTED = -6,      /* media offered while not connected */
  TKRTC_ERR_UNSUPPORTED = -7,        /* tkrtc_send_video_raw; video the other end takes no codec of */
  TKRTC_ERR_ENROLLMENT_REFUSED = -8, /* only as an on_error code */
  TKRTC_ERR_MISMATCH = -9,           /* SPAKE2 confirmation differs */
  TKRTC_ERR_CRYPTO = -100            /* key generation, randomness or key derivation failed */
};

/* ---- Log levels (tkrtc_set_log_level) ------------------------------------------------------ */
enum {
  TKRTC_LOG_NONE = 0,    /* nothing (also the state before the first tkrtc_set_log_level) */
  TKRTC_LOG_ERROR = 1,   /* failures of the WebRTC stack */
  TKRTC_LOG_WARNING = 2, /* and the reason of every refused call (-1, -2), and every on_error */
  TKRTC_LOG_INFO = 3,    /* and connection progress: every on_state, the signaling's steps */
  TKRTC_LOG_DEBUG = 4    /* and everything the stack can say, each dial, quick repeats */
};

/* ---- Enumerations (32-bit signed in every record and argument) --------------------------- */
typedef int32_t tkrtc_role;
enum { TKRTC_ROLE_VIEWER = 0, TKRTC_ROLE_HOST = 1 };

typedef int32_t tkrtc_sdp_type;
enum { TKRTC_SDP_OFFER = 0, TKRTC_SDP_ANSWER = 1 };

enum { TKRTC_SIGNALING_LAN = 0, TKRTC_SIGNALING_RELAY = 2 };

enum { TKRTC_CODEC_NONE = 0, TKRTC_CODEC_H264 = 1, TKRTC_CODEC_H265 = 2 };

/* Session state: the value of tkrtc_get_state and the argument of on_state. 1 to 5 are the
 * WebRTC stack's peer-connection states; a new session and every rebuilt peer connection
 * start at TKRTC_STATE_NEW, which also stands for any other number the stack reports. */
enum {
  TKRTC_STATE_NEW = 0,
  TKRTC_STATE_CONNECTING = 1,
  TKRTC_STATE_CONNECTED = 2,
  TKRTC_STATE_DISCONNECTED = 3,
  TKRTC_STATE_FAILED = 4,
  TKRTC_STATE_CLOSED = 5
};

/* ---- Handles ------------------------------------------------------------------------------ */
typedef struct tkrtc_session tkrtc_session;
typedef struct tkrtc_pake tkrtc_pake;

/* ---- Configuration record (104 bytes, passed with its size) ------------------------------- */
/* Filled by tkrtc_config_default_sized and copied by tkrtc_session_create_sized; the session
 * keeps its own copy. Values marked "0 means N" take N when left 0. */
typedef struct tkrtc_config {
  int32_t role;        /* tkrtc_role; read at creation and by tkrtc_start */
  int32_t signaling;   /* TKRTC_SIGNALING_*; read by tkrtc_start */
  int32_t video_codec; /* TKRTC_CODEC_* */
  int32_t reserved0;
  int32_t reserved1;
  int32_t video_fps;          /* carried for the caller, not read */
  int32_t video_bitrate_kbps; /* carried for the caller, not read */
  int32_t reserved2;
  int32_t reserved3;
  uint8_t video_payload_type; /* 0 means 96 */
  int32_t audio_enabled;      /* the host-audio stream exists */
  int32_t audio_sample_rate;  /* carried for the caller; the library works at 48 kHz */
  int32_t audio_channels;     /* 0 means 2 */
  int32_t audio_bitrate_kbps; /* 0 means 64 */
  uint8_t audio_payload_type; /* 0 means 111 */
  /* STUN/TURN server URIs ("stun:host:port", "turn:user:pass@host:port"; tkrtc_ice_server_uri
   * writes the latter), used only when lan_only is 0. The strings are copied at creation. */
  const char *const *ice_servers;
  size_t ice_server_count;
  int32_t lan_only;         /* non-zero: no STUN or TURN server, host candidates only */
  int32_t mic_enabled;      /* the glasses' microphone stream exists */
  int32_t mic_channels;     /* 0 and 1 mean 1 */
  int32_t mic_bitrate_kbps; /* 0 means 32 */
  uint8_t mic_payload_type; /* 0 means 112 */
  int32_t data_channel;     /* non-zero: the "meta" data channel (tkrtc_send_data, on_data) */
} tkrtc_config;

/* ---- Callback table (104 bytes, passed with its size) ------------------------------------- */
/* Every callback gets the session first and user_data last. A null slot is not called. The
 * table is copied at creation. Callbacks arrive on the WebRTC stack's threads and on the
 * session's signaling threads, concurrently with the application's calls and with each other
 * (the frames of one stream arrive one at a time, in order). Pointers handed to a callback are
 * valid only during the call: copy what you keep. A slow callback delays what its thread
 * delivers next.
 *
 *   on_state             new state (TKRTC_STATE_*). A stack thread; the thread calling
 *                        tkrtc_stop (state 5); a signaling thread (3 when it tears a
 *                        connection down, 4 when an enrollment refusal stops the viewer).
 *   on_error             code -4 (an asynchronous failure) or -8 (the host refused this
 *                        viewer's enrollment; it stops dialing) and a message. A signaling
 *                        thread, or the thread calling tkrtc_start for failures while starting.
 *                        Ends set to different video codecs each get one -4 naming both
 *                        ("video codec mismatch: ..."), on the thread that applied the other
 *                        end's description; the connection stays up for audio and data, and
 *                        no video is delivered.
 *   on_video_frame       one access unit, its time in microseconds, whether it is a keyframe
 *                        (tkrtc_video_frame_was_held works inside). A stack thread.
 *   on_audio_frame,      decoded interleaved 16-bit PCM: frames per channel, channels, rate
 *   on_mic_frame         (always 48000), time in microseconds. A stack thread.
 *   on_keyframe_request  the receiver asks for a keyframe: send one soon. A stack thread.
 *   on_local_description, on_local_candidate
 *                        texts to carry to the other end when the application drives the
 *                        exchange itself (with tkrtc_start the library carries them). A stack
 *                        thread.
 *   on_data              one data-channel message. A stack thread.
 *   on_enroll            host: new glasses with this public key used the enrollment secret;
 *                        answer with tkrtc_resolve_enrollment within 60 s. The signaling's
 *                        decision thread.
 *   send_signal          relayed signaling: carry this datagram to the other end. Any thread
 *                        that sends one.
 *   on_sas               relayed signaling authenticated the other end: its public key and the
 *                        short-authentication input (tkrtc_sas_code makes the code). The
 *                        signaling's main thread.
 *
 * What a callback may not do:
 *
 * - on_keyframe_request runs while the library holds the lock of its registry of live
 *   sessions. It must not create or destroy any session (tkrtc_session_create_sized and
 *   tkrtc_session_destroy take that lock); tkrtc_session_destroy waits for a running
 *   on_keyframe_request to return.
 * - send_signal runs while the signaling channel holds its own lock, on a signaling thread or
 *   on the thread that handed over a description or candidate. It may call tkrtc_feed_signal,
 *   but must not stop or destroy the session.
 * - on_state, on_error, on_enroll and on_sas may run on the session's signaling threads, which
 *   tkrtc_stop and tkrtc_session_destroy join. They must not stop or destroy their session.
 *
 * To end a session from a callback, hand the work to another thread. */
typedef struct tkrtc_callbacks {
  void *user_data;
  void (*on_state)(tkrtc_session *s, int state, void *user_data);
  void (*on_error)(tkrtc_session *s, int code, const char *message, void *user_data);
  void (*on_video_frame)(tkrtc_session *s, const uint8_t *data, size_t size, uint64_t timestamp_us, bool keyframe,
                         void *user_data);
  void (*on_audio_frame)(tkrtc_session *s, const int16_t *pcm, int frames, int channels, int sample_rate,
                         uint64_t timestamp_us, void *user_data);
  void (*on_keyframe_request)(tkrtc_session *s, void *user_data);
  void (*on_local_description)(tkrtc_session *s, int type, const char *sdp, void *user_data);
  void (*on_local_candidate)(tkrtc_session *s, const char *candidate, const char *mid, void *user_data);
  void (*on_mic_frame)(tkrtc_session *s, const int16_t *pcm, int frames, int channels, int sample_rate,
                       uint64_t timestamp_us, void *user_data);
  void (*on_data)(tkrtc_session *s, const uint8_t *data, size_t size, void *user_data);
  void (*on_enroll)(tkrtc_session *s, const uint8_t viewer_public_key[32], void *user_data);
  void (*send_signal)(tkrtc_session *s, const uint8_t *datagram, size_t length, void *user_data);
  void (*on_sas)(tkrtc_session *s, const uint8_t peer_public_key[32], const uint8_t sas_input[32], void *user_data);
} tkrtc_callbacks;

/* The two records are a fixed binary layout shared by separately built callers: a caller built
 * against a shorter record passes a prefix of it. These checks pin every offset. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define TKRTC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TKRTC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99 and older C++: an array of negative size stops the build when cond is false. */
#define TKRTC_STATIC_ASSERT_NAME2(line) tkrtc_layout_check_##line
#define TKRTC_STATIC_ASSERT_NAME(line) TKRTC_STATIC_ASSERT_NAME2(line)
#define TKRTC_STATIC_ASSERT(cond, msg) typedef char TKRTC_STATIC_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, role) == 0, "tkrtc_config.role");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, signaling) == 4, "tkrtc_config.signaling");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, video_codec) == 8, "tkrtc_config.video_codec");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, reserved0) == 12, "tkrtc_config.reserved0");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, reserved1) == 16, "tkrtc_config.reserved1");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, video_fps) == 20, "tkrtc_config.video_fps");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, video_bitrate_kbps) == 24, "tkrtc_config.video_bitrate_kbps");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, reserved2) == 28, "tkrtc_config.reserved2");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, reserved3) == 32, "tkrtc_config.reserved3");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, video_payload_type) == 36, "tkrtc_config.video_payload_type");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, audio_enabled) == 40, "tkrtc_config.audio_enabled");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, audio_sample_rate) == 44, "tkrtc_config.audio_sample_rate");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, audio_channels) == 48, "tkrtc_config.audio_channels");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, audio_bitrate_kbps) == 52, "tkrtc_config.audio_bitrate_kbps");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, audio_payload_type) == 56, "tkrtc_config.audio_payload_type");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, ice_servers) == 64, "tkrtc_config.ice_servers");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, ice_server_count) == 72, "tkrtc_config.ice_server_count");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, lan_only) == 80, "tkrtc_config.lan_only");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, mic_enabled) == 84, "tkrtc_config.mic_enabled");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, mic_channels) == 88, "tkrtc_config.mic_channels");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, mic_bitrate_kbps) == 92, "tkrtc_config.mic_bitrate_kbps");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, mic_payload_type) == 96, "tkrtc_config.mic_payload_type");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_config, data_channel) == 100, "tkrtc_config.data_channel");
TKRTC_STATIC_ASSERT(sizeof(tkrtc_config) == 104, "tkrtc_config is 104 bytes");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, user_data) == 0, "tkrtc_callbacks.user_data");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_state) == 8, "tkrtc_callbacks.on_state");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_error) == 16, "tkrtc_callbacks.on_error");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_video_frame) == 24, "tkrtc_callbacks.on_video_frame");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_audio_frame) == 32, "tkrtc_callbacks.on_audio_frame");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_keyframe_request) == 40, "tkrtc_callbacks.on_keyframe_request");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_local_description) == 48, "tkrtc_callbacks.on_local_description");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_local_candidate) == 56, "tkrtc_callbacks.on_local_candidate");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_mic_frame) == 64, "tkrtc_callbacks.on_mic_frame");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_data) == 72, "tkrtc_callbacks.on_data");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_enroll) == 80, "tkrtc_callbacks.on_enroll");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, send_signal) == 88, "tkrtc_callbacks.send_signal");
TKRTC_STATIC_ASSERT(offsetof(tkrtc_callbacks, on_sas) == 96, "tkrtc_callbacks.on_sas");
TKRTC_STATIC_ASSERT(sizeof(tkrtc_callbacks) == 104, "tkrtc_callbacks is 104 bytes");

/* ---- Library ------------------------------------------------------------------------------ */

/* The library's version, as text: TKRTC_VERSION_STRING of the library that is loaded, which
 * can differ from the header a program was built with. Static text; never null. Any thread. */
TKRTC_API const char *tkrtc_version_string(void);

/* Sets how much the library logs. level: TKRTC_LOG_NONE (0) to TKRTC_LOG_DEBUG (4); any larger
 * value means TKRTC_LOG_WARNING. Nothing is logged until the first call. Lines go to standard
 * output, one per record, never split or mixed with another thread's: the WebRTC stack's as
 * "rtc <LEVEL> <where>: <text>", this library's as "tkrtc <LEVEL> <text>" (LEVEL ERROR, WARN,
 * INFO or DEBUG, padded to seven characters). A session's lines begin with its name, "host <n>"
 * or "viewer <n>", n counting the sessions in order of creation:
 *   TKRTC_LOG_WARNING  every call this library refuses with -1 or -2 (and a failed session
 *                      creation or start): "tkrtc WARN    <function>: refused with <code>:
 *                      <reason>"; every on_error report: "tkrtc WARN    viewer 2: error -4:
 *                      <message>", the message as on_error has it. A message that repeats
 *                      within 5 s of its last warning (a host refusing a flood, say) is a
 *                      debug line instead, and the next warning says how many there were.
 *   TKRTC_LOG_INFO     every on_state report: "tkrtc INFO    host 1: state 2 (connected)" (a
 *                      state just shown again is a debug line); the signaling's steps: the
 *                      host listening, the viewer dialing, handshake done, descriptions
 *                      exchanged, a session ended and why, signaling stopped.
 *   TKRTC_LOG_DEBUG    each unanswered or refused dial, each candidate, each answered
 *                      handshake.
 * No line holds a private key, a secret or a code; a host names glasses by the first 4 bytes
 * of their public key in hex. Process-wide, for every session; callable from any thread at any
 * time. */
TKRTC_API void tkrtc_set_log_level(unsigned int level);

/* Fills *config with the defaults, copying only the first `size` bytes of the default record
 * (pass sizeof(tkrtc_config); an older caller passes its shorter size and the rest of its
 * memory is left alone). Defaults: role viewer, LAN signaling, H.264, audio on (2 channels,
 * 64 kbit/s), lan_only 1, microphone off (1 channel, 32 kbit/s), no data channel, every
 * payload type 0 (the built-in numbers).
 * Returns 0; -1 when config is null or size is outside 1..104 (nothing is written). */
TKRTC_API int tkrtc_config_default_sized(tkrtc_config *config, size_t size);

/* ---- Session life cycle ------------------------------------------------------------------- */

/* Creates a session and builds its peer connection, tracks and data channel at once.
 * config/config_size: a record from tkrtc_config_default_sized with the caller's changes and
 * its size (1..104). callbacks/callbacks_size: the callback table (slots beyond a shorter
 * size are null). Both records, and the ice_servers strings, are copied: the caller may free
 * them as soon as this returns. The callbacks may run from the moment this returns (see the
 * callback table above).
 * Which streams exist and their direction are fixed here: a stream exists when enabled
 * (video_codec non-zero, audio_enabled, mic_enabled); this end receives it when its frame
 * callback (on_video_frame, on_audio_frame, on_mic_frame) is set, and sends it otherwise.
 * On success *out is the new session, owned by the caller until tkrtc_session_destroy.
 * Returns 0; -1 a pointer is null or a size is outside 1..104 (*out is set to null whenever
 * out is not null); -3 out of memory; -5 the WebRTC stack could not build the peer connection.
 * Any thread. */
TKRTC_API int tkrtc_session_create_sized(const tkrtc_config *config, size_t config_size,
                                         const tkrtc_callbacks *callbacks, size_t callbacks_size, tkrtc_session **out);

/* Destroys a session: stops its signaling and joins its threads, closes and frees the peer
 * connection, its tracks and data channel, and wipes every key it held. When it returns, no
 * callback of this session runs or will run. Null does nothing.
 * The caller must make sure no other call on the session runs or follows; never call it from
 * one of the session's own callbacks (it would wait for itself), nor from any
 * on_keyframe_request. Any other thread. */
TKRTC_API void tkrtc_session_destroy(tkrtc_session *s);

/* The session's current state (TKRTC_STATE_*, 0..5); 5 for null.
 * Any thread, from callbacks too. */
TKRTC_API int tkrtc_get_state(const tkrtc_session *s);

/* Where LAN signaling listens (host) or dials (viewer); read by the next tkrtc_start.
 * ipv4: dotted IPv4 text such as "192.168.1.20", copied as it is (null means empty). A host binds
 * that address ("" or "0.0.0.0": every interface); a viewer dials it and needs it non-empty.
 * port: the UDP port (1..65535). Nothing is checked here: tkrtc_start checks both and returns
 * -1 for port 0, for a viewer's empty text, and for any non-empty text that is not one dotted
 * IPv4 address ("localhost", "::1", "256.1.1.1", "1.2.3" and "127.0.0.1:80" are all refused
 * there; on_error and the log name the text). Not used in relayed signaling.
 * Returns 0; -1 when s is null. Any thread; call before tkrtc_start. */
TKRTC_API int tkrtc_set_signaling_endpoint(tkrtc_session *s, const char *ipv4, uint16_t port);

/* Starts the built-in signaling, which finds and authenticates the other end and exchanges
 * descriptions and candidates by itself; on_state reports TKRTC_STATE_CONNECTED once media can
 * flow. Before it: an identity (tkrtc_set_host_identity, or tkrtc_set_viewer_identity), for a
 * host the enrolled keys (tkrtc_set_enrolled) and optionally an enrollment secret, and for LAN
 * signaling tkrtc_set_signaling_endpoint. In relayed signaling (TKRTC_SIGNALING_RELAY) every
 * datagram leaves through send_signal and the caller hands every datagram from the other end
 * to tkrtc_feed_signal. A viewer dials again by itself until it connects, tkrtc_stop, or the
 * host refuses its enrollment (on_error -8); a host serves one viewer after another, and a
 * newly confirmed viewer replaces the current one. Failures after the start reach on_error
 * (and on_state), never a return value.
 * Returns 0;
 *  -1  s is null; relayed signaling without send_signal; role is neither viewer nor host;
 *      LAN signaling without a port, a viewer without a host address, or an address text
 *      (tkrtc_set_signaling_endpoint) that is not one dotted IPv4 address (on_error reports
 *      it too, naming the text);
 *  -2  signaling is already started; the signaling mode is neither LAN nor relay; no identity;
 *  -3  out of memory;
 *  -5  the transport did not start: its socket could not be made or bound, no randomness or no
 *      thread; on_error says which (a failed bind with the address, the port and the system's
 *      reason, e.g. "signaling bind failed: 0.0.0.0:7400: Address already in use").
 * A failed start leaves the session as it was. Any thread except the session's callbacks. */
TKRTC_API int tkrtc_start(tkrtc_session *s);

/* Stops the built-in signaling (joining its threads, so it returns within about a quarter of
 * a second in every state) and closes the peer connection: on_state may report
 * TKRTC_STATE_CLOSED, possibly on the calling thread, before this returns. The session can be
 * started again; the next start builds a new peer connection. Stopping a session that is not
 * started closes its peer connection and returns 0.
 * Returns 0; -1 when s is null. Any thread except the session's own signaling callbacks
 * (on_state, on_error, on_enroll, on_sas, send_signal), which it would wait for. */
TKRTC_API int tkrtc_stop(tkrtc_session *s);

/* Hands one signaling datagram that the application carried from the other end to the
 * session's relayed signaling. The bytes are copied before it returns. An empty datagram is
 * ignored; a datagram the signaling cannot use is dropped silently, like one lost on the way.
 * Hand it only datagrams that came over the application's own authenticated path from the
 * other end. Relayed signaling sees no addresses, so a host counts every handshake attempt fed
 * here against one shared budget (64 in 10 s), and nothing cheap tells a forged message 1
 * from the viewer's before it has cost a Diffie-Hellman: junk fed in at more than about ten
 * handshake datagrams a second delays the genuine viewer by seconds, and a few hundred a
 * second keep it out.
 * Returns 0; -1 s is null, or datagram is null with a non-zero length; -2 relayed signaling
 * is not running (mode not TKRTC_SIGNALING_RELAY, or before tkrtc_start / after tkrtc_stop).
 * Any thread, from inside send_signal too. */
TKRTC_API int tkrtc_feed_signal(tkrtc_session *s, const uint8_t *datagram, size_t length);

/* ---- Identity and enrollment -------------------------------------------------------------- */
/* Keys are X25519 keys of 32 bytes. Every key, secret and list passed here is copied into the
 * session (the caller may wipe its own copy at once) and wiped when the session is destroyed.
 * The library never stores anything on disk. Any thread. */

/* Makes a new X25519 key pair from the system's randomness.
 * Returns 0; -1 a pointer is null; -100 no randomness or key generation failed. */
TKRTC_API int tkrtc_generate_keypair(uint8_t private_key[32], uint8_t public_key[32]);

/* Derives the public key of a private key.
 * Returns 0; -1 a pointer is null or the private key is not usable. */
TKRTC_API int tkrtc_public_key(const uint8_t private_key[32], uint8_t public_key[32]);

/* Sets the host's identity (its private key), which the viewer knows by its public key.
 * Needed before a host's tkrtc_start; a later call applies to the next handshake.
 * Returns 0; -1 s or private_key is null, or the key is not usable. */
TKRTC_API int tkrtc_set_host_identity(tkrtc_session *s, const uint8_t private_key[32]);

/* Sets the viewer's identity and the public key of the only host it accepts.
 * Needed before a viewer's tkrtc_start.
 * Returns 0; -1 a pointer is null or the private key is not usable. */
TKRTC_API int tkrtc_set_viewer_identity(tkrtc_session *s, const uint8_t private_key[32],
                                        const uint8_t host_public_key[32]);

/* Host: installs a one-time enrollment secret valid until expiry_unix_s (Unix seconds). New
 * glasses holding the same secret (tkrtc_set_enrollment_code) dial over LAN signaling; the
 * host then asks the application through on_enroll. The first key that uses the secret claims
 * it; no other key can use it afterwards. Replaces any earlier secret.
 * Returns 0; -1 s or secret is null. */
TKRTC_API int tkrtc_set_enrollment(tkrtc_session *s, const uint8_t secret[32], int64_t expiry_unix_s);

/* Host: withdraws the enrollment secret, unless a viewer has already claimed it (that viewer
 * may still finish enrolling). Returns 0; -1 when s is null. */
TKRTC_API int tkrtc_clear_enrollment(tkrtc_session *s);

/* Host: replaces the list of enrolled viewer public keys (count keys of 32 bytes; 0 empties
 * it, and keys may then be null). Only enrolled keys connect (besides an enrollment the
 * application accepts, which adds its key). A connected viewer whose key the new list leaves
 * out loses its connection. Returns 0; -1 s is null, or keys is null with a non-zero count;
 * -3 out of memory. */
TKRTC_API int tkrtc_set_enrolled(tkrtc_session *s, const uint8_t (*keys)[32], size_t count);

/* Host: answers the enrollment request that on_enroll reported: non-zero accept adds the
 * viewer's key to the enrolled list and lets it connect; 0 refuses it (the viewer stops with
 * on_error code -8). A request left unanswered for 60 s is refused. Call it from any thread,
 * ideally not from inside on_enroll (which may return first).
 * Returns 0; -1 s is null; -2 no request is waiting (already answered, timed out, never came);
 * -3 out of memory (the request stays pending). */
TKRTC_API int tkrtc_resolve_enrollment(tkrtc_session *s, int accept);

/* Viewer: holds the host's one-time enrollment secret (copied), so the next tkrtc_start enrolls
 * over LAN signaling; null clears it. Returns 0; -1 when s is null. */
TKRTC_API int tkrtc_set_enrollment_code(tkrtc_session *s, const uint8_t secret[32]);

/* Viewer: 1 when it holds an enrollment secret, else 0 (0 for null). */
TKRTC_API int tkrtc_is_enrolling(const tkrtc_session *s);

/* Turns the 32-byte short-authentication input of on_sas into the six-digit code both screens
 * show: out receives six ASCII digits and a terminating NUL.
 * Returns 0; -1 a pointer is null; -100 the derivation failed. */
TKRTC_API int tkrtc_sas_code(const uint8_t sas_input[32], char out[7]);

/* ---- App-driven description and candidate exchange ---------------------------------------- */
/* For applications that do not call tkrtc_start and carry the descriptions and candidates
 * themselves: the viewer calls tkrtc_create_offer; each end applies the other's description
 * with tkrtc_set_remote_description (applying an offer makes the answer) and its candidates
 * with tkrtc_add_remote_candidate, and carries what on_local_description and
 * on_local_candidate report. All texts are copied before the call returns. Any thread. */

/* Makes the local offer; it arrives through on_local_description (TKRTC_SDP_OFFER), and the
 * candidates through on_local_candidate.
 * Returns 0; -1 s is null or has no peer connection; -4 the offer could not be made. */
TKRTC_API int tkrtc_create_offer(tkrtc_session *s);

/* Applies the other end's description: type TKRTC_SDP_OFFER or TKRTC_SDP_ANSWER, sdp
 * NUL-terminated text with at most 4 media sections. Applying
 * an offer makes the answer, which arrives through on_local_description. Candidates given
 * earlier are applied now.
 * Returns 0; -1 s or sdp is null, or the session has no peer connection; -4 the description
 * was refused or the answer could not be made. */
TKRTC_API int tkrtc_set_remote_description(tkrtc_session *s, int type, const char *sdp);

/* Adds one of the other end's ICE candidates ("candidate:..." text; mid may be null).
 * Candidates that arrive before the remote description wait for it (at most 64). A peer
 * connection takes at most 256 remote candidates in all, and a candidate text at most 1024
 * bytes (a mid 64).
 * Returns 0 when the candidate was applied or is waiting; -1 s or candidate is null, or the
 * session has no peer connection, or a limit refused the candidate: a text over 1024 bytes or
 * a mid over 64, a 65th candidate waiting for the remote description, or more than 256 for one
 * peer connection. A refused candidate is never applied. */
TKRTC_API int tkrtc_add_remote_candidate(tkrtc_session *s, const char *candidate, const char *mid);

/* Writes a TURN URI with credentials for tkrtc_config.ice_servers: turn_uri ("turn:host:port"
 * or "turns:...", without credentials), username and password (any bytes; percent-encoded
 * here) become "turn:user:pass@host:port" in out, NUL-terminated.
 * Returns 0; -1 a pointer is null, out_capacity is 0, the URI is not a TURN URI or already
 * carries credentials; -3 out_capacity is too small (out is left as it was). Any thread. */
TKRTC_API int tkrtc_ice_server_uri(const char *turn_uri, const char *username, const char *password, char *out,
                                   size_t out_capacity);

/* ---- Media ------------------------------------------------------------------------------- */
/* The sending calls copy or hand on the bytes before they return (the caller's buffer may be
 * reused at once). They work once on_state has reported TKRTC_STATE_CONNECTED and fail with
 * -6 before that or after the connection is lost. Any thread; one stream's calls should come
 * from one thread at a time, in presentation order. A status of -2 means this end does not
 * send that stream: it is not enabled in the configuration, or its frame callback is set,
 * which makes this end receive it. */

/* Not supported: raw frames are not encoded here. Always returns -7. */
TKRTC_API int tkrtc_send_video_raw(tkrtc_session *s, const void *frame, size_t size, uint64_t timestamp_us);

/* Sends one encoded access unit (H.264 or H.265 Annex B, as configured) with its presentation
 * time in microseconds. The packets are handed to the network before it returns and kept for
 * resends the viewer asks for: the last 512 packets of the stream, each with at most 1220 bytes
 * of a unit, so a unit of up to about 600 KB (512 x 1220 bytes) can be repaired when packets of
 * it are lost on the way, while what a larger one loses stays lost (the log then has a warning,
 * see tkrtc_set_log_level). keyframe is not read (the library finds the NAL unit types).
 * What is sent: every NAL unit behind a three- or four-byte start code (00 00 01, 00 00 00 01);
 * bytes before the first start code are left out, and so are units that are empty or only zero
 * bytes (padding). The viewer receives the units each behind 00 00 00 01. At least one byte of
 * a unit must follow a start code; bytes without one are refused with -1, before any other
 * check but the null and size checks.
 * Returns 0; -1 s or data is null, size is 0 or above 2^31-1, or data holds no NAL unit behind a
 * start code; -2 this end does not send video; -7 the viewer does not take this end's codec
 * (on_error said so once the descriptions were exchanged; it holds until the next connection);
 * -5 the WebRTC stack refused the frame; -6 not connected. */
TKRTC_API int tkrtc_send_video_frame(tkrtc_session *s, const uint8_t *data, size_t size, uint64_t timestamp_us,
                                     bool keyframe);

/* Sends one already encoded Opus packet of the host audio (48 kHz clock), with its
 * presentation time in microseconds. Returns as tkrtc_send_video_frame, for the audio stream. */
TKRTC_API int tkrtc_send_audio_frame(tkrtc_session *s, const uint8_t *opus, size_t size, uint64_t timestamp_us);

/* Encodes and sends host audio: interleaved 16-bit PCM, `frames` frames per channel at
 * sample_rate Hz (resampled to 48 kHz), `channels` equal to the configured audio_channels, and
 * the presentation time of its first sample in microseconds. Blocks of any length up to 10 s
 * are cut into 20 ms Opus frames; a remainder waits for the next call.
 * Returns 0; -1 s or pcm is null, frames below 1, sample_rate 0, a block above 10 s, or a
 * channel count other than the configured one; -2 this end does not send host audio;
 * -5 the WebRTC stack refused a packet; -6 not connected; -3 out of memory (nothing is kept). */
TKRTC_API int tkrtc_send_audio_pcm(tkrtc_session *s, const int16_t *pcm, int frames, uint32_t sample_rate, int channels,
                                   uint64_t timestamp_us);

/* As tkrtc_send_audio_pcm, for the microphone stream (channels equal to mic_channels); its
 * clock runs on by itself, so no timestamp is taken. */
TKRTC_API int tkrtc_send_mic_pcm(tkrtc_session *s, const int16_t *pcm, int frames, uint32_t sample_rate, int channels);

/* Sends one message on the "meta" data channel (reliable, ordered; configuration field
 * data_channel). A message may be as large as the channel's limit: the smaller of 262144 bytes
 * (this end's own limit, which this library announces to the other end as its
 * a=max-message-size, so between two of its ends the limit is 262144) and the
 * a=max-message-size the other end announced (65536 when it announces none; 0 there means no
 * limit of its own).
 * Returns 0; -1 s or data is null, size is 0 or above 2^31-1, or (once the channel is open)
 * above the channel's limit, which the log line of the refusal names; -2 not connected, the
 * session has no data channel, or it is not open yet; -5 the WebRTC stack refused it. */
TKRTC_API int tkrtc_send_data(tkrtc_session *s, const uint8_t *data, size_t size);

/* Receiving end: asks the video sender for a keyframe (an RTCP PLI); its on_keyframe_request
 * runs. Returns 0; -1 s is null or the session has no video track; -5 the stack refused it. */
TKRTC_API int tkrtc_request_keyframe(tkrtc_session *s);

/* Receiving end: asks the video sender to keep its bitrate at or below kbps kbit/s (an RTCP
 * REMB; the host application decides what to do with it).
 * Returns 0; -1 s is null or the session has no video track; -5 the stack refused it. */
TKRTC_API int tkrtc_set_video_bitrate(tkrtc_session *s, unsigned int kbps);

/* Inside on_video_frame, on its thread: 1 when the frame being delivered waited for a
 * retransmission of a lost packet, else 0 (0 for null and outside the callback). */
TKRTC_API int tkrtc_video_frame_was_held(const tkrtc_session *s);

/* ---- Code comparison (SPAKE2 on a six-digit code) ----------------------------------------- */
/* Two ends prove that they hold the same six-digit code, bound to a 32-byte value both know
 * (for example the short-authentication input of on_sas), without revealing it: one end shows
 * a code (role 0), the other types it (role 1). Each sends its share, then its confirmation;
 * the transport between them is the application's. Independent of any session; each exchange
 * is used by one thread at a time. */

/* Makes a random six-digit code (every code equally likely): six ASCII digits and a NUL.
 * Returns 0; -1 out is null; -100 no randomness. */
TKRTC_API int tkrtc_pake_new_code(char out[7]);

/* Starts an exchange. role 0 shows the code, 1 types it; code is six ASCII digits; binding is
 * the 32-byte value both ends bind the exchange to; own_share receives the 65 bytes to send
 * to the other end. The code and binding are copied. Returns the exchange, owned by the caller
 * until tkrtc_pake_free, or null for a bad role, a null pointer, a code that is not six
 * digits, or a failure. */
TKRTC_API tkrtc_pake *tkrtc_pake_start(int role, const char *code, const uint8_t binding[32], uint8_t own_share[65]);

/* Takes the other end's 65-byte share and writes this end's 32-byte confirmation to send back.
 * Returns 0; -1 a pointer is null or the share is not a usable point; -2 called twice or after
 * a failed step; -100 a cryptographic failure. Every failure leaves the exchange unusable
 * (later steps return -2); free it and start again. */
TKRTC_API int tkrtc_pake_finish(tkrtc_pake *p, const uint8_t peer_share[65], uint8_t own_confirmation[32]);

/* Checks the other end's confirmation (after tkrtc_pake_finish).
 * Returns 0 when both ends used the same code and binding; -9 when they did not; -1 a pointer
 * is null; -2 before tkrtc_pake_finish, twice, or after a failed step. */
TKRTC_API int tkrtc_pake_verify(tkrtc_pake *p, const uint8_t peer_confirmation[32]);

/* Frees an exchange and wipes its secrets. Null does nothing. */
TKRTC_API void tkrtc_pake_free(tkrtc_pake *p);

#ifdef __cplusplus
}
#endif

#endif /* TAVIK_WEBRTC_H */
