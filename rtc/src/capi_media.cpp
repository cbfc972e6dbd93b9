// Flat functions for tracks and media handlers: ids to objects, exceptions to result codes.
#include "capi_registry.hpp"
#include "impl/peerconnection.hpp"
#include "impl/track.hpp"
#include "log.hpp"
#include "rtc.hpp"
#include "sdp/sdputil.hpp"

#include <cstring>
#include <stdexcept>
#include <type_traits>

using namespace rtc;
using capi::Kind;
using capi::Registry;

namespace {

// The C++ default for H.264, written when the application gives no profile: without
// packetization-mode=1 other peers assume mode 0 and refuse FU-A.
constexpr const char *DefaultH264Profile = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";

// Throws std::invalid_argument when the id is unknown or belongs to another kind, so the functions
// below call it inside capi::wrap, which turns that into a result code. The returned pointer keeps
// the track alive even if the id is removed meanwhile.
std::shared_ptr<impl::Track> trackOf(int tr) { return Registry::instance().get<impl::Track>(tr, Kind::Track); }

// C callers may put any integer in an enum field; read it as the integer it is, since loading
// an out-of-range value as the enum type is undefined in C++.
template <typename E> int rawEnum(const E &value) {
  std::underlying_type_t<E> raw;
  std::memcpy(&raw, &value, sizeof(raw));
  // For an enum with an unsigned 32-bit base, the stored bits 0xFFFFFFFF come out as -1, so the
  // range checks below test the lower end as well as the upper.
  return int(raw);
}

std::optional<std::string> opt(const char *s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// Every text of the init goes into our descriptions: each must be something a peer can parse
// back (a token, or one line of text) and no longer than the protocols allow.
void checkTexts(const rtcTrackInit *init) {
  // Null is accepted for each of these texts: buildMedia gives a missing mid or H.264 profile a
  // default and leaves the others out through opt().
  if (init->mid && !sdp::isToken(init->mid, sdp::kMaxMidLength))
    throw std::invalid_argument("bad mid");
  // An empty name is refused by its own test, while a null one passes and simply gives no cname.
  if (init->name && (!*init->name || !sdp::isLineText(init->name, sdp::kMaxCnameLength)))
    throw std::invalid_argument("bad cname");
  if (init->msid && !sdp::isToken(init->msid, sdp::kMaxMsidLength))
    throw std::invalid_argument("bad msid");
  if (init->trackId && !sdp::isToken(init->trackId, sdp::kMaxMsidLength))
    throw std::invalid_argument("bad track id");
  if (init->profile && !sdp::isLineText(init->profile, sdp::kMaxProfileLength))
    throw std::invalid_argument("bad profile");
}

// Throws on a bad text, direction, payload type or codec. The caller builds the media before it
// touches the peer connection, so a refused init adds no track.
Description::Media buildMedia(const rtcTrackInit *init) {
  checkTexts(init);
  const int direction = rawEnum(init->direction);
  if (direction < RTC_DIRECTION_UNKNOWN || direction > RTC_DIRECTION_INACTIVE)
    throw std::invalid_argument("invalid direction");
  // The RTP payload type field is 7 bits wide: 127 still fits, 128 does not.
  if (init->payloadType < 0 || init->payloadType > 127)
    throw std::invalid_argument("payload type out of range");
  // The cast carries the number over unchanged, so the RTC_DIRECTION constants and
  // Description::Direction must keep equal values.
  const auto dir = Description::Direction(direction);
  const int pt = init->payloadType;
  // Switching on the raw integer sends values outside the enum to default. Inside the case groups
  // the value is a listed constant, so init->codec can be read directly there.
  switch (rawEnum(init->codec)) {
  case RTC_CODEC_H264:
  case RTC_CODEC_H265:
  case RTC_CODEC_VP8:
  case RTC_CODEC_VP9:
  case RTC_CODEC_AV1: {
    Description::Video video(init->mid ? init->mid : "video", dir);
    // The last name in this chain is taken without a test: a codec added to the case labels but
    // not here would be announced as AV1.
    if (init->codec == RTC_CODEC_H264)
      video.addH264Codec(pt, init->profile ? init->profile : DefaultH264Profile);
    else if (init->codec == RTC_CODEC_H265)
      video.addH265Codec(pt, opt(init->profile));
    else
      video.addVideoCodec(pt,
                          init->codec == RTC_CODEC_VP8   ? "VP8"
                          : init->codec == RTC_CODEC_VP9 ? "VP9"
                                                         : "AV1",
                          opt(init->profile));
    // Nothing compares this SSRC with the one in rtcPacketizerInit. The application must give the
    // same number in both for a peer to match the packets to this track.
    video.addSSRC(init->ssrc, opt(init->name), opt(init->msid), opt(init->trackId));
    return video;
  }
  case RTC_CODEC_OPUS:
  case RTC_CODEC_PCMU:
  case RTC_CODEC_PCMA:
  case RTC_CODEC_AAC:
  case RTC_CODEC_G722: {
    Description::Audio audio(init->mid ? init->mid : "audio", dir);
    // As with video, the final name is the fallback, so a new case label without its own branch
    // would be announced as G722.
    if (init->codec == RTC_CODEC_OPUS)
      audio.addOpusCodec(pt, opt(init->profile));
    else
      audio.addAudioCodec(pt,
                          init->codec == RTC_CODEC_PCMU   ? "PCMU"
                          : init->codec == RTC_CODEC_PCMA ? "PCMA"
                          : init->codec == RTC_CODEC_AAC  ? "MP4A-LATM"
                                                          : "G722",
                          opt(init->profile));
    audio.addSSRC(init->ssrc, opt(init->name), opt(init->msid), opt(init->trackId));
    return audio;
  }
  default:
    throw std::invalid_argument("invalid codec");
  }
}

NalUnit::Separator separatorOf(const rtcNalUnitSeparator &sep) {
  const int value = rawEnum(sep);
  // The check and the cast below rely on the C separators being contiguous between these two
  // bounds and equal in value to NalUnit::Separator.
  if (value < RTC_NAL_SEPARATOR_LENGTH || value > RTC_NAL_SEPARATOR_START_SEQUENCE)
    throw std::invalid_argument("invalid NAL unit separator");
  return NalUnit::Separator(value);
}

// Builds a fresh config from the C struct and keeps no pointer to the struct. Unlike the optional
// name in rtcTrackInit, the cname is required here.
std::shared_ptr<RtpPacketizationConfig> configOf(const rtcPacketizerInit *init) {
  if (!init)
    throw std::invalid_argument("null packetizer init");
  if (!init->cname)
    throw std::invalid_argument("null cname");
  // The clock rate is the number of RTP timestamp ticks per second; at 0 media time could not be
  // turned into ticks.
  if (init->clockRate == 0)
    throw std::invalid_argument("clock rate must be positive");
  if (init->payloadType > 127)
    throw std::invalid_argument("payload type out of range");
  auto config = std::make_shared<RtpPacketizationConfig>(init->ssrc, init->cname, init->payloadType, init->clockRate);
  // The flat interface uses the start values as given (a zeroed struct starts at 0).
  config->sequenceNumber = init->sequenceNumber;
  // Both fields get the same value so that elapsed time counts from zero: with 1000 given, start
  // and current are both 1000.
  config->timestamp = config->startTimestamp = init->timestamp;
  config->playoutDelayId = init->playoutDelayId;
  config->playoutDelayMin = init->playoutDelayMin;
  config->playoutDelayMax = init->playoutDelayMax;
  config->colorSpaceId = init->colorSpaceId;
  config->colorChromaSitingHorz = init->colorChromaSitingHorz;
  config->colorChromaSitingVert = init->colorChromaSitingVert;
  config->colorRange = init->colorRange;
  config->colorPrimaries = init->colorPrimaries;
  config->colorTransfer = init->colorTransfer;
  config->colorMatrix = init->colorMatrix;
  return config;
}

// Shared body of the packetizer setters. configOf runs before make, so the make lambdas may read
// init without a null check, and either may throw while the track still has its former handler and
// config.
template <typename Make> int setPacketizer(const char *fn, int tr, const rtcPacketizerInit *init, Make make) {
  return capi::wrap(fn, [&] {
    auto track = trackOf(tr);
    auto config = configOf(init);
    auto packetizer = make(config, init);
    // The packetizer and the track share one config object; rtcChainRtcpSrReporter and
    // rtcSetTrackRtpTimestamp later fetch it from the track to work on the same stream state.
    track->setMediaHandler(packetizer);
    track->setRtpConfig(config);
    return RTC_ERR_SUCCESS;
  });
}

size_t fragmentSize(const rtcPacketizerInit *init) {
  // Zero, as in a zeroed struct, selects the default; 1000 would be used as 1000.
  return init->maxFragmentSize == 0 ? RtpPacketizer::DefaultMaxFragmentSize : init->maxFragmentSize;
}

} // namespace

extern "C" {

// Returns the new track id, which is positive, or a negative result code.
int rtcAddTrackEx(int pc, const rtcTrackInit *init) {
  return capi::wrap(__func__, [&] {
    if (!init)
      throw std::invalid_argument("null track init");
    auto &registry = Registry::instance();
    auto peer = registry.get<impl::PeerConnection>(pc, Kind::PeerConnection);
    if (peer->isClosed())
      throw std::logic_error("peer connection is closed");
    auto track = peer->addTrack(buildMedia(init));
    // The track is passed twice, as the object and as the Channel that the shared functions use.
    // It starts with the peer connection's current user pointer; changing the peer's pointer later
    // does not affect the track.
    return registry.add(Kind::Track, track, registry.userPointer(pc), track);
  });
}

int rtcDeleteTrack(int tr) {
  return capi::wrap(__func__, [&] {
    auto &registry = Registry::instance();
    auto track = trackOf(tr);
    track->close(); // the closed callback runs here, on the caller's thread
    // Removal must follow close(): the gate drops callbacks once the id is dead, so the closed
    // callback would be lost in the other order. The local shared pointer keeps the track valid
    // for the two calls after this.
    registry.remove(tr);
    track->resetCallbacks();
    track->setMediaHandler(nullptr);
    return RTC_ERR_SUCCESS;
  });
}

int rtcGetTrackMid(int tr, char *buffer, int size) {
  // For the mid "video" a null buffer returns 6, and a size of 5 is too small.
  return capi::wrap(__func__, [&] { return capi::copyOut(trackOf(tr)->mid(), buffer, size); });
}

int rtcSetFrameCallback(int tr, rtcFrameCallbackFunc cb) {
  return capi::wrap(__func__, [&] {
    // The slot itself is needed here, not just the track, because gated() works on it. slotOf has
    // checked the kind, which makes the static cast below valid.
    auto slot = Registry::instance().slotOf(tr, Kind::Track);
    auto track = std::static_pointer_cast<impl::Track>(slot->object);
    if (!cb) {
      track->onFrame(nullptr);
      return RTC_ERR_SUCCESS;
    }
    // The track stores this callback and the slot owns the track, so the weak reference inside
    // gated() avoids an ownership cycle.
    track->onFrame(Registry::gated(slot, [cb](int id, void *user, const binary &data, const FrameInfo &info) {
      rtcFrameInfo out{};
      out.timestamp = info.timestamp;
      out.payloadType = info.payloadType;
      // A negative value marks a missing time, since 0.0 can be a real one.
      out.timestampSeconds = info.timestampSeconds ? info.timestampSeconds->count() : -1.0;
      // The out struct lives on this stack frame, so the application must copy what it wants to
      // keep before returning.
      cb(id, reinterpret_cast<const char *>(data.data()), int(data.size()), &out, user);
    }));
    return RTC_ERR_SUCCESS;
  });
}

int rtcRequestKeyframe(int tr) {
  return capi::wrap(__func__, [&] {
    auto track = trackOf(tr);
    // Success even when no handler could send a request, as callers of this API expect.
    if (!track->requestKeyframe(0, false))
      RTC_LOG(RTC_LOG_WARNING) << "track " << tr << ": no handler sent a keyframe request";
    return RTC_ERR_SUCCESS;
  });
}

int rtcRequestBitrate(int tr, unsigned int bitrate) {
  return capi::wrap(__func__, [&] {
    auto track = trackOf(tr);
    // As for keyframes, an unsent request is only logged; error codes are left for failures such
    // as an unknown id.
    if (!track->requestBitrate(bitrate))
      RTC_LOG(RTC_LOG_WARNING) << "track " << tr << ": no handler sent a bitrate request";
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetH264Packetizer(int tr, const rtcPacketizerInit *init) {
  return setPacketizer(__func__, tr, init, [](auto config, const rtcPacketizerInit *i) {
    return std::make_shared<H264RtpPacketizer>(separatorOf(i->nalSeparator), config, fragmentSize(i));
  });
}

int rtcSetH265Packetizer(int tr, const rtcPacketizerInit *init) {
  return setPacketizer(__func__, tr, init, [](auto config, const rtcPacketizerInit *i) {
    return std::make_shared<H265RtpPacketizer>(separatorOf(i->nalSeparator), config, fragmentSize(i));
  });
}

int rtcSetOpusPacketizer(int tr, const rtcPacketizerInit *init) {
  // Opus uses neither the NAL separator nor the maximum fragment size, so both are ignored, even
  // when out of range.
  return setPacketizer(__func__, tr, init, [](auto config, const rtcPacketizerInit *) {
    return std::make_shared<OpusRtpPacketizer>(config);
  });
}

int rtcSetH264Depacketizer(int tr, rtcNalUnitSeparator separator) {
  return capi::wrap(__func__, [&] {
    auto track = trackOf(tr);
    // The separator is checked while the argument is built, so an invalid one leaves the current
    // handler in place.
    track->setMediaHandler(std::make_shared<H264RtpDepacketizer>(separatorOf(separator)));
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetH265Depacketizer(int tr, rtcNalUnitSeparator separator) {
  return capi::wrap(__func__, [&] {
    auto track = trackOf(tr);
    track->setMediaHandler(std::make_shared<H265RtpDepacketizer>(separatorOf(separator)));
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetOpusDepacketizer(int tr) {
  return capi::wrap(__func__, [&] {
    trackOf(tr)->setMediaHandler(std::make_shared<OpusRtpDepacketizer>());
    return RTC_ERR_SUCCESS;
  });
}

int rtcChainRtcpSrReporter(int tr) {
  return capi::wrap(__func__, [&] {
    auto track = trackOf(tr);
    // The config is put on the track by setPacketizer, so one of the packetizer setters has to be
    // called first.
    auto config = track->rtpConfig();
    if (!config)
      throw std::invalid_argument("the SR reporter needs a packetizer");
    track->chainMediaHandler(std::make_shared<RtcpSrReporter>(config));
    return RTC_ERR_SUCCESS;
  });
}

int rtcChainRtcpNackResponder(int tr, unsigned int maxStoredPacketsCount) {
  return capi::wrap(__func__, [&] {
    auto track = trackOf(tr);
    track->chainMediaHandler(std::make_shared<RtcpNackResponder>(maxStoredPacketsCount));
    return RTC_ERR_SUCCESS;
  });
}

int rtcChainPliHandler(int tr, rtcPliHandlerCallbackFunc cb) {
  return capi::wrap(__func__, [&] {
    // Null is an error here, whereas rtcSetFrameCallback takes it as a request to clear the
    // callback.
    if (!cb)
      throw std::invalid_argument("null PLI callback");
    auto slot = Registry::instance().slotOf(tr, Kind::Track);
    auto track = std::static_pointer_cast<impl::Track>(slot->object);
    // The user pointer is read at each call, so a later change of it is seen. After rtcDeleteTrack
    // the gate makes this a no-op, even if the handler still exists.
    auto fire = Registry::gated(slot, [cb](int id, void *user) { cb(id, user); });
    track->chainMediaHandler(std::make_shared<PliHandler>([fire] { fire(); }));
    return RTC_ERR_SUCCESS;
  });
}

int rtcChainRtcpReceivingSession(int tr) {
  return capi::wrap(__func__, [&] {
    trackOf(tr)->chainMediaHandler(std::make_shared<RtcpReceivingSession>());
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetTrackRtpTimestamp(int id, uint32_t timestamp) {
  return capi::wrap(__func__, [&] {
    auto config = trackOf(id)->rtpConfig();
    if (!config)
      throw std::invalid_argument("track has no packetizer");
    // This changes the shared config in place, so the handler chain does not have to be rebuilt.
    config->setTimestamp(timestamp);
    return RTC_ERR_SUCCESS;
  });
}

} // extern "C"
