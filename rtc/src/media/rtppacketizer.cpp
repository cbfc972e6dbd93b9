#include "rtppacketizer.hpp"
#include "rtp.hpp"

#include <cstring>
#include <random>
#include <stdexcept>

namespace rtc {

RtpPacketizationConfig::RtpPacketizationConfig(SSRC ssrc_, std::string cname_, uint8_t payloadType_,
                                               uint32_t clockRate_, uint8_t videoOrientationId_)
    : ssrc(ssrc_), cname(std::move(cname_)), payloadType(payloadType_), clockRate(clockRate_),
      videoOrientationId(videoOrientationId_) {
  if (clockRate == 0)
    throw std::invalid_argument("RTP clock rate must be positive");
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> dist;
  sequenceNumber = uint16_t(dist(rd));
  timestamp = startTimestamp = dist(rd);
}

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {
  if (!rtpConfig)
    throw std::invalid_argument("missing RTP packetization config");
}

RtpPacketizer::~RtpPacketizer() = default;

std::vector<binary> RtpPacketizer::fragment(const binary &data) { return {data}; }

namespace {

struct Extension {
  uint8_t id;
  uint8_t data[4];
  uint8_t size;
};

} // namespace

message_ptr RtpPacketizer::packetize(const binary &payload, uint32_t timestamp, bool marker) {
  // Header extensions, written on every packet for each configured id.
  Extension exts[3];
  size_t extCount = 0;
  bool twoByte = false;
  const auto &c = *rtpConfig;
  if (c.playoutDelayId > 0) {
    const uint16_t mn = uint16_t(std::min<uint16_t>(c.playoutDelayMin, 0xFFF));
    const uint16_t mx = uint16_t(std::min<uint16_t>(c.playoutDelayMax, 0xFFF));
    exts[extCount++] = {
        c.playoutDelayId, {uint8_t(mn >> 4), uint8_t(((mn & 0xF) << 4) | (mx >> 8)), uint8_t(mx), 0}, 3};
  }
  if (c.colorSpaceId > 0) {
    exts[extCount++] = {c.colorSpaceId,
                        {c.colorPrimaries, c.colorTransfer, c.colorMatrix,
                         uint8_t(((c.colorRange & 0x3) << 4) | ((c.colorChromaSitingHorz & 0x3) << 2) |
                                 (c.colorChromaSitingVert & 0x3))},
                        4};
  }
  if (c.videoOrientationId > 0 && marker)
    exts[extCount++] = {c.videoOrientationId, {c.videoOrientation, 0, 0, 0}, 1};
  size_t extBody = 0;
  for (size_t i = 0; i < extCount; ++i)
    twoByte = twoByte || exts[i].id > 14;
  for (size_t i = 0; i < extCount; ++i)
    extBody += exts[i].size + (twoByte ? 2 : 1);
  extBody = (extBody + 3) & ~size_t(3);
  const size_t extSize = extCount > 0 ? 4 + extBody : 0;

  auto message = make_message(12 + extSize + payload.size(), Message::Binary, c.ssrc);
  auto *h = reinterpret_cast<RtpHeader *>(message->data());
  h->preparePacket();
  h->setPayloadType(c.payloadType);
  h->setSeqNumber(c.sequenceNumber);
  h->setTimestamp(timestamp);
  h->setSsrc(c.ssrc);
  h->setMarker(marker);
  if (extCount > 0) {
    h->setExtension(true);
    auto *ext = h->getExtensionHeader();
    ext->setProfileSpecificId(twoByte ? 0x1000 : 0xBEDE);
    ext->setHeaderLength(uint16_t(extBody / 4));
    size_t offset = 0;
    for (size_t i = 0; i < extCount; ++i) {
      const auto *v = reinterpret_cast<const byte *>(exts[i].data);
      offset += twoByte ? ext->writeTwoByteHeader(offset, exts[i].id, v, exts[i].size)
                        : ext->writeOneByteHeader(offset, exts[i].id, v, exts[i].size);
    }
  }
  if (!payload.empty())
    std::memcpy(message->data() + 12 + extSize, payload.data(), payload.size());
  return message;
}

void RtpPacketizer::outgoing(message_vector &messages, [[maybe_unused]] const message_callback &send) {
  message_vector result;
  result.reserve(messages.size());
  for (auto &message : messages) {
    if (!message || message->type == Message::Control) {
      if (message)
        result.push_back(std::move(message));
      continue;
    }
    if (message->type != Message::Binary)
      continue;
    auto info = message->frameInfo;
    if (info && info->payloadType != 0 && info->payloadType != rtpConfig->payloadType)
      continue; // a frame meant for another payload type is not ours to send
    auto fragments = fragment(*message);
    if (fragments.empty())
      continue;
    std::lock_guard lock(rtpConfig->mutex);
    uint32_t timestamp = rtpConfig->timestamp;
    if (info) {
      if (info->timestampSeconds)
        timestamp = rtpConfig->startTimestamp + rtpConfig->secondsToTimestamp(info->timestampSeconds->count());
      else
        timestamp = info->timestamp;
      rtpConfig->timestamp = timestamp;
    }
    for (size_t i = 0; i < fragments.size(); ++i) {
      const bool last = i + 1 == fragments.size();
      auto packet = packetize(fragments[i], timestamp, last || markEveryPacket());
      packet->dscp = message->dscp;
      result.push_back(std::move(packet));
      ++rtpConfig->sequenceNumber;
    }
  }
  messages.swap(result);
}

OpusRtpPacketizer::OpusRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
    : RtpPacketizer(std::move(config)) {}

namespace {

size_t checkFragmentSize(size_t maxFragmentSize, size_t headerBytes) {
  if (maxFragmentSize == 0)
    return RtpPacketizer::DefaultMaxFragmentSize;
  if (maxFragmentSize <= headerBytes)
    throw std::invalid_argument("maximum fragment size too small");
  return maxFragmentSize;
}

// Splits `size` bytes into pieces of at most `maxPiece`, all about the same length, so the last
// packet of a large unit is not a runt.
std::vector<std::pair<size_t, size_t>> evenPieces(size_t size, size_t maxPiece) {
  std::vector<std::pair<size_t, size_t>> out;
  const size_t count = (size + maxPiece - 1) / maxPiece;
  const size_t base = size / count;
  size_t extra = size % count;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t piece = base + (extra > 0 ? 1 : 0);
    if (extra > 0)
      --extra;
    out.emplace_back(offset, piece);
    offset += piece;
  }
  return out;
}

// Packs the NAL units of `data` for RTP: a unit that fits in `maxFragmentSize` goes as it is;
// a larger one loses its `nalHeaderSize`-byte header and is cut into fragmentation units, each
// starting with the payload header `writeHeader(nal, out)` writes (nalHeaderSize bytes; it
// returns the unit's type) and an FU header carrying start/end bits and that type.
template <class WriteHeader> std::vector<binary> fragmentNalUnits(const binary &data, NalUnit::Separator separator,
                                                                  size_t maxFragmentSize, size_t nalHeaderSize,
                                                                  WriteHeader &&writeHeader) {
  const size_t prefix = nalHeaderSize + 1;
  std::vector<binary> out;
  for (auto [offset, size] : NalUnit::Split(data, separator)) {
    const byte *nal = data.data() + offset;
    if (size <= maxFragmentSize) {
      out.emplace_back(nal, nal + size);
      continue;
    }
    if (size < prefix)
      continue;
    byte payloadHeader[2] = {};
    const uint8_t type = writeHeader(nal, payloadHeader);
    const auto pieces = evenPieces(size - nalHeaderSize, maxFragmentSize - prefix);
    for (size_t i = 0; i < pieces.size(); ++i) {
      binary frag(prefix + pieces[i].second);
      std::memcpy(frag.data(), payloadHeader, nalHeaderSize);
      frag[nalHeaderSize] = byte(type | (i == 0 ? 0x80 : 0) | (i + 1 == pieces.size() ? 0x40 : 0));
      std::memcpy(frag.data() + prefix, nal + nalHeaderSize + pieces[i].first, pieces[i].second);
      out.push_back(std::move(frag));
    }
  }
  return out;
}

} // namespace

H264RtpPacketizer::H264RtpPacketizer(Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                                     size_t maxFragmentSize)
    : RtpPacketizer(std::move(config)), mSeparator(separator), mMaxFragmentSize(checkFragmentSize(maxFragmentSize, 2)) {
}

std::vector<binary> H264RtpPacketizer::fragment(const binary &data) {
  // FU-A (RFC 6184 5.8): the indicator keeps F and NRI, the FU header carries S/E and the
  // original type; the original NAL header byte itself is not sent.
  return fragmentNalUnits(data, mSeparator, mMaxFragmentSize, 1, [](const byte *nal, byte *header) {
    const uint8_t h = std::to_integer<uint8_t>(nal[0]);
    header[0] = byte((h & 0xE0) | 28);
    return uint8_t(h & 0x1F);
  });
}

H265RtpPacketizer::H265RtpPacketizer(Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                                     size_t maxFragmentSize)
    : RtpPacketizer(std::move(config)), mSeparator(separator), mMaxFragmentSize(checkFragmentSize(maxFragmentSize, 3)) {
}

std::vector<binary> H265RtpPacketizer::fragment(const binary &data) {
  // FU (RFC 7798 4.4.3): a two-byte payload header of type 49 keeping F, layer id and TID,
  // then an FU header with S/E and the original type.
  return fragmentNalUnits(data, mSeparator, mMaxFragmentSize, 2, [](const byte *nal, byte *header) {
    const uint8_t h0 = std::to_integer<uint8_t>(nal[0]);
    header[0] = byte((h0 & 0x81) | (49 << 1));
    header[1] = nal[1];
    return uint8_t((h0 >> 1) & 0x3F);
  });
}

} // namespace rtc
