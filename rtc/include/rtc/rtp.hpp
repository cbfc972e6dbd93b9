// RTP (RFC 3550) and RTCP (RFC 3550, RFC 4585, RFC 5104, REMB draft) header helpers.
//
// Each struct is a packed view laid over a buffer: fields are stored in network byte order and
// the accessors convert. A view never checks the buffer it sits on, so anything that came from
// the network goes through the Parse*/Validate* functions at the bottom first; they bound every
// length field against the real buffer size.
#pragma once

#include "common.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc {

namespace rtp_detail {
inline uint64_t ntohll64(uint64_t v) {
  return (uint64_t(ntohl(uint32_t(v & 0xFFFFFFFF))) << 32) | uint64_t(ntohl(uint32_t(v >> 32)));
}
inline uint64_t htonll64(uint64_t v) { return ntohll64(v); }
} // namespace rtp_detail

#pragma pack(push, 1)

// RFC 8285 header extension block: 0xBEDE (one-byte elements) or 0x100x (two-byte elements).
struct RtpExtensionHeader {
  uint16_t _profileSpecificId;
  uint16_t _headerLength; // in 32-bit words, without this 4-byte header

  uint16_t profileSpecificId() const { return ntohs(_profileSpecificId); }
  uint16_t headerLength() const { return ntohs(_headerLength); }
  size_t getSize() const { return size_t(headerLength()) * 4; }
  const char *getBody() const { return reinterpret_cast<const char *>(this) + sizeof(RtpExtensionHeader); }
  char *getBody() { return reinterpret_cast<char *>(this) + sizeof(RtpExtensionHeader); }

  void setProfileSpecificId(uint16_t id) { _profileSpecificId = htons(id); }
  void setHeaderLength(uint16_t words) { _headerLength = htons(words); }
  void clearBody() { std::memset(getBody(), 0, getSize()); }

  // Writes one element at `offset` in the body. One-byte form (id 1..14, 1..16 bytes):
  // returns the bytes written, or 0 if it does not fit the form.
  size_t writeOneByteHeader(size_t offset, uint8_t id, const byte *value, size_t size) {
    if (id == 0 || id > 14 || size == 0 || size > 16)
      return 0;
    auto *p = reinterpret_cast<uint8_t *>(getBody()) + offset;
    p[0] = uint8_t((id << 4) | (size - 1));
    std::memcpy(p + 1, value, size);
    return 1 + size;
  }
  // Two-byte form (id 1..255, 0..255 bytes).
  size_t writeTwoByteHeader(size_t offset, uint8_t id, const byte *value, size_t size) {
    if (id == 0 || size > 255)
      return 0;
    auto *p = reinterpret_cast<uint8_t *>(getBody()) + offset;
    p[0] = id;
    p[1] = uint8_t(size);
    if (size > 0)
      std::memcpy(p + 2, value, size);
    return 2 + size;
  }
};

struct RtpHeader {
  uint8_t _first;
  uint8_t _payloadType;
  uint16_t _seqNumber;
  uint32_t _timestamp;
  uint32_t _ssrc;
  // CSRCs follow

  uint8_t version() const { return _first >> 6; }
  bool padding() const { return (_first >> 5) & 0x01; }
  bool extension() const { return (_first >> 4) & 0x01; }
  uint8_t csrcCount() const { return _first & 0x0F; }
  uint8_t marker() const { return _payloadType & 0x80; } // 0x80 or 0
  uint8_t payloadType() const { return _payloadType & 0x7F; }
  uint16_t seqNumber() const { return ntohs(_seqNumber); }
  uint32_t timestamp() const { return ntohl(_timestamp); }
  uint32_t ssrc() const { return ntohl(_ssrc); }
  uint32_t getCsrc(size_t i) const {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const char *>(this) + 12 + 4 * i, 4);
    return ntohl(v);
  }

  size_t getSize() const { return 12 + size_t(csrcCount()) * 4; }

  const RtpExtensionHeader *getExtensionHeader() const {
    return extension() ? reinterpret_cast<const RtpExtensionHeader *>(reinterpret_cast<const char *>(this) + getSize())
                       : nullptr;
  }
  RtpExtensionHeader *getExtensionHeader() {
    return extension() ? reinterpret_cast<RtpExtensionHeader *>(reinterpret_cast<char *>(this) + getSize()) : nullptr;
  }
  // Size of the extension block including its 4-byte header, 0 when absent.
  size_t getExtensionHeaderSize() const {
    const auto *ext = getExtensionHeader();
    return ext ? ext->getSize() + sizeof(RtpExtensionHeader) : 0;
  }
  const char *getBody() const { return reinterpret_cast<const char *>(this) + getSize() + getExtensionHeaderSize(); }
  char *getBody() { return reinterpret_cast<char *>(this) + getSize() + getExtensionHeaderSize(); }

  // Only sets V=2; start from a zeroed buffer.
  void preparePacket() { _first = uint8_t((_first & 0x3F) | 0x80); }
  void setSeqNumber(uint16_t seq) { _seqNumber = htons(seq); }
  void setPayloadType(uint8_t pt) { _payloadType = uint8_t((_payloadType & 0x80) | (pt & 0x7F)); }
  void setSsrc(uint32_t ssrc) { _ssrc = htonl(ssrc); }
  void setMarker(bool marker) { _payloadType = uint8_t((_payloadType & 0x7F) | (marker ? 0x80 : 0)); }
  void setTimestamp(uint32_t ts) { _timestamp = htonl(ts); }
  void setExtension(bool ext) { _first = uint8_t((_first & ~0x10) | (ext ? 0x10 : 0)); }
  void setPadding(bool pad) { _first = uint8_t((_first & ~0x20) | (pad ? 0x20 : 0)); }
};

struct RtcpHeader {
  uint8_t _first;
  uint8_t _payloadType;
  uint16_t _length;

  uint8_t version() const { return _first >> 6; }
  bool padding() const { return (_first >> 5) & 0x01; }
  uint8_t reportCount() const { return _first & 0x1F; } // FMT for feedback messages
  uint8_t payloadType() const { return _payloadType; }
  uint16_t length() const { return ntohs(_length); } // in 32-bit words minus one
  size_t lengthInBytes() const { return (size_t(length()) + 1) * 4; }

  void prepareHeader(uint8_t payloadType, uint8_t reportCount, uint16_t length) {
    _first = uint8_t(0x80 | (reportCount & 0x1F));
    _payloadType = payloadType;
    _length = htons(length);
  }
  void setPayloadType(uint8_t pt) { _payloadType = pt; }
  void setReportCount(uint8_t rc) { _first = uint8_t((_first & 0xE0) | (rc & 0x1F)); }
  void setLength(uint16_t length) { _length = htons(length); }
};

// Common header of RTPFB (205) and PSFB (206) feedback messages.
struct RtcpFbHeader {
  RtcpHeader header;
  uint32_t _packetSender;
  uint32_t _mediaSource;

  SSRC packetSenderSSRC() const { return ntohl(_packetSender); }
  SSRC mediaSourceSSRC() const { return ntohl(_mediaSource); }
  void setPacketSenderSSRC(SSRC ssrc) { _packetSender = htonl(ssrc); }
  void setMediaSourceSSRC(SSRC ssrc) { _mediaSource = htonl(ssrc); }
};

// One generic NACK FCI: a lost packet id plus a bitmask of the 16 following ones.
struct RtcpNackPart {
  uint16_t _pid;
  uint16_t _blp;

  uint16_t pid() const { return ntohs(_pid); }
  uint16_t blp() const { return ntohs(_blp); }
  void setPid(uint16_t pid) { _pid = htons(pid); }
  void setBlp(uint16_t blp) { _blp = htons(blp); }

  std::vector<uint16_t> getSequenceNumbers() const {
    std::vector<uint16_t> result;
    result.push_back(pid());
    const uint16_t mask = blp();
    for (unsigned i = 0; i < 16; ++i)
      if (mask & (1u << i))
        result.push_back(uint16_t(pid() + 1 + i));
    return result;
  }
};

// Generic NACK (RFC 4585 6.2.1): PT 205, FMT 1.
struct RtcpNack {
  RtcpFbHeader header;
  RtcpNackPart parts[1];

  static constexpr size_t Size(unsigned int discreteSeqNoCount) { return 12 + 4 * size_t(discreteSeqNoCount); }

  // Both SSRCs are set to `ssrc`; override them afterwards as needed.
  void preparePacket(SSRC ssrc, unsigned int discreteSeqNoCount) {
    header.header.prepareHeader(205, 1, uint16_t(2 + discreteSeqNoCount));
    header.setPacketSenderSSRC(ssrc);
    header.setMediaSourceSSRC(ssrc);
  }
  unsigned int getSeqNoCount() const {
    const unsigned len = header.header.length();
    return len >= 2 ? len - 2 : 0;
  }

  // Adds `missingPacket` to the FCI list. A new FCI starts when none exists yet or the sequence
  // number is not within the 16 that follow the current FCI's pid; returns true in that case.
  // Callers feed strictly increasing sequence numbers (no wrap) and size the buffer for the
  // largest possible FCI count.
  bool addMissingPacket(unsigned int *fciCount, uint16_t *fciPID, uint16_t missingPacket) {
    if (*fciCount == 0 || missingPacket <= *fciPID || unsigned(missingPacket) > unsigned(*fciPID) + 16) {
      parts[*fciCount].setPid(missingPacket);
      parts[*fciCount].setBlp(0);
      *fciPID = missingPacket;
      ++*fciCount;
      return true;
    }
    auto &part = parts[*fciCount - 1];
    part.setBlp(uint16_t(part.blp() | (1u << (missingPacket - *fciPID - 1))));
    return false;
  }
};

// Picture Loss Indication (RFC 4585 6.3.1): PT 206, FMT 1, no FCI.
struct RtcpPli {
  RtcpFbHeader header;

  static constexpr size_t Size() { return sizeof(RtcpFbHeader); }
  void preparePacket(SSRC senderSsrc, SSRC mediaSsrc) {
    header.header.prepareHeader(206, 1, 2);
    header.setPacketSenderSSRC(senderSsrc);
    header.setMediaSourceSSRC(mediaSsrc);
  }
};

struct RtcpFirPart {
  uint32_t _ssrc;
  uint8_t _seqNo;
  uint8_t _reserved[3];

  SSRC ssrc() const { return ntohl(_ssrc); }
  uint8_t seqNo() const { return _seqNo; }
  void set(SSRC ssrc, uint8_t seqNo) {
    _ssrc = htonl(ssrc);
    _seqNo = seqNo;
    _reserved[0] = _reserved[1] = _reserved[2] = 0;
  }
};

// Full Intra Request (RFC 5104 4.3.1): PT 206, FMT 4. The media source field is zero and the
// target SSRC sits in each FCI.
struct RtcpFir {
  RtcpFbHeader header;
  RtcpFirPart parts[1];

  static constexpr size_t Size(unsigned int count = 1) { return 12 + 8 * size_t(count); }
  unsigned int getPartCount() const {
    const unsigned len = header.header.length();
    return len >= 2 ? (len - 2) / 2 : 0;
  }
  void preparePacket(SSRC senderSsrc, SSRC mediaSsrc, uint8_t seqNo) {
    header.header.prepareHeader(206, 4, 2 + 2);
    header.setPacketSenderSSRC(senderSsrc);
    header.setMediaSourceSSRC(0);
    parts[0].set(mediaSsrc, seqNo);
  }
};

// Receiver Estimated Maximum Bitrate: PT 206, FMT 15, "REMB" identifier.
struct RtcpRemb {
  RtcpFbHeader header;
  char _id[4];
  uint32_t _bitrate; // 8-bit SSRC count, 6-bit exponent, 18-bit mantissa
  uint32_t _ssrc[1];

  static constexpr size_t SizeWithSSRCs(unsigned int count) { return 20 + 4 * size_t(count); }

  void preparePacket(SSRC senderSsrc, unsigned int numSSRC, unsigned int bitrate) {
    header.header.prepareHeader(206, 15, uint16_t(4 + numSSRC));
    header.setPacketSenderSSRC(senderSsrc);
    header.setMediaSourceSSRC(0);
    std::memcpy(_id, "REMB", 4);
    setBitrate(numSSRC, bitrate);
  }
  void setBitrate(unsigned int numSSRC, unsigned int bitrate) {
    unsigned exp = 0;
    while (bitrate > 0x3FFFF) {
      bitrate >>= 1;
      ++exp;
    }
    _bitrate = htonl(uint32_t((numSSRC & 0xFF) << 24) | uint32_t(exp << 18) | bitrate);
  }
  void setSsrc(unsigned int index, SSRC ssrc) { _ssrc[index] = htonl(ssrc); }

  bool isRemb() const { return std::memcmp(_id, "REMB", 4) == 0; }
  unsigned int getNumSSRC() const { return ntohl(_bitrate) >> 24; }
  uint64_t getBitrate() const {
    const uint32_t v = ntohl(_bitrate);
    return uint64_t(v & 0x3FFFF) << ((v >> 18) & 0x3F);
  }
  SSRC getSsrc(unsigned int index) const { return ntohl(_ssrc[index]); }
};

struct RtcpReportBlock {
  uint32_t _ssrc;
  uint32_t _fractionLostAndPacketsLost; // 8-bit fraction, 24-bit signed cumulative count
  uint32_t _extendedHighestSeqNo;
  uint32_t _jitter;
  uint32_t _lastReport;
  uint32_t _delaySinceLastReport;

  SSRC getSSRC() const { return ntohl(_ssrc); }
  uint8_t getFractionLost() const { return uint8_t(ntohl(_fractionLostAndPacketsLost) >> 24); }
  uint32_t getPacketsLostCount() const { return ntohl(_fractionLostAndPacketsLost) & 0xFFFFFF; }
  uint32_t extendedSeqNo() const { return ntohl(_extendedHighestSeqNo); }
  uint32_t jitter() const { return ntohl(_jitter); }
  uint32_t getNTPOfSR() const { return ntohl(_lastReport); }
  uint32_t delaySinceSR() const { return ntohl(_delaySinceLastReport); }

  void preparePacket(SSRC ssrc, uint8_t fractionLost, uint32_t packetsLost, uint32_t extendedSeq, uint32_t jitter,
                     uint32_t lastSrNtpMiddle, uint32_t delaySinceLastSr) {
    _ssrc = htonl(ssrc);
    _fractionLostAndPacketsLost = htonl((uint32_t(fractionLost) << 24) | (packetsLost & 0xFFFFFF));
    _extendedHighestSeqNo = htonl(extendedSeq);
    _jitter = htonl(jitter);
    _lastReport = htonl(lastSrNtpMiddle);
    _delaySinceLastReport = htonl(delaySinceLastSr);
  }
};

// Sender Report (PT 200).
struct RtcpSr {
  RtcpHeader header;
  uint32_t _senderSSRC;
  uint64_t _ntpTimestamp;
  uint32_t _rtpTimestamp;
  uint32_t _packetCount;
  uint32_t _octetCount;
  RtcpReportBlock _reportBlocks[1];

  static constexpr size_t Size(unsigned int reportCount) { return 28 + 24 * size_t(reportCount); }

  void preparePacket(SSRC senderSSRC, uint8_t reportCount) {
    header.prepareHeader(200, reportCount, uint16_t(Size(reportCount) / 4 - 1));
    _senderSSRC = htonl(senderSSRC);
  }
  SSRC senderSSRC() const { return ntohl(_senderSSRC); }
  uint64_t ntpTimestamp() const { return rtp_detail::ntohll64(_ntpTimestamp); }
  uint32_t rtpTimestamp() const { return ntohl(_rtpTimestamp); }
  uint32_t packetCount() const { return ntohl(_packetCount); }
  uint32_t octetCount() const { return ntohl(_octetCount); }
  RtcpReportBlock *getReportBlock(int i) { return &_reportBlocks[i]; }
  const RtcpReportBlock *getReportBlock(int i) const { return &_reportBlocks[i]; }

  void setNtpTimestamp(uint64_t ts) { _ntpTimestamp = rtp_detail::htonll64(ts); }
  void setRtpTimestamp(uint32_t ts) { _rtpTimestamp = htonl(ts); }
  void setPacketCount(uint32_t count) { _packetCount = htonl(count); }
  void setOctetCount(uint32_t count) { _octetCount = htonl(count); }
};

// Receiver Report (PT 201).
struct RtcpRr {
  RtcpHeader header;
  uint32_t _senderSSRC;
  RtcpReportBlock _reportBlocks[1];

  static constexpr size_t SizeWithReportBlocks(unsigned int reportCount) { return 8 + 24 * size_t(reportCount); }

  void preparePacket(SSRC senderSSRC, uint8_t reportCount) {
    header.prepareHeader(201, reportCount, uint16_t(SizeWithReportBlocks(reportCount) / 4 - 1));
    _senderSSRC = htonl(senderSSRC);
  }
  SSRC senderSSRC() const { return ntohl(_senderSSRC); }
  RtcpReportBlock *getReportBlock(int i) { return &_reportBlocks[i]; }
  const RtcpReportBlock *getReportBlock(int i) const { return &_reportBlocks[i]; }
};

// Source Description (PT 202). We only ever write one chunk with a CNAME item.
struct RtcpSdes {
  RtcpHeader header;
  // chunks follow

  // Bytes needed for one chunk carrying `cname` (RFC 3550 6.5: items end with at least one
  // zero octet, chunks are padded to a 32-bit boundary).
  static constexpr size_t CnameChunkSize(size_t cnameLength) { return ((4 + 2 + cnameLength + 1) + 3) & ~size_t(3); }
  static constexpr size_t Size(size_t cnameLength) { return 4 + CnameChunkSize(cnameLength); }

  // Writes header + chunk; the buffer must hold Size(cname.size()) zeroed bytes. CNAMEs
  // longer than 255 bytes are cut.
  void prepareCname(SSRC ssrc, std::string_view cname) {
    if (cname.size() > 255)
      cname = cname.substr(0, 255);
    const size_t total = Size(cname.size());
    header.prepareHeader(202, 1, uint16_t(total / 4 - 1));
    auto *p = reinterpret_cast<uint8_t *>(this) + 4;
    const uint32_t s = htonl(ssrc);
    std::memcpy(p, &s, 4);
    p[4] = 1; // CNAME
    p[5] = uint8_t(cname.size());
    std::memcpy(p + 6, cname.data(), cname.size());
    std::memset(p + 6 + cname.size(), 0, total - 4 - 6 - cname.size());
  }
};

#pragma pack(pop)

// RTCP packet types share the second byte with RTP's marker+PT; 64..95 (after masking the
// marker) is reserved for RTCP by RFC 5761.
inline bool IsRtcp(const binary &data) {
  if (data.size() < 8)
    return false;
  const uint8_t pt = uint8_t(std::to_integer<uint8_t>(data[1]) & 0x7F);
  return pt >= 64 && pt <= 95;
}

// ---- Checked parsing of packets from the network -----------------------------------------

// Layout of one RTP packet after every length field was checked against the buffer.
struct RtpLayout {
  size_t headerSize;    // fixed header + CSRCs + extension block
  size_t payloadOffset; // == headerSize
  size_t payloadSize;   // without padding
  size_t paddingSize;   // 0 when P is clear
};

// Validates an RTP packet of `size` bytes: V=2, CSRCs, extension and padding all inside the
// buffer. Returns nullopt for anything malformed.
inline std::optional<RtpLayout> ParseRtp(const byte *data, size_t size) {
  if (!data || size < 12)
    return std::nullopt;
  const auto *h = reinterpret_cast<const RtpHeader *>(data);
  if (h->version() != 2)
    return std::nullopt;
  size_t header = h->getSize();
  if (header > size)
    return std::nullopt;
  if (h->extension()) {
    if (header + 4 > size)
      return std::nullopt;
    const auto *ext = reinterpret_cast<const RtpExtensionHeader *>(data + header);
    header += 4 + ext->getSize();
    if (header > size)
      return std::nullopt;
  }
  size_t padding = 0;
  if (h->padding()) {
    padding = std::to_integer<uint8_t>(data[size - 1]);
    if (padding == 0 || header + padding > size)
      return std::nullopt;
  }
  return RtpLayout{header, header, size - header - padding, padding};
}
inline std::optional<RtpLayout> ParseRtp(const binary &data) { return ParseRtp(data.data(), data.size()); }

// Splits an RTCP compound into its packets, checking each length field. Returns the
// (offset, size) of every packet, or nullopt when any length runs past the buffer, the
// version is wrong or bytes are left over: a damaged compound is dropped whole.
inline std::optional<std::vector<std::pair<size_t, size_t>>> SplitRtcp(const byte *data, size_t size) {
  if (!data || size < 4)
    return std::nullopt;
  std::vector<std::pair<size_t, size_t>> out;
  size_t offset = 0;
  while (offset < size) {
    if (size - offset < 4)
      return std::nullopt;
    const auto *h = reinterpret_cast<const RtcpHeader *>(data + offset);
    if (h->version() != 2)
      return std::nullopt;
    const size_t len = h->lengthInBytes();
    if (len > size - offset)
      return std::nullopt;
    out.emplace_back(offset, len);
    offset += len;
  }
  return out;
}
inline std::optional<std::vector<std::pair<size_t, size_t>>> SplitRtcp(const binary &data) {
  return SplitRtcp(data.data(), data.size());
}

// Every SSRC an RTCP compound mentions (senders, report blocks, feedback targets, FIR and
// REMB entries, SDES chunks). Used to route a compound to the tracks it concerns.
inline std::vector<SSRC> RtcpMentionedSsrcs(const byte *data, size_t size) {
  std::vector<SSRC> out;
  auto split = SplitRtcp(data, size);
  if (!split)
    return out;
  auto read32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, data + at, 4);
    return ntohl(v);
  };
  for (auto [off, len] : *split) {
    const auto *h = reinterpret_cast<const RtcpHeader *>(data + off);
    const unsigned rc = h->reportCount();
    switch (h->payloadType()) {
    case 200:
    case 201: {
      const size_t fixed = h->payloadType() == 200 ? 28 : 8;
      if (len >= 8)
        out.push_back(read32(off + 4));
      for (unsigned i = 0; i < rc && fixed + 24 * (i + 1) <= len; ++i)
        out.push_back(read32(off + fixed + 24 * i));
      break;
    }
    case 202: {
      // Walk the chunks: SSRC, then items until a zero type, padded to 4 bytes.
      size_t p = off + 4;
      const size_t end = off + len;
      for (unsigned i = 0; i < rc && p + 4 <= end; ++i) {
        out.push_back(read32(p));
        p += 4;
        while (p < end && std::to_integer<uint8_t>(data[p]) != 0) {
          if (p + 2 > end)
            break;
          p += 2 + std::to_integer<uint8_t>(data[p + 1]);
        }
        // Skip the terminating zero and pad to 32 bits (packets start on 4-byte offsets).
        p = (p + 1 + 3) & ~size_t(3);
      }
      break;
    }
    case 203:
      for (unsigned i = 0; i < rc && 4 + 4 * (i + 1) <= len; ++i)
        out.push_back(read32(off + 4 + 4 * i));
      break;
    case 205:
    case 206:
      if (len >= 12) {
        out.push_back(read32(off + 4));
        out.push_back(read32(off + 8));
        if (h->payloadType() == 206 && rc == 4) {
          for (size_t p = off + 12; p + 8 <= off + len; p += 8)
            out.push_back(read32(p));
        } else if (h->payloadType() == 206 && rc == 15 && len >= 20 && std::memcmp(data + off + 12, "REMB", 4) == 0) {
          const unsigned n = read32(off + 16) >> 24;
          for (unsigned i = 0; i < n && 20 + 4 * (i + 1) <= len; ++i)
            out.push_back(read32(off + 20 + 4 * i));
        }
      }
      break;
    default:
      if (len >= 8)
        out.push_back(read32(off + 4));
      break;
    }
  }
  return out;
}

} // namespace rtc
