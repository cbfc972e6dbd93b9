/*
 * Flat C interface of the project's WebRTC stack: a subset of libdatachannel's rtc* functions
 * with the same names, signatures, integer ids and result codes. Linked statically into
 * libTavikWebRTC with hidden visibility; nothing here is exported from the library.
 */
#ifndef RTC_C_API_H
#define RTC_C_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define RTC_C_EXPORT
#define RTC_API
#define RTC_ENABLE_MEDIA 1

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_DEFAULT_MTU 1280
/* The 60 bytes taken off are the fixed RTP header (12), the UDP header (8) and the IPv6 header
   (40). CSRCs and header extensions are not counted, so they come on top of a full 1220-byte
   fragment. */
#define RTC_DEFAULT_MAX_FRAGMENT_SIZE ((uint16_t)(RTC_DEFAULT_MTU - 12 - 8 - 40)) /* 1220 */
#define RTC_DEFAULT_MAXIMUM_FRAGMENT_SIZE RTC_DEFAULT_MAX_FRAGMENT_SIZE
/* RtcpNackResponder::DefaultMaxSize holds the same number as a separate constant, so a change here
   does not reach it. */
#define RTC_DEFAULT_MAX_STORED_PACKET_COUNT 512
#define RTC_DEFAULT_MAXIMUM_PACKET_COUNT_FOR_NACK_CACHE RTC_DEFAULT_MAX_STORED_PACKET_COUNT

#define RTC_ERR_SUCCESS 0
#define RTC_ERR_INVALID (-1)
/* rtc::wrap returns this for every exception but std::invalid_argument. One not derived from
   std::exception leaves no line in the log. */
#define RTC_ERR_FAILURE (-2)
/* rtc::wrap never picks this code or RTC_ERR_TOO_SMALL for an exception, so a function that
   reports them has to return them as its own result. */
#define RTC_ERR_NOT_AVAIL (-3)
#define RTC_ERR_TOO_SMALL (-4)

typedef enum {
  RTC_NEW = 0,
  RTC_CONNECTING = 1,
  RTC_CONNECTED = 2,
  RTC_DISCONNECTED = 3,
  RTC_FAILED = 4,
  RTC_CLOSED = 5
} rtcState;

/* Do not cast between this and rtcState: 3 is COMPLETED here but DISCONNECTED there, and 5 is
   DISCONNECTED here but CLOSED there. */
typedef enum {
  RTC_ICE_NEW = 0,
  RTC_ICE_CHECKING = 1,
  RTC_ICE_CONNECTED = 2,
  RTC_ICE_COMPLETED = 3,
  RTC_ICE_FAILED = 4,
  RTC_ICE_DISCONNECTED = 5,
  RTC_ICE_CLOSED = 6
} rtcIceState;

typedef enum { RTC_GATHERING_NEW = 0, RTC_GATHERING_INPROGRESS = 1, RTC_GATHERING_COMPLETE = 2 } rtcGatheringState;

typedef enum {
  RTC_SIGNALING_STABLE = 0,
  RTC_SIGNALING_HAVE_LOCAL_OFFER = 1,
  RTC_SIGNALING_HAVE_REMOTE_OFFER = 2,
  RTC_SIGNALING_HAVE_LOCAL_PRANSWER = 3,
  RTC_SIGNALING_HAVE_REMOTE_PRANSWER = 4
} rtcSignalingState;

typedef enum {
  RTC_LOG_NONE = 0,
  RTC_LOG_FATAL = 1,
  RTC_LOG_ERROR = 2,
  RTC_LOG_WARNING = 3,
  RTC_LOG_INFO = 4,
  RTC_LOG_DEBUG = 5,
  RTC_LOG_VERBOSE = 6
} rtcLogLevel;

typedef enum { RTC_CERTIFICATE_DEFAULT = 0, RTC_CERTIFICATE_ECDSA = 1, RTC_CERTIFICATE_RSA = 2 } rtcCertificateType;

/* These are not RTP payload types, which travel in separate payloadType fields: PCMU is 129 here,
   while its static RTP payload type is 0. Video codecs sit below 128, audio codecs from 128 up. */
typedef enum {
  RTC_CODEC_H264 = 0,
  RTC_CODEC_VP8 = 1,
  RTC_CODEC_VP9 = 2,
  RTC_CODEC_H265 = 3,
  RTC_CODEC_AV1 = 4,
  RTC_CODEC_OPUS = 128,
  RTC_CODEC_PCMU = 129,
  RTC_CODEC_PCMA = 130,
  RTC_CODEC_AAC = 131,
  RTC_CODEC_G722 = 132
} rtcCodec;

typedef enum {
  RTC_DIRECTION_UNKNOWN = 0,
  RTC_DIRECTION_SENDONLY = 1,
  RTC_DIRECTION_RECVONLY = 2,
  RTC_DIRECTION_SENDRECV = 3,
  RTC_DIRECTION_INACTIVE = 4
} rtcDirection;

typedef enum { RTC_TRANSPORT_POLICY_ALL = 0, RTC_TRANSPORT_POLICY_RELAY = 1 } rtcTransportPolicy;

/* NalUnit::Separator takes its values from these constants, so the two convert by a plain cast. A
   zeroed rtcPacketizerInit selects the length prefix. */
typedef enum {
  RTC_NAL_SEPARATOR_LENGTH = 0,
  RTC_NAL_SEPARATOR_LONG_START_SEQUENCE = 1,
  RTC_NAL_SEPARATOR_SHORT_START_SEQUENCE = 2,
  RTC_NAL_SEPARATOR_START_SEQUENCE = 3
} rtcNalUnitSeparator;

typedef enum { RTC_OBU_PACKETIZED_OBU = 0, RTC_OBU_PACKETIZED_TEMPORAL_UNIT = 1 } rtcObuPacketization;

typedef void(RTC_API *rtcLogCallbackFunc)(rtcLogLevel level, const char *message);
typedef void(RTC_API *rtcDescriptionCallbackFunc)(int pc, const char *sdp, const char *type, void *ptr);
typedef void(RTC_API *rtcCandidateCallbackFunc)(int pc, const char *cand, const char *mid, void *ptr);
typedef void(RTC_API *rtcStateChangeCallbackFunc)(int pc, rtcState state, void *ptr);
typedef void(RTC_API *rtcDataChannelCallbackFunc)(int pc, int dc, void *ptr);
typedef void(RTC_API *rtcTrackCallbackFunc)(int pc, int tr, void *ptr);
typedef void(RTC_API *rtcOpenCallbackFunc)(int id, void *ptr);
typedef void(RTC_API *rtcClosedCallbackFunc)(int id, void *ptr);
typedef void(RTC_API *rtcErrorCallbackFunc)(int id, const char *error, void *ptr);
typedef void(RTC_API *rtcMessageCallbackFunc)(int id, const char *message, int size, void *ptr);
typedef void(RTC_API *rtcPliHandlerCallbackFunc)(int tr, void *ptr);

/* Flat counterpart of rtc::FrameInfo, without its key-frame flag and capture time. There
   timestampSeconds is optional; a plain double has no unset state. */
typedef struct {
  uint32_t timestamp;
  uint8_t payloadType;
  double timestampSeconds;
} rtcFrameInfo;

typedef void(RTC_API *rtcFrameCallbackFunc)(int tr, const char *data, int size, const rtcFrameInfo *info, void *ptr);

/* ---- Logging ------------------------------------------------------------------------------ */
RTC_C_EXPORT void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb);

/* ---- Peer connection ---------------------------------------------------------------------- */
typedef struct {
  const char **iceServers;
  int iceServersCount;
  const char *proxyServer;
  const char *bindAddress;
  rtcCertificateType certificateType;
  const char *certificatePemFile;
  const char *keyPemFile;
  const char *keyPemPass;
  rtcTransportPolicy iceTransportPolicy;
  bool enableIceTcp;
  bool enableIceUdpMux;
  bool disableAutoNegotiation;
  bool forceMediaTransport;
  uint16_t portRangeBegin;
  uint16_t portRangeEnd;
  int mtu;
  /* Also bounds sending: with 262144 here and a remote description that states no limit,
     rtcGetRemoteMaxMessageSize gives 65536. */
  int maxMessageSize;
  bool disableFingerprintVerification;
} rtcConfiguration;

/* Returns nothing, so the caller gets no result code for a bad id. The pointer carries no release
   function: its owner keeps the target alive while callbacks may still use it, and
   rtcDrainCallbacks can mark that point. */
RTC_C_EXPORT void rtcSetUserPointer(int id, void *ptr);
RTC_C_EXPORT int rtcCreatePeerConnection(const rtcConfiguration *config);
RTC_C_EXPORT int rtcClosePeerConnection(int pc);
RTC_C_EXPORT int rtcDeletePeerConnection(int pc);
/* Returns once every callback of the connection (and of its channels and tracks) that was due
 * when it was called has returned: a barrier for "nothing more is on its way". Must not be
 * called from a callback or media handler of the same connection (RTC_ERR_FAILURE where that
 * can be told). */
RTC_C_EXPORT int rtcDrainCallbacks(int pc);

RTC_C_EXPORT int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb);
RTC_C_EXPORT int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb);
RTC_C_EXPORT int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb);
RTC_C_EXPORT int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb);
RTC_C_EXPORT int rtcSetTrackCallback(int pc, rtcTrackCallbackFunc cb);

RTC_C_EXPORT int rtcSetLocalDescription(int pc, const char *type);
RTC_C_EXPORT int rtcSetRemoteDescription(int pc, const char *sdp, const char *type);
RTC_C_EXPORT int rtcAddRemoteCandidate(int pc, const char *cand, const char *mid);
RTC_C_EXPORT int rtcGetLocalDescription(int pc, char *buffer, int size);
/* The largest message the connection's data channels may send: the smaller of this end's
 * maxMessageSize and the a=max-message-size of the remote description (65536 while it has none
 * or states none; a stated 0 means no limit), capped at INT_MAX. */
RTC_C_EXPORT int rtcGetRemoteMaxMessageSize(int pc);

/* ---- Common to tracks and data channels --------------------------------------------------- */
RTC_C_EXPORT int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb);
RTC_C_EXPORT int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb);
RTC_C_EXPORT int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb);
RTC_C_EXPORT int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb);
RTC_C_EXPORT int rtcSendMessage(int id, const char *data, int size);
/* A bool has no room for a negative result code, so the answer alone cannot say why something is
   not open. */
RTC_C_EXPORT bool rtcIsOpen(int id);

/* ---- Data channels ------------------------------------------------------------------------ */
RTC_C_EXPORT int rtcCreateDataChannel(int pc, const char *label);
RTC_C_EXPORT int rtcDeleteDataChannel(int dc);
RTC_C_EXPORT int rtcGetDataChannelLabel(int dc, char *buffer, int size);

/* ---- Tracks ------------------------------------------------------------------------------- */
typedef struct {
  rtcDirection direction;
  rtcCodec codec;
  int payloadType;
  uint32_t ssrc;
  const char *mid;
  const char *name;
  const char *msid;
  const char *trackId;
  const char *profile;
} rtcTrackInit;

RTC_C_EXPORT int rtcAddTrackEx(int pc, const rtcTrackInit *init);
RTC_C_EXPORT int rtcDeleteTrack(int tr);
RTC_C_EXPORT int rtcGetTrackMid(int tr, char *buffer, int size);
RTC_C_EXPORT int rtcSetFrameCallback(int tr, rtcFrameCallbackFunc cb);
/* MediaHandler passes the request down the chain and yields false at its end. RtcpReceivingSession
   overrides this to send the FIR or PLI, so chain one first. */
RTC_C_EXPORT int rtcRequestKeyframe(int tr);
/* REMB keeps 18 significant bits and rounds down: 3000001 is halved four times to 187500 with
   exponent 4, which reads back as 3000000. */
RTC_C_EXPORT int rtcRequestBitrate(int tr, unsigned int bitrate);

/* ---- Media handlers ----------------------------------------------------------------------- */
typedef struct {
  /* Keep this equal to the track's ssrc: PliHandler ignores requests for SSRCs that are not the
     track's. */
  uint32_t ssrc;
  /* RtcpSdes::prepareCname cuts names over 255 bytes. A 5-byte name makes a 12-byte chunk and a
     16-byte SDES packet. */
  const char *cname;
  /* RtpHeader::setPayloadType keeps seven bits, so 200 would become 72, and IsRtcp takes 64 to 95
     for RTCP. */
  uint8_t payloadType;
  uint32_t clockRate;
  uint16_t sequenceNumber;
  uint32_t timestamp;
  uint16_t maxFragmentSize;
  /* Must match the encoder's output. Read as a length prefix, the start code 00 00 00 01 means a
     unit of one byte, and the scan goes wrong from there. */
  rtcNalUnitSeparator nalSeparator;
  rtcObuPacketization obuPacketization;
  /* The element writers in RtpExtensionHeader refuse id 0, and ids above 14 fit only the two-byte
     form. */
  uint8_t playoutDelayId;
  uint16_t playoutDelayMin;
  uint16_t playoutDelayMax;
  uint8_t colorSpaceId;
  uint8_t colorChromaSitingHorz;
  uint8_t colorChromaSitingVert;
  uint8_t colorRange;
  uint8_t colorPrimaries;
  uint8_t colorTransfer;
  uint8_t colorMatrix;
} rtcPacketizerInit;

RTC_C_EXPORT int rtcSetH264Packetizer(int tr, const rtcPacketizerInit *init);
RTC_C_EXPORT int rtcSetH265Packetizer(int tr, const rtcPacketizerInit *init);
RTC_C_EXPORT int rtcSetOpusPacketizer(int tr, const rtcPacketizerInit *init);
RTC_C_EXPORT int rtcSetH264Depacketizer(int tr, rtcNalUnitSeparator separator);
RTC_C_EXPORT int rtcSetH265Depacketizer(int tr, rtcNalUnitSeparator separator);
RTC_C_EXPORT int rtcSetOpusDepacketizer(int tr);
/* RtcpSrReporter needs an RtpPacketizationConfig and this call takes none, so set the packetizer
   first. Outgoing batches run from first handler to last, so the reporter must sit behind the
   packetizer to count RTP packets. */
RTC_C_EXPORT int rtcChainRtcpSrReporter(int tr);
/* RtcpNackResponder rejects a count of 0 with std::invalid_argument. Its key holds the SSRC and a
   16-bit sequence number, which repeats after 65536 packets. */
RTC_C_EXPORT int rtcChainRtcpNackResponder(int tr, unsigned int maxStoredPacketsCount);
RTC_C_EXPORT int rtcChainPliHandler(int tr, rtcPliHandlerCallbackFunc cb);
/* Incoming batches run from last handler to first, so behind a depacketizer the session sees the
   RTP packets before they become frames. */
RTC_C_EXPORT int rtcChainRtcpReceivingSession(int tr);
/* The 32-bit timestamp wraps: at 90000 ticks a second, after about 13 hours. */
RTC_C_EXPORT int rtcSetTrackRtpTimestamp(int id, uint32_t timestamp);

#ifdef __cplusplus
}
#endif

#endif /* RTC_C_API_H */
