// Session descriptions (SDP): parsing, building and the per-section model that media handlers
// see through MediaHandler::media(). The implementation lives in src/sdp/.
#pragma once

#include "common.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

class Description {
public:
  enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
  enum class Role { ActPass, Passive, Active };
  enum class Direction { Unknown = 0, SendOnly = 1, RecvOnly = 2, SendRecv = 3, Inactive = 4 };

  // One m= section (audio/video/application), kept generically: attributes we do not model
  // are preserved in order.
  class Entry {
  public:
    Entry(const std::string &mline, std::string mid, Direction dir = Direction::Unknown);
    virtual ~Entry() = default;

    virtual std::string type() const { return mType; }
    virtual std::string description() const { return mDescription; }
    virtual std::string mid() const { return mMid; }
    Direction direction() const { return mDirection; }
    void setDirection(Direction dir) { mDirection = dir; }
    bool isRemoved() const { return mIsRemoved; }
    void markRemoved() { mIsRemoved = true; }

    std::vector<std::string> attributes() const { return mAttributes; }
    void addAttribute(std::string attr);
    void removeAttribute(const std::string &attr);

    virtual void parseSdpLine(std::string_view line);
    virtual std::string generateSdp(std::string_view eol, std::string_view addr, uint16_t port) const;

  protected:
    virtual std::string generateSdpLines(std::string_view eol) const;

    std::vector<std::string> mAttributes;
    std::string mType;
    std::string mDescription;
    std::string mMid;
    Direction mDirection;
    bool mIsRemoved = false;
  };

  class Application : public Entry {
  public:
    explicit Application(std::string mid = "data");
    Application(const std::string &mline, std::string mid);

    std::optional<uint16_t> sctpPort() const { return mSctpPort; }
    void setSctpPort(uint16_t port) { mSctpPort = port; }
    std::optional<size_t> maxMessageSize() const { return mMaxMessageSize; }
    void setMaxMessageSize(size_t size) { mMaxMessageSize = size; }
    bool isLegacy() const { return mLegacy; } // "DTLS/SCTP 5000" with a=sctpmap

    void parseSdpLine(std::string_view line) override;
    Application reciprocate() const;

  protected:
    std::string generateSdpLines(std::string_view eol) const override;

    std::optional<uint16_t> mSctpPort;
    std::optional<size_t> mMaxMessageSize;
    bool mLegacy = false;
  };

  class Media : public Entry {
  public:
    Media(const std::string &sdp);  // one section's text; needs a=mid
    Media(const std::string &mline, std::string mid, Direction dir = Direction::SendOnly);

    struct RtpMap {
      RtpMap(int payloadType = 0);
      int payloadType;
      std::string format;
      int clockRate = 0;
      std::string encParams;
      std::vector<std::string> rtcpFbs;
      std::vector<std::string> fmtps;

      void addFeedback(std::string fb);
      void removeFeedback(const std::string &str);
      void addParameter(std::string str);
      void removeParameter(const std::string &str);
    };

    void addSSRC(uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid = std::nullopt,
                 std::optional<std::string> trackId = std::nullopt);
    void removeSSRC(uint32_t ssrc);
    void clearSSRCs();
    std::vector<uint32_t> getSSRCs() const;
    bool hasSSRC(uint32_t ssrc) const;
    std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;

    int bitrate() const { return mBas; }
    void setBitrate(int bitrate) { mBas = bitrate; }

    bool hasPayloadType(int payloadType) const;
    std::vector<int> payloadTypes() const;
    const RtpMap *rtpMap(int payloadType) const;
    RtpMap *rtpMap(int payloadType);
    void addRtpMap(RtpMap map);
    void removeRtpMap(int payloadType);

    Media reciprocate() const;
    void parseSdpLine(std::string_view line) override;

  protected:
    std::string generateSdpLines(std::string_view eol) const override;

    int mBas = -1;
    std::map<int, RtpMap> mRtpMaps;
    std::vector<int> mOrderedPayloadTypes;
    std::vector<uint32_t> mSsrcs;
    std::map<uint32_t, std::string> mCNameMap;
  };

  class Audio : public Media {
  public:
    Audio(std::string mid = "audio", Direction dir = Direction::SendOnly);
    void addAudioCodec(int payloadType, std::string codec, std::optional<std::string> profile = std::nullopt);
    void addOpusCodec(int payloadType,
                      std::optional<std::string> profile = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
  };

  class Video : public Media {
  public:
    Video(std::string mid = "video", Direction dir = Direction::SendOnly);
    void addVideoCodec(int payloadType, std::string codec, std::optional<std::string> profile = std::nullopt);
    void addH264Codec(int payloadType,
                      std::optional<std::string> profile = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
    void addH265Codec(int payloadType, std::optional<std::string> profile = std::nullopt);
  };
};

} // namespace rtc
