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

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ---------------------------------------------------------------------- */
enum {
  TKRTC_OK = 0,
  TKRTC_ERR_INVALID = -1,            /* null pointer, size or value out of range, missing prerequisite */
  TKRTC_ERR_STATE = -2,              /* wrong state */
  TKRTC_ERR_NOMEM = -3,              /* allocation failed, or output buffer too small */
  TKRTC_ERR_SIGNALING = -4,          /* a session description could not be created or applied */
  TKRTC_ERR_TRANSPORT = -5,          /* a WebRTC-stack call failed */
  TKRTC_ERR_NOT_CONNECTED = -6,      /* media offered while not connected */
  TKRTC_ERR_UNSUPPORTED = -7,        /* tkrtc_send_video_raw */
  TKRTC_ERR_ENROLLMENT_REFUSED = -8, /* only as an on_error code */
  TKRTC_ERR_MISMATCH = -9,           /* SPAKE2 confirmation differs */
  TKRTC_ERR_CRYPTO = -100            /* key generation, randomness or key derivation failed */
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
typedef struct tkrtc_config {
  int32_t role;                /* tkrtc_role */
  int32_t signaling;           /* TKRTC_SIGNALING_* */
  int32_t video_codec;         /* TKRTC_CODEC_* */
  int32_t reserved0;
  int32_t reserved1;
  int32_t video_fps;           /* carried for the caller, not read */
  int32_t video_bitrate_kbps;  /* carried for the caller, not read */
  int32_t reserved2;
  int32_t reserved3;
  uint8_t video_payload_type;  /* 0 means 96 */
  int32_t audio_enabled;
  int32_t audio_sample_rate;   /* carried for the caller; the library works at 48 kHz */
  int32_t audio_channels;      /* 0 means 2 */
  int32_t audio_bitrate_kbps;  /* 0 means 64 */
  uint8_t audio_payload_type;  /* 0 means 111 */
  const char *const *ice_servers;
  size_t ice_server_count;
  int32_t lan_only;
  int32_t mic_enabled;
  int32_t mic_channels;        /* 0 and 1 mean 1 */
  int32_t mic_bitrate_kbps;    /* 0 means 32 */
  uint8_t mic_payload_type;    /* 0 means 112 */
  int32_t data_channel;
} tkrtc_config;

/* ---- Callback table (104 bytes, passed with its size) ------------------------------------- */
/* Callbacks arrive on the WebRTC stack's threads and on the session's signaling threads,
 * concurrently with the application's calls. Pointers handed to a callback are valid only
 * during the call. What a callback may not do:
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
  void (*on_video_frame)(tkrtc_session *s, const uint8_t *data, size_t size, uint64_t timestamp_us,
                         bool keyframe, void *user_data);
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
  void (*on_sas)(tkrtc_session *s, const uint8_t peer_public_key[32], const uint8_t sas_input[32],
                 void *user_data);
} tkrtc_callbacks;

/* The two records are a fixed binary layout shared by separately built callers: a caller built
 * against a shorter record passes a prefix of it. These checks pin every offset. */
#if defined(__cplusplus)
#define TKRTC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TKRTC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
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
TKRTC_API const char *tkrtc_version_string(void);
TKRTC_API void tkrtc_set_log_level(unsigned int level);
TKRTC_API int tkrtc_config_default_sized(tkrtc_config *config, size_t size);

/* ---- Session life cycle ------------------------------------------------------------------- */
TKRTC_API int tkrtc_session_create_sized(const tkrtc_config *config, size_t config_size,
                                         const tkrtc_callbacks *callbacks, size_t callbacks_size,
                                         tkrtc_session **out);
TKRTC_API void tkrtc_session_destroy(tkrtc_session *s);
TKRTC_API int tkrtc_get_state(const tkrtc_session *s);
TKRTC_API int tkrtc_set_signaling_endpoint(tkrtc_session *s, const char *ipv4, uint16_t port);
TKRTC_API int tkrtc_start(tkrtc_session *s);
TKRTC_API int tkrtc_stop(tkrtc_session *s);
TKRTC_API int tkrtc_feed_signal(tkrtc_session *s, const uint8_t *datagram, size_t length);

/* ---- Identity and enrollment -------------------------------------------------------------- */
TKRTC_API int tkrtc_generate_keypair(uint8_t private_key[32], uint8_t public_key[32]);
TKRTC_API int tkrtc_public_key(const uint8_t private_key[32], uint8_t public_key[32]);
TKRTC_API int tkrtc_set_host_identity(tkrtc_session *s, const uint8_t private_key[32]);
TKRTC_API int tkrtc_set_viewer_identity(tkrtc_session *s, const uint8_t private_key[32],
                                        const uint8_t host_public_key[32]);
TKRTC_API int tkrtc_set_enrollment(tkrtc_session *s, const uint8_t secret[32], int64_t expiry_unix_s);
TKRTC_API int tkrtc_clear_enrollment(tkrtc_session *s);
TKRTC_API int tkrtc_set_enrolled(tkrtc_session *s, const uint8_t (*keys)[32], size_t count);
TKRTC_API int tkrtc_resolve_enrollment(tkrtc_session *s, int accept);
TKRTC_API int tkrtc_set_enrollment_code(tkrtc_session *s, const uint8_t secret[32]);
TKRTC_API int tkrtc_is_enrolling(const tkrtc_session *s);
TKRTC_API int tkrtc_sas_code(const uint8_t sas_input[32], char out[7]);

/* ---- App-driven description and candidate exchange ---------------------------------------- */
TKRTC_API int tkrtc_create_offer(tkrtc_session *s);
TKRTC_API int tkrtc_set_remote_description(tkrtc_session *s, int type, const char *sdp);
/* Candidates that arrive before the remote description wait for it. A candidate that a limit
 * refuses is never applied, and the call answers TKRTC_ERR_INVALID for it, whichever limit it
 * was: a candidate text over 1024 bytes or a mid over 64 bytes, a 65th candidate waiting for
 * the remote description, or more than 256 remote candidates for one peer connection. */
TKRTC_API int tkrtc_add_remote_candidate(tkrtc_session *s, const char *candidate, const char *mid);
TKRTC_API int tkrtc_ice_server_uri(const char *turn_uri, const char *username, const char *password,
                                   char *out, size_t out_capacity);

/* ---- Media ------------------------------------------------------------------------------- */
TKRTC_API int tkrtc_send_video_raw(tkrtc_session *s, const void *frame, size_t size, uint64_t timestamp_us);
TKRTC_API int tkrtc_send_video_frame(tkrtc_session *s, const uint8_t *data, size_t size,
                                     uint64_t timestamp_us, bool keyframe);
TKRTC_API int tkrtc_send_audio_frame(tkrtc_session *s, const uint8_t *opus, size_t size, uint64_t timestamp_us);
TKRTC_API int tkrtc_send_audio_pcm(tkrtc_session *s, const int16_t *pcm, int frames, uint32_t sample_rate,
                                   int channels, uint64_t timestamp_us);
TKRTC_API int tkrtc_send_mic_pcm(tkrtc_session *s, const int16_t *pcm, int frames, uint32_t sample_rate,
                                 int channels);
TKRTC_API int tkrtc_send_data(tkrtc_session *s, const uint8_t *data, size_t size);
TKRTC_API int tkrtc_request_keyframe(tkrtc_session *s);
TKRTC_API int tkrtc_set_video_bitrate(tkrtc_session *s, unsigned int kbps);
TKRTC_API int tkrtc_video_frame_was_held(const tkrtc_session *s);

/* ---- Code comparison (SPAKE2 on a six-digit code) ----------------------------------------- */
TKRTC_API int tkrtc_pake_new_code(char out[7]);
TKRTC_API tkrtc_pake *tkrtc_pake_start(int role, const char *code, const uint8_t binding[32],
                                       uint8_t own_share[65]);
TKRTC_API int tkrtc_pake_finish(tkrtc_pake *p, const uint8_t peer_share[65], uint8_t own_confirmation[32]);
TKRTC_API int tkrtc_pake_verify(tkrtc_pake *p, const uint8_t peer_confirmation[32]);
TKRTC_API void tkrtc_pake_free(tkrtc_pake *p);

#ifdef __cplusplus
}
#endif

#endif /* TAVIK_WEBRTC_H */
