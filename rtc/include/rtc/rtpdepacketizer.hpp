// Depacketizers turn received RTP packets back into frames (Binary messages with FrameInfo).
// Control messages (RTCP) pass through untouched; malformed packets are dropped.
#pragma once

#include "mediahandler.hpp"
#include "nalunit.hpp"

#include <map>
#include <optional>

namespace rtc {

// One frame per RTP packet: the payload without header, extensions or padding.
class OpusRtpDepacketizer final : public MediaHandler {
public:
  OpusRtpDepacketizer();
  void media(const Description::Media &desc) override;
  void incoming(message_vector &messages, const message_callback &send) override;

private:
  uint32_t mClockRate = 48000;
};

// Reassembly shared by the video depacketizers. Packets are ordered by sequence number
// (wrap-aware) and a frame is delivered only when every packet from its first to its marker is
// present: its first packet directly follows the previous frame's marker, nothing is missing in
// between, and it ends on the marker. A gap is waited for while a retransmission can still fill
// it; once two newer frames have ended behind it, or too many packets are waiting, the gap is
// given up and every frame it touches is dropped (the decoder would otherwise get a keyframe
// without its parameter sets, or slices with holes): the NACK requester's hold and a keyframe
// request recover. Nothing in here can block later frames for good.
//
// After a jump in sequence numbers (a restarted sender, or more lost than could ever be asked
// for) nothing shows which packets went missing just before the next one, so the first frame
// counts only when its first packet opens an access unit beyond doubt: an access unit
// delimiter or the first parameter set (H.264's SPS, H.265's VPS). A frame that lost its
// leading units would otherwise pass as whole.
class VideoRtpDepacketizer : public MediaHandler {
public:
  VideoRtpDepacketizer();
  ~VideoRtpDepacketizer() override;

  void media(const Description::Media &desc) override;
  void incoming(message_vector &messages, const message_callback &send) override;

  static constexpr size_t MaxWaitingPackets = 2048;
  static constexpr size_t MaxFramePackets = 8192;
  static constexpr unsigned GiveUpAfterMarkers = 2;

protected:
  struct Packet {
    message_ptr message;
    size_t payloadOffset;
    size_t payloadSize;
    uint16_t seq;
    uint32_t timestamp;
    uint8_t payloadType;
    bool marker;
    bool gapBefore;    // a packet is missing right before this one
    bool startUnknown; // the first packet of the stream, or of a sender that jumped: whatever
                       // came before it was never seen
    bool afterJump;    // with startUnknown: the sequence jumped, so packets were lost before it
  };
  // Builds a frame from the packets of one timestamp, in order. Returns an empty buffer when
  // nothing usable remains.
  virtual binary buildFrame(const std::vector<Packet> &packets, bool &isKeyFrame) = 0;
  // Whether a packet's payload begins a unit (rather than continuing a fragmented one): the
  // only sign that a stream's first frame is whole from its start.
  virtual bool startsUnit(const Packet &packet) const = 0;
  // Whether a packet's payload can only be the start of an access unit: what a frame after a
  // jump must begin with to count as whole.
  virtual bool opensAccessUnit(const Packet &packet) const = 0;

private:
  void consume(Packet packet, message_vector &out);
  void emit(message_vector &out);
  void drainWaiting(message_vector &out);
  void giveUpGap(message_vector &out, bool all = false);
  void restartAt(uint16_t seq, message_vector &out);
  bool isComplete() const;

  uint32_t mClockRate = 90000;
  std::optional<uint16_t> mNextSeq;
  bool mGapPending = false;         // the next consumed packet follows a given-up gap
  bool mStartUnknownPending = true; // the next consumed packet has nothing known before it
  bool mAfterJumpPending = false;   // ... because the sequence jumped
  std::vector<Packet> mFrame;
  std::vector<Packet> mWaiting; // beyond a gap, ordered by distance from mNextSeq
  unsigned mWaitingMarkers = 0;
};

class H264RtpDepacketizer final : public VideoRtpDepacketizer {
public:
  using Separator = NalUnit::Separator;
  // Length separators are not supported for output: throws std::invalid_argument.
  explicit H264RtpDepacketizer(Separator separator = Separator::StartSequence);

protected:
  binary buildFrame(const std::vector<Packet> &packets, bool &isKeyFrame) override;
  bool startsUnit(const Packet &packet) const override;
  bool opensAccessUnit(const Packet &packet) const override;

private:
  const Separator mSeparator;
};

class H265RtpDepacketizer final : public VideoRtpDepacketizer {
public:
  using Separator = NalUnit::Separator;
  explicit H265RtpDepacketizer(Separator separator = Separator::StartSequence);

protected:
  binary buildFrame(const std::vector<Packet> &packets, bool &isKeyFrame) override;
  bool startsUnit(const Packet &packet) const override;
  bool opensAccessUnit(const Packet &packet) const override;

private:
  const Separator mSeparator;
};

} // namespace rtc
