// Session descriptions (SDP): parsing, building and the per-section model that media handlers
// see through MediaHandler::media(). The implementation lives in src/sdp/.
#pragma once

#include "common.hpp"

#include <map>
#include <memory>
#include <string_view>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rtc {

class Description {
public:
  enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
  enum class Role { ActPass, Passive, Active };
  enum class Direction { Unknown = 0, SendOnly = 1, RecvOnly = 2, SendRecv = 3, Inactive = 4 };

  class Entry;
  class Application;
  class Media;

  // Parses a whole session description; throws std::invalid_argument on malformed text
  // (see src/sdp/description.cpp for the limits). Type Unspec is kept until hinted.
  explicit Description(const std::string &sdp, Type type = Type::Unspec);
  Description(const std::string &sdp, const std::string &typeString);
  // An empty description to fill in (our own offers and answers).
  Description(Type type, Role role);

  static Type stringToType(const std::string &typeString);
  static std::string typeToString(Type type);
  static std::string roleToString(Role role);
  static std::string directionToString(Direction dir); // "sendonly", ... ("" for Unknown)

  Type type() const { return mType; }
  std::string typeString() const { return typeToString(mType); }
  void hintType(Type type);
  Role role() const { return mRole; }
  void setRole(Role role) { mRole = role; }
  std::string sessionId() const { return mSessionId; }

  std::optional<std::string> iceUfrag() const { return mIceUfrag; }
  std::optional<std::string> icePwd() const { return mIcePwd; }
  void setIceAttributes(std::string ufrag, std::string pwd);
  std::vector<std::string> iceOptions() const { return mIceOptions; }

  // "sha-256" and "AB:CD:..." (uppercase); the algorithm is lowercase.
  std::optional<std::string> fingerprintAlgorithm() const { return mFingerprintAlgorithm; }
  std::optional<std::string> fingerprint() const { return mFingerprint; }
  void setFingerprint(std::string algorithm, std::string value);

  // Candidates as "candidate:..." strings with the mid they belong to.
  struct CandidateLine {
    std::string candidate;
    std::string mid;
  };
  std::vector<CandidateLine> candidates() const { return mCandidates; }
  void addCandidate(std::string candidate, std::string mid);
  bool hasCandidate(const std::string &candidate) const;
  bool ended() const { return mEnded; }
  void endCandidates() { mEnded = true; }

  std::vector<std::shared_ptr<Entry>> entries() const { return mEntries; }
  size_t entryCount() const { return mEntries.size(); }
  void addEntry(std::shared_ptr<Entry> entry);
  std::shared_ptr<Entry> entryByMid(const std::string &mid) const;
  std::shared_ptr<Application> application() const; // the first application section, if any
  bool hasActiveEntry() const;                      // some section not rejected with port 0
  std::string bundleMid() const;                    // first non-removed mid, or "0"

  // The text, CRLF by default, with candidates and end-of-candidates after the ICE lines of
  // the first section not rejected (the first section when all are) when withCandidates is set.
  std::string generateSdp(std::string_view eol = "\r\n", bool withCandidates = true) const;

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
    void setLegacy(bool legacy);              // write the legacy form (answers to legacy offers)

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
    Media(const std::string &sdp); // one section's text; needs a=mid
    Media(const std::string &mline, std::string mid, Direction dir = Direction::SendOnly);

    struct RtpMap {
      RtpMap(int payloadType = 0);
      int payloadType;
      std::string format;
      int clockRate = 0;
      std::string encParams;
      std::vector<std::string> rtcpFbs;
      std::vector<std::string> fmtps;

      // Extension: the codec as "h264/90000" (encoding name in lower case, clock rate), or ""
      // without an rtpmap.
      std::string codec() const;

      void addFeedback(std::string fb);
      void removeFeedback(const std::string &str);
      void addParameter(std::string str);
      void removeParameter(const std::string &str);
    };
    std::string description() const override; // protocol followed by the payload types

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
    // Extension: the section to answer this remote one with when no local track has its mid.
    // Like reciprocate(), but it keeps only what this stack carries and acts on: the offered
    // formats without retransmission and FEC wrappers (rtx, red, ulpfec, flexfec), and of their
    // feedback only nack, nack pli, ccm fir and goog-remb. Feedback we never send (transport-cc,
    // rtcp-xr reports) would leave the peer's sender waiting for it, its bandwidth estimate low.
    Media answerSection() const;

    // Extension: what this section and `remote`, the other end's section for the same mid, have
    // in common. Codecs are matched by encoding name (any case) and clock rate. A payload type
    // one end lists without an rtpmap takes the other end's meaning for it.
    struct Agreement {
      std::set<std::string> codecs; // as RtpMap::codec(), named by both ends; empty when none
      // The payload types media may arrive with: every number either end gives one of those
      // codecs, unless the other end gives the same number another codec.
      std::set<int> payloadTypes;
    };
    // nullopt when neither end names any codec, so nothing can be told.
    std::optional<Agreement> agreement(const Media &remote) const;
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
                      std::optional<std::string> profile =
                          "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
  };

  class Video : public Media {
  public:
    Video(std::string mid = "video", Direction dir = Direction::SendOnly);
    void addVideoCodec(int payloadType, std::string codec, std::optional<std::string> profile = std::nullopt);
    void addH264Codec(int payloadType, std::optional<std::string> profile =
                                           "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
    void addH265Codec(int payloadType, std::optional<std::string> profile = std::nullopt);
  };

private:
  Type mType = Type::Unspec;
  Role mRole = Role::ActPass;
  std::string mSessionId;
  std::optional<std::string> mIceUfrag, mIcePwd;
  std::vector<std::string> mIceOptions;
  std::optional<std::string> mFingerprintAlgorithm, mFingerprint;
  std::vector<CandidateLine> mCandidates;
  bool mEnded = false;
  std::vector<std::shared_ptr<Entry>> mEntries;
};

} // namespace rtc
