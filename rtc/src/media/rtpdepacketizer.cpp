#include "rtpdepacketizer.hpp"
#include "rtp.hpp"

#include <algorithm>
#include <stdexcept>

namespace rtc {

namespace {

// Wrap-aware distance from `from` to `to` in 16-bit sequence space.
int16_t seqDistance(uint16_t from, uint16_t to) { return int16_t(uint16_t(to - from)); }

uint32_t clockRateOf(const Description::Media &desc, uint32_t fallback) {
  for (int pt : desc.payloadTypes())
    if (const auto *map = desc.rtpMap(pt); map && map->clockRate > 0)
      return uint32_t(map->clockRate);
  return fallback;
}

message_ptr frameMessage(binary &&frame, uint32_t timestamp, uint8_t payloadType, uint32_t clockRate, bool isKeyFrame,
                         unsigned int ssrc) {
  auto info = std::make_shared<FrameInfo>(timestamp);
  info->payloadType = payloadType;
  info->timestampSeconds = std::chrono::duration<double>(double(timestamp) / double(clockRate));
  info->isKeyFrame = isKeyFrame;
  auto message = make_message(std::move(frame), info);
  message->stream = ssrc;
  return message;
}

// Hands each RTP packet in `messages` to `onRtp(message, layout, header, result)`, keeps
// control messages in place and drops anything else; `messages` then becomes `result`.
template <class OnRtp> void forEachRtp(message_vector &messages, OnRtp &&onRtp) {
  message_vector result;
  result.reserve(messages.size());
  for (auto &message : messages) {
    if (!message)
      continue;
    if (message->type == Message::Control) {
      result.push_back(std::move(message));
      continue;
    }
    auto layout = ParseRtp(*message);
    if (!layout || IsRtcp(*message))
      continue;
    onRtp(message, *layout, *reinterpret_cast<const RtpHeader *>(message->data()), result);
  }
  messages.swap(result);
}

} // namespace

// ---- Opus ---------------------------------------------------------------------------------

OpusRtpDepacketizer::OpusRtpDepacketizer() = default;

void OpusRtpDepacketizer::media(const Description::Media &desc) { mClockRate = clockRateOf(desc, 48000); }

void OpusRtpDepacketizer::incoming(message_vector &messages, [[maybe_unused]] const message_callback &send) {
  forEachRtp(messages,
             [this](const message_ptr &message, const RtpLayout &layout, const RtpHeader &h, message_vector &result) {
               // Padding is not part of the Opus frame: hand over the payload only.
               const auto *p = message->data() + layout.payloadOffset;
               result.push_back(frameMessage(binary(p, p + layout.payloadSize), h.timestamp(), h.payloadType(),
                                             mClockRate, false, h.ssrc()));
             });
}

// ---- Video reassembly -----------------------------------------------------------------------

VideoRtpDepacketizer::VideoRtpDepacketizer() = default;
VideoRtpDepacketizer::~VideoRtpDepacketizer() = default;

void VideoRtpDepacketizer::media(const Description::Media &desc) { mClockRate = clockRateOf(desc, 90000); }

void VideoRtpDepacketizer::incoming(message_vector &messages, [[maybe_unused]] const message_callback &send) {
  forEachRtp(messages,
             [this](const message_ptr &message, const RtpLayout &layout, const RtpHeader &h, message_vector &result) {
               Packet packet{message,
                             layout.payloadOffset,
                             layout.payloadSize,
                             h.seqNumber(),
                             h.timestamp(),
                             h.payloadType(),
                             h.marker() != 0,
                             false,
                             false,
                             false};

               if (!mNextSeq)
                 mNextSeq = packet.seq;
               const int16_t d = seqDistance(*mNextSeq, packet.seq);
               if (d < 0) {
                 // Late or duplicate. A jump far backwards is a restarted sender: start over there.
                 if (d > -int(MaxWaitingPackets))
                   return;
                 restartAt(packet.seq, result);
               } else if (d > int(MaxWaitingPackets)) {
                 // A jump far ahead (a restarted sender, or more lost than could ever be asked for):
                 // nothing in between can still be waited for, and what came before is unknown.
                 restartAt(packet.seq, result);
               }

               if (packet.seq == *mNextSeq) {
                 consume(std::move(packet), result);
                 drainWaiting(result);
               } else {
                 // Beyond a gap: keep it in order, once.
                 const int16_t pd = seqDistance(*mNextSeq, packet.seq);
                 auto it = std::lower_bound(mWaiting.begin(), mWaiting.end(), pd, [this](const Packet &p, int16_t v) {
                   return seqDistance(*mNextSeq, p.seq) < v;
                 });
                 if (it != mWaiting.end() && it->seq == packet.seq)
                   return;
                 if (packet.marker)
                   ++mWaitingMarkers;
                 mWaiting.insert(it, std::move(packet));
                 if (mWaitingMarkers >= GiveUpAfterMarkers || mWaiting.size() >= MaxWaitingPackets)
                   giveUpGap(result);
               }
             });
}

// Delivers or drops whatever is pending and starts over at `seq`, knowing nothing of what
// came before it.
void VideoRtpDepacketizer::restartAt(uint16_t seq, message_vector &out) {
  giveUpGap(out, true);
  emit(out);
  mNextSeq = seq;
  mGapPending = false;
  mStartUnknownPending = true;
  mAfterJumpPending = true;
}

// Appends the next in-order packet to the frame in assembly, closing frames on a timestamp
// change and on the marker.
void VideoRtpDepacketizer::consume(Packet packet, message_vector &out) {
  mNextSeq = uint16_t(packet.seq + 1);
  packet.gapBefore = mGapPending;
  packet.startUnknown = mStartUnknownPending;
  packet.afterJump = mAfterJumpPending;
  mGapPending = false;
  mStartUnknownPending = false;
  mAfterJumpPending = false;
  if (!mFrame.empty() && mFrame.front().timestamp != packet.timestamp) {
    // One packet missing right before a new timestamp, after a frame that never got its
    // marker: the missing one was that frame's last, so the new frame is whole from its start.
    if (packet.gapBefore && !mFrame.back().marker && uint16_t(mFrame.back().seq + 2) == packet.seq)
      packet.gapBefore = false;
    emit(out);
  }
  if (mFrame.size() >= MaxFramePackets) {
    // A frame this large is not one we can rebuild; drop what we have and resume.
    mFrame.clear();
    packet.gapBefore = true;
  }
  const bool marker = packet.marker;
  mFrame.push_back(std::move(packet));
  if (marker)
    emit(out);
}

void VideoRtpDepacketizer::drainWaiting(message_vector &out) {
  size_t taken = 0;
  while (taken < mWaiting.size() && mWaiting[taken].seq == *mNextSeq) {
    if (mWaiting[taken].marker)
      --mWaitingMarkers;
    consume(std::move(mWaiting[taken]), out);
    ++taken;
  }
  mWaiting.erase(mWaiting.begin(), mWaiting.begin() + std::ptrdiff_t(taken));
}

// Stops waiting for the packets missing before the first waiting one (or for every gap).
void VideoRtpDepacketizer::giveUpGap(message_vector &out, bool all) {
  while (!mWaiting.empty()) {
    mNextSeq = mWaiting.front().seq;
    mGapPending = true;
    drainWaiting(out);
    // Only the oldest gap is given up while the trigger still holds.
    if (!all && mWaitingMarkers < GiveUpAfterMarkers && mWaiting.size() < MaxWaitingPackets)
      break;
  }
}

// Every packet from the frame's first to its marker is here: the first follows the previous
// frame's marker directly (or, at the start of a stream, begins a unit), nothing is missing
// after it, and the last one carries the marker.
bool VideoRtpDepacketizer::isComplete() const {
  if (mFrame.empty() || !mFrame.back().marker)
    return false;
  const Packet &first = mFrame.front();
  if (first.gapBefore)
    return false;
  if (first.startUnknown && !(first.afterJump ? opensAccessUnit(first) : startsUnit(first)))
    return false;
  return std::none_of(mFrame.begin() + 1, mFrame.end(), [](const Packet &p) { return p.gapBefore || p.startUnknown; });
}

void VideoRtpDepacketizer::emit(message_vector &out) {
  if (mFrame.empty())
    return;
  if (!isComplete()) {
    mFrame.clear(); // an access unit with a hole in it would only mislead the decoder
    return;
  }
  bool isKeyFrame = false;
  binary frame;
  try {
    frame = buildFrame(mFrame, isKeyFrame);
  } catch (...) {
    frame.clear(); // a frame that cannot be rebuilt is dropped; the next one starts clean
  }
  const auto &first = mFrame.front();
  const uint32_t ts = first.timestamp;
  const uint8_t pt = first.payloadType;
  const unsigned int ssrc = reinterpret_cast<const RtpHeader *>(first.message->data())->ssrc();
  mFrame.clear();
  if (!frame.empty())
    out.push_back(frameMessage(std::move(frame), ts, pt, mClockRate, isKeyFrame, ssrc));
}

// ---- NAL unit helpers -------------------------------------------------------------------

namespace {

void appendStartCode(binary &out, NalUnit::Separator separator) {
  if (separator != NalUnit::Separator::ShortStartSequence)
    out.push_back(byte(0));
  out.push_back(byte(0));
  out.push_back(byte(0));
  out.push_back(byte(1));
}

void appendNal(binary &out, NalUnit::Separator separator, const byte *data, size_t size) {
  appendStartCode(out, separator);
  out.insert(out.end(), data, data + size);
}

uint8_t u8(const byte *p, size_t i) { return std::to_integer<uint8_t>(p[i]); }

// Checks that an aggregation packet's length-prefixed units exactly fill [begin, size).
bool aggregateIsSound(const byte *p, size_t begin, size_t size) {
  size_t q = begin;
  unsigned count = 0;
  while (q < size) {
    if (q + 2 > size)
      return false;
    const size_t len = (size_t(u8(p, q)) << 8) | u8(p, q + 1);
    q += 2;
    if (len == 0 || len > size - q)
      return false;
    q += len;
    ++count;
  }
  return count > 0;
}

// State of a fragmented unit being rebuilt: where its start code begins in the output, so a
// unit that loses a piece can be taken out again.
struct FragmentState {
  bool active = false;
  size_t start = 0;
};

void abandon(binary &out, FragmentState &fu) {
  if (fu.active)
    out.resize(fu.start);
  fu.active = false;
}

} // namespace

// ---- H.264 ------------------------------------------------------------------------------

H264RtpDepacketizer::H264RtpDepacketizer(Separator separator) : mSeparator(separator) {
  if (separator == Separator::Length)
    throw std::invalid_argument("H.264 depacketizer needs a start-code separator");
}

bool H264RtpDepacketizer::startsUnit(const Packet &packet) const {
  if (packet.payloadSize == 0)
    return false;
  const byte *p = packet.message->data() + packet.payloadOffset;
  const uint8_t type = u8(p, 0) & 0x1F;
  if (type == 28) // FU-A: only its first fragment starts the unit
    return packet.payloadSize >= 2 && (u8(p, 1) & 0x80);
  return type >= 1 && type <= 24;
}

bool H264RtpDepacketizer::opensAccessUnit(const Packet &packet) const {
  const byte *p = packet.message->data() + packet.payloadOffset;
  const size_t size = packet.payloadSize;
  if (size == 0)
    return false;
  uint8_t type = u8(p, 0) & 0x1F;
  if (type == 24) { // STAP-A: its first unit
    if (size < 4)
      return false;
    type = u8(p, 3) & 0x1F;
  } else if (type == 28) { // FU-A: the unit's type, from its first fragment only
    if (size < 2 || !(u8(p, 1) & 0x80))
      return false;
    type = u8(p, 1) & 0x1F;
  }
  return type == 9 || type == 7; // access unit delimiter, sequence parameter set
}

binary H264RtpDepacketizer::buildFrame(const std::vector<Packet> &packets, bool &isKeyFrame) {
  binary out;
  FragmentState fu;
  for (const auto &packet : packets) {
    const byte *p = packet.message->data() + packet.payloadOffset;
    const size_t size = packet.payloadSize;
    if (packet.gapBefore || size == 0) {
      abandon(out, fu);
      if (size == 0)
        continue;
    }
    const uint8_t type = u8(p, 0) & 0x1F;
    if (type >= 1 && type <= 23) {
      abandon(out, fu);
      appendNal(out, mSeparator, p, size);
      isKeyFrame = isKeyFrame || type == 5;
    } else if (type == 24) { // STAP-A
      abandon(out, fu);
      if (!aggregateIsSound(p, 1, size))
        continue;
      for (size_t q = 1; q < size;) {
        const size_t len = (size_t(u8(p, q)) << 8) | u8(p, q + 1);
        q += 2;
        appendNal(out, mSeparator, p + q, len);
        isKeyFrame = isKeyFrame || (u8(p, q) & 0x1F) == 5;
        q += len;
      }
    } else if (type == 28) { // FU-A
      if (size < 3)
        continue;
      const uint8_t fuHeader = u8(p, 1);
      const bool start = fuHeader & 0x80;
      const bool end = fuHeader & 0x40;
      if (start) {
        abandon(out, fu);
        fu.active = true;
        fu.start = out.size();
        appendStartCode(out, mSeparator);
        out.push_back(byte((u8(p, 0) & 0xE0) | (fuHeader & 0x1F)));
        isKeyFrame = isKeyFrame || (fuHeader & 0x1F) == 5;
      } else if (!fu.active) {
        continue; // the start of this unit was lost
      }
      out.insert(out.end(), p + 2, p + size);
      if (end)
        fu.active = false;
    } else {
      abandon(out, fu); // STAP-B, MTAP, FU-B and reserved types are not supported
    }
  }
  abandon(out, fu); // a unit whose end never came is incomplete
  return out;
}

// ---- H.265 ------------------------------------------------------------------------------

H265RtpDepacketizer::H265RtpDepacketizer(Separator separator) : mSeparator(separator) {
  if (separator == Separator::Length)
    throw std::invalid_argument("H.265 depacketizer needs a start-code separator");
}

bool H265RtpDepacketizer::startsUnit(const Packet &packet) const {
  if (packet.payloadSize < 2)
    return false;
  const byte *p = packet.message->data() + packet.payloadOffset;
  const uint8_t type = (u8(p, 0) >> 1) & 0x3F;
  if (type == 49) // fragmentation unit: only its first fragment starts the unit
    return packet.payloadSize >= 3 && (u8(p, 2) & 0x80);
  return type <= 48;
}

bool H265RtpDepacketizer::opensAccessUnit(const Packet &packet) const {
  const byte *p = packet.message->data() + packet.payloadOffset;
  const size_t size = packet.payloadSize;
  if (size < 2)
    return false;
  uint8_t type = (u8(p, 0) >> 1) & 0x3F;
  if (type == 48) { // aggregation packet: its first unit
    if (size < 5)
      return false;
    type = (u8(p, 4) >> 1) & 0x3F;
  } else if (type == 49) { // fragmentation unit: the unit's type, from its first fragment only
    if (size < 3 || !(u8(p, 2) & 0x80))
      return false;
    type = u8(p, 2) & 0x3F;
  }
  return type == 35 || type == 32; // access unit delimiter, video parameter set
}

binary H265RtpDepacketizer::buildFrame(const std::vector<Packet> &packets, bool &isKeyFrame) {
  binary out;
  FragmentState fu;
  auto irap = [](uint8_t type) { return type >= 16 && type <= 21; };
  for (const auto &packet : packets) {
    const byte *p = packet.message->data() + packet.payloadOffset;
    const size_t size = packet.payloadSize;
    if (packet.gapBefore)
      abandon(out, fu);
    if (size < 2) {
      abandon(out, fu);
      continue;
    }
    const uint8_t type = (u8(p, 0) >> 1) & 0x3F;
    if (type < 48) {
      abandon(out, fu);
      appendNal(out, mSeparator, p, size);
      isKeyFrame = isKeyFrame || irap(type);
    } else if (type == 48) { // aggregation packet
      abandon(out, fu);
      if (!aggregateIsSound(p, 2, size))
        continue;
      for (size_t q = 2; q < size;) {
        const size_t len = (size_t(u8(p, q)) << 8) | u8(p, q + 1);
        q += 2;
        const uint8_t inner = (u8(p, q) >> 1) & 0x3F;
        if (len >= 2 && inner < 48) {
          appendNal(out, mSeparator, p + q, len);
          isKeyFrame = isKeyFrame || irap(inner);
        }
        q += len;
      }
    } else if (type == 49) { // fragmentation unit
      if (size < 4)
        continue;
      const uint8_t fuHeader = u8(p, 2);
      const bool start = fuHeader & 0x80;
      const bool end = fuHeader & 0x40;
      const uint8_t inner = fuHeader & 0x3F;
      if (inner >= 48) {
        abandon(out, fu);
        continue;
      }
      if (start) {
        abandon(out, fu);
        fu.active = true;
        fu.start = out.size();
        appendStartCode(out, mSeparator);
        out.push_back(byte((u8(p, 0) & 0x81) | (inner << 1)));
        out.push_back(p[1]);
        isKeyFrame = isKeyFrame || irap(inner);
      } else if (!fu.active) {
        continue;
      }
      out.insert(out.end(), p + 3, p + size);
      if (end)
        fu.active = false;
    } else {
      abandon(out, fu); // PACI and reserved types are never output
    }
  }
  abandon(out, fu);
  return out;
}

} // namespace rtc
