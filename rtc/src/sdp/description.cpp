// Session description model: parser and builder side by side. The parser accepts what
// browsers, libdatachannel-style stacks and aiortc write (including the legacy DTLS/SCTP
// data-channel form) and throws std::invalid_argument on anything it cannot trust.
#include "description.hpp"

#include "sdp/sdputil.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace rtc {

using namespace sdp;

namespace {

// Bounds on outside input: a description larger than this or with more sections is refused
// rather than parsed, so a hostile peer cannot make us build huge models.
constexpr size_t kMaxSdpSize = 256 * 1024;
// Tested before a section is added, so the 64th m-line is accepted and the 65th throws.
constexpr size_t kMaxEntries = 64;
// Measured in bytes after the line has been trimmed.
constexpr size_t kMaxLineLength = 8192;
// Candidates past this count are skipped and the description still parses, unlike too many
// sections, which make it fail.
constexpr size_t kMaxCandidates = 256;
// Feedback and parameter lines kept per payload type; real peers write at most a handful.
constexpr size_t kMaxFeedbackPerFormat = 16;
// Lines past either per-format bound are checked for syntax and then ignored.
constexpr size_t kMaxParametersPerFormat = 8;

// Unknown doubles as "not a direction": Entry::parseSdpLine tries this on attribute keys and
// treats Unknown as a sign to keep the line as an ordinary attribute. The match is case-sensitive.
Description::Direction parseDirection(std::string_view value) {
  if (value == "sendonly")
    return Description::Direction::SendOnly;
  if (value == "recvonly")
    return Description::Direction::RecvOnly;
  if (value == "sendrecv")
    return Description::Direction::SendRecv;
  if (value == "inactive")
    return Description::Direction::Inactive;
  return Description::Direction::Unknown;
}

// "type port proto fmt..." (with or without "m="): returns type, port, the rest.
struct MLine {
  std::string type;
  // Zero marks a rejected section.
  uint16_t port = 0;
  // Begins with the protocol: "audio 9 UDP/TLS/RTP/SAVPF 111 0" leaves "UDP/TLS/RTP/SAVPF 111 0",
  // which the section classes split again to reach the formats.
  std::string rest;
};

MLine parseMLine(std::string_view line) {
  if (line.substr(0, 2) == "m=")
    line.remove_prefix(2);
  auto fields = splitSpaces(line);
  // Type, port and protocol are required. A line without formats passes, and it is up to the
  // section class what to make of that.
  if (fields.size() < 3)
    throw std::invalid_argument("malformed m-line");
  MLine m;
  m.type = std::string(fields[0]);
  // Media types are tokens (audio, video, application, ...).
  if (m.type.size() > 32 || !std::all_of(m.type.begin(), m.type.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
      }))
    throw std::invalid_argument("bad media type in m-line");
  std::string_view port = fields[1];
  // A port may carry a count, as in "9/2"; only the number before the slash is used.
  if (auto slash = port.find('/'); slash != std::string_view::npos)
    port = port.substr(0, slash);
  auto value = parseUnsigned(port);
  if (!value || *value > 65535)
    throw std::invalid_argument("bad port in m-line");
  m.port = uint16_t(*value);
  auto start = line.find(fields[2]);
  m.rest = std::string(trim(line.substr(start)));
  return m;
}

// An empty string passes, because all_of holds for no elements, so callers must check the length
// as well.
bool isIceChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' || c == '_' || c == '=' ||
           c == '.' || c == '#' || c == '~';
  });
}

std::string lowercase(std::string s) {
  // The lambda takes unsigned char so that bytes above 127 reach std::tolower as non-negative
  // values; negative ones other than EOF are undefined behaviour.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The codec one end names for a payload type, if it names one.
std::optional<std::string> codecOf(const Description::Media::RtpMap *map) {
  // A map made from the m-line, or from an a=fmtp or a=rtcp-fb line, has an empty format until an
  // a=rtpmap fills it in, and names no codec before then.
  if (!map || map->format.empty())
    return std::nullopt;
  return map->codec();
}

// Digest length in bytes for a lowercase algorithm name. Zero means the algorithm is not
// supported, which the parser turns into a refused fingerprint.
size_t digestSize(const std::string &algorithm) {
  if (algorithm == "sha-1")
    return 20;
  if (algorithm == "sha-224")
    return 28;
  if (algorithm == "sha-256")
    return 32;
  if (algorithm == "sha-384")
    return 48;
  if (algorithm == "sha-512")
    return 64;
  return 0;
}

} // namespace

// ---- Entry --------------------------------------------------------------------------------

Description::Entry::Entry(const std::string &mline, std::string mid, Direction dir)
    : mMid(std::move(mid)), mDirection(dir) {
  // Empty only for a section whose a=mid is still to be parsed.
  if (!mMid.empty() && !isToken(mMid, kMaxMidLength))
    throw std::invalid_argument("bad mid");
  auto m = parseMLine(mline);
  mType = m.type;
  mDescription = m.rest;
  // Just the fact that the port was 0 is kept. The port to write is handed to generateSdp later,
  // since it depends on the candidates.
  mIsRemoved = m.port == 0;
}

// Attributes are stored without "a=", which generateSdpLines puts back. The removal methods match
// against this bare form, so a stored prefix would hide an attribute from them.
void Description::Entry::addAttribute(std::string attr) {
  if (attr.substr(0, 2) == "a=")
    attr.erase(0, 2);
  mAttributes.push_back(std::move(attr));
}

// Removes the bare attribute and its valued forms. The colon is part of the match, so "ssrc"
// removes "ssrc:1 cname:a" but leaves "ssrc-group:FID 1 2".
void Description::Entry::removeAttribute(const std::string &attr) {
  mAttributes.erase(std::remove_if(mAttributes.begin(), mAttributes.end(),
                                   [&](const std::string &a) { return a == attr || a.rfind(attr + ":", 0) == 0; }),
                    mAttributes.end());
}

void Description::Entry::parseSdpLine(std::string_view line) {
  // Section lines of other kinds, such as c= and i=, are dropped here; generateSdp writes its own
  // connection line.
  if (line.substr(0, 2) != "a=")
    return;
  auto [key, value] = splitAttribute(line.substr(2));
  if (key == "mid") {
    // The mid goes into our BUNDLE group and routes candidates and media.
    if (!isToken(value, kMaxMidLength))
      throw std::invalid_argument("bad mid");
    // Replaces the index-based mid that the Description constructor gave the section.
    mMid = std::string(value);
  } else if (auto dir = parseDirection(key); dir != Direction::Unknown && value.empty()) {
    // The keyword counts only when it has no value; with one, the line is kept as an ordinary
    // attribute.
    mDirection = dir;
  } else {
    mAttributes.emplace_back(line.substr(2));
  }
}

std::string Description::Entry::generateSdp(std::string_view eol, std::string_view addr, uint16_t port) const {
  std::ostringstream out;
  // A removed section is written with port 0 whatever port the caller passes, which is how the
  // rejection reaches the peer.
  out << "m=" << type() << ' ' << (mIsRemoved ? 0 : port) << ' ' << description() << eol;
  // Only IPv6 addresses contain a colon, so that decides the address family.
  bool v6 = addr.find(':') != std::string_view::npos;
  out << "c=IN " << (v6 ? "IP6 " : "IP4 ") << addr << eol;
  out << generateSdpLines(eol);
  return out.str();
}

std::string Description::Entry::generateSdpLines(std::string_view eol) const {
  std::ostringstream out;
  // The mid and the direction live in their own fields, so they are still written after the
  // attribute list has been cleared, as answerSection does.
  out << "a=mid:" << mMid << eol;
  // An Unknown direction converts to an empty string and writes no line, which leaves the peer to
  // assume the SDP default of sendrecv.
  if (auto dir = directionToString(mDirection); !dir.empty())
    out << "a=" << dir << eol;
  for (const auto &attr : mAttributes)
    out << "a=" << attr << eol;
  return out.str();
}

// ---- Application ----------------------------------------------------------------------------

Description::Application::Application(std::string mid)
    : Entry("application 9 UDP/DTLS/SCTP webrtc-datachannel", std::move(mid), Direction::SendRecv) {}

Description::Application::Application(const std::string &mline, std::string mid)
    : Entry(mline, std::move(mid), Direction::SendRecv) {
  // Legacy form: "DTLS/SCTP <port>" with the port as the format and a=sctpmap.
  auto fields = splitSpaces(mDescription);
  // The base constructor has already filled mDescription with everything from the protocol on, so
  // "application 9 DTLS/SCTP 5000" arrives here as "DTLS/SCTP" and "5000".
  if (!fields.empty() && fields[0] == "DTLS/SCTP") {
    mLegacy = true;
    if (fields.size() > 1)
      if (auto port = parseUnsigned(fields[1]); port && *port <= 65535)
        mSctpPort = uint16_t(*port);
  }
}

void Description::Application::setLegacy(bool legacy) {
  mLegacy = legacy;
  // The legacy text embeds the port known at this moment, or 5000 if there is none. A port set
  // afterwards does not change it.
  mDescription = legacy ? "DTLS/SCTP " + std::to_string(mSctpPort.value_or(5000)) : "UDP/DTLS/SCTP webrtc-datachannel";
}

void Description::Application::parseSdpLine(std::string_view line) {
  if (line.substr(0, 2) != "a=")
    return;
  auto [key, value] = splitAttribute(line.substr(2));
  if (key == "sctp-port") {
    auto port = parseUnsigned(value);
    if (!port || *port > 65535)
      throw std::invalid_argument("bad sctp-port");
    mSctpPort = uint16_t(*port);
  } else if (key == "sctpmap") {
    // The value looks like "5000 webrtc-datachannel 1024", and only its first field is used. It
    // replaces a port taken from the m-line.
    auto fields = splitSpaces(value);
    if (fields.empty())
      throw std::invalid_argument("bad sctpmap");
    auto port = parseUnsigned(fields[0]);
    if (!port || *port > 65535)
      throw std::invalid_argument("bad sctpmap port");
    mSctpPort = uint16_t(*port);
  } else if (key == "max-message-size") {
    auto size = parseUnsigned(value);
    if (!size)
      throw std::invalid_argument("bad max-message-size");
    // Zero is accepted and kept as a value, distinct from the attribute being absent.
    mMaxMessageSize = size_t(*size);
  } else {
    Entry::parseSdpLine(line);
  }
}

Description::Application Description::Application::reciprocate() const {
  // Starts from a fresh section with the same mid, so attributes the peer sent beyond the port and
  // message size are not carried over.
  Application app(mMid);
  app.mSctpPort = mSctpPort;
  app.mMaxMessageSize = mMaxMessageSize;
  // Must come after the port is copied, because setLegacy writes the port into the m-line text. In
  // the other order a legacy peer on port 6000 would be answered with 5000.
  app.setLegacy(mLegacy);
  return app;
}

std::string Description::Application::generateSdpLines(std::string_view eol) const {
  std::ostringstream out;
  out << Entry::generateSdpLines(eol);
  // The legacy form needs its sctpmap line and falls back to port 5000, while the current form
  // writes a port only if one is known.
  if (mLegacy)
    out << "a=sctpmap:" << mSctpPort.value_or(5000) << " webrtc-datachannel 1024" << eol;
  else if (mSctpPort)
    out << "a=sctp-port:" << *mSctpPort << eol;
  if (mMaxMessageSize)
    out << "a=max-message-size:" << *mMaxMessageSize << eol;
  return out.str();
}

// ---- Media ------------------------------------------------------------------------------------

Description::Media::RtpMap::RtpMap(int pt) : payloadType(pt) {}

// This is the key by which two ends compare codecs: "OPUS" at 48000 gives "opus/48000". Encoding
// parameters such as the channel count are left out, so they do not affect a match.
std::string Description::Media::RtpMap::codec() const {
  return format.empty() ? std::string() : lowercase(format) + "/" + std::to_string(clockRate);
}

// A repeated entry is ignored, and the first one keeps its place.
void Description::Media::RtpMap::addFeedback(std::string fb) {
  if (std::find(rtcpFbs.begin(), rtcpFbs.end(), fb) == rtcpFbs.end())
    rtcpFbs.push_back(std::move(fb));
}

// Matches anywhere in the entry, so removing "nack" takes "nack pli" with it.
void Description::Media::RtpMap::removeFeedback(const std::string &str) {
  rtcpFbs.erase(std::remove_if(rtcpFbs.begin(), rtcpFbs.end(),
                               [&](const std::string &f) { return f.find(str) != std::string::npos; }),
                rtcpFbs.end());
}

void Description::Media::RtpMap::addParameter(std::string str) {
  if (std::find(fmtps.begin(), fmtps.end(), str) == fmtps.end())
    fmtps.push_back(std::move(str));
}

// A substring match like removeFeedback: a single key such as "profile-level-id" removes the whole
// parameter line that contains it.
void Description::Media::RtpMap::removeParameter(const std::string &str) {
  fmtps.erase(std::remove_if(fmtps.begin(), fmtps.end(),
                             [&](const std::string &f) { return f.find(str) != std::string::npos; }),
              fmtps.end());
}

Description::Media::Media(const std::string &mline, std::string mid, Direction dir)
    : Entry(mline, std::move(mid), dir) {
  // The formats after the protocol are the payload types, in preference order.
  auto fields = splitSpaces(mDescription);
  // An m-line always yields a protocol after parseMLine, so this is a guard before fields[0] is
  // read.
  if (fields.empty())
    return;
  std::string proto(fields[0]);
  for (size_t i = 1; i < fields.size(); ++i) {
    auto pt = parseUnsigned(fields[i]);
    // RTP payload types are 7 bits wide. Anything else is skipped without an error: "96 96 200"
    // leaves just 96.
    if (!pt || *pt > 127)
      continue;
    if (!mRtpMaps.count(int(*pt))) {
      mRtpMaps.emplace(int(*pt), RtpMap(int(*pt)));
      mOrderedPayloadTypes.push_back(int(*pt));
    }
  }
  // From here on mDescription holds the protocol alone. description() appends the payload types
  // from the ordered list, so formats added or removed later show up in the m-line without further
  // work.
  mDescription = proto;
}

// Parses one section on its own, with the m-line first. The delegated constructor accepts the
// empty mid only because the a=mid line is still to come, and the check at the end insists that it
// did.
Description::Media::Media(const std::string &sdp) : Media(firstLine(sdp), "", Direction::Unknown) {
  auto lines = splitLines(sdp);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (line.empty())
      continue;
    parseSdpLine(line);
  }
  if (mMid.empty())
    throw std::invalid_argument("media description without a=mid");
}

std::string Description::Media::description() const {
  std::string out = mDescription;
  // Appended piece by piece: GCC 12 at -O3 misreads `" " + std::to_string(pt)` as an
  // overlapping copy (-Wrestrict), and this needs no temporary either.
  for (int pt : mOrderedPayloadTypes) {
    out += ' ';
    out += std::to_string(pt);
  }
  return out;
}

// Keeps two views of a source in step: the list and CNAME map that the getters read, and the
// attribute lines that are written to the SDP.
void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid,
                                 std::optional<std::string> trackId) {
  if (!hasSSRC(ssrc))
    mSsrcs.push_back(ssrc);
  if (name) {
    mAttributes.push_back("ssrc:" + std::to_string(ssrc) + " cname:" + *name);
    mCNameMap[ssrc] = *name;
  } else {
    mAttributes.push_back("ssrc:" + std::to_string(ssrc));
  }
  if (msid) {
    // Without a track id the stream id serves for both: ssrc 5 with msid "s" writes "ssrc:5 msid:s
    // s" and the section-level "msid:s s".
    std::string track = trackId.value_or(*msid);
    mAttributes.push_back("ssrc:" + std::to_string(ssrc) + " msid:" + *msid + " " + track);
    mAttributes.push_back("msid:" + *msid + " " + track);
  }
}

void Description::Media::removeSSRC(uint32_t ssrc) {
  // Matched either whole or followed by a space, so removing 12 leaves the lines of 123 alone.
  std::string prefix = "ssrc:" + std::to_string(ssrc);
  mAttributes.erase(std::remove_if(mAttributes.begin(), mAttributes.end(),
                                   [&](const std::string &a) { return a == prefix || a.rfind(prefix + " ", 0) == 0; }),
                    mAttributes.end());
  mSsrcs.erase(std::remove(mSsrcs.begin(), mSsrcs.end(), ssrc), mSsrcs.end());
  mCNameMap.erase(ssrc);
}

void Description::Media::clearSSRCs() {
  mAttributes.erase(std::remove_if(mAttributes.begin(), mAttributes.end(),
                                   [](const std::string &a) {
                                     // The msid and ssrc-group lines go too, since they describe
                                     // the same sender's streams and would refer to sources no
                                     // longer listed.
                                     return a.rfind("ssrc:", 0) == 0 || a.rfind("msid:", 0) == 0 ||
                                            a.rfind("ssrc-group:", 0) == 0;
                                   }),
                    mAttributes.end());
  mSsrcs.clear();
  mCNameMap.clear();
}

std::vector<uint32_t> Description::Media::getSSRCs() const { return mSsrcs; }

bool Description::Media::hasSSRC(uint32_t ssrc) const {
  return std::find(mSsrcs.begin(), mSsrcs.end(), ssrc) != mSsrcs.end();
}

std::optional<std::string> Description::Media::getCNameForSsrc(uint32_t ssrc) const {
  auto it = mCNameMap.find(ssrc);
  if (it == mCNameMap.end())
    return std::nullopt;
  return it->second;
}

bool Description::Media::hasPayloadType(int payloadType) const { return mRtpMaps.count(payloadType) > 0; }

// Returned in preference order and as a copy, so a caller may remove formats while looping over
// the result.
std::vector<int> Description::Media::payloadTypes() const { return mOrderedPayloadTypes; }

// Null if the payload type is not listed. The pointer leads into mRtpMaps and dangles once that
// format is removed.
const Description::Media::RtpMap *Description::Media::rtpMap(int payloadType) const {
  auto it = mRtpMaps.find(payloadType);
  return it != mRtpMaps.end() ? &it->second : nullptr;
}

Description::Media::RtpMap *Description::Media::rtpMap(int payloadType) {
  auto it = mRtpMaps.find(payloadType);
  return it != mRtpMaps.end() ? &it->second : nullptr;
}

void Description::Media::addRtpMap(RtpMap map) {
  int pt = map.payloadType;
  // Replacing a known payload type keeps its place in the preference order; a new one goes to the
  // end.
  if (!mRtpMaps.count(pt))
    mOrderedPayloadTypes.push_back(pt);
  mRtpMaps.insert_or_assign(pt, std::move(map));
}

// The map and the ordered list must change together: a number left in the list would still be
// written in the m-line.
void Description::Media::removeRtpMap(int payloadType) {
  mRtpMaps.erase(payloadType);
  mOrderedPayloadTypes.erase(std::remove(mOrderedPayloadTypes.begin(), mOrderedPayloadTypes.end(), payloadType),
                             mOrderedPayloadTypes.end());
}

// The same section seen from the other end. Sendrecv and inactive are symmetric and stay, as does
// an unknown direction. Mid and formats are kept, while the sources are dropped because they
// belong to the side that announced them.
Description::Media Description::Media::reciprocate() const {
  Media copy = *this;
  switch (mDirection) {
  case Direction::SendOnly:
    copy.mDirection = Direction::RecvOnly;
    break;
  case Direction::RecvOnly:
    copy.mDirection = Direction::SendOnly;
    break;
  default:
    break;
  }
  copy.clearSSRCs();
  return copy;
}

Description::Media Description::Media::answerSection() const {
  // The feedback messages an answer may keep. Entries are compared whole, so "nack pli" needs its
  // own place beside "nack", and "transport-cc" is dropped.
  static const std::set<std::string> kFeedback = {"nack", "nack pli", "ccm fir", "goog-remb"};
  // Formats that carry retransmissions, redundancy or error correction for other formats. An
  // answer never keeps them.
  static const std::set<std::string> kWrappers = {"rtx", "red", "ulpfec", "flexfec-03", "flexfec"};
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  };
  Media answer = reciprocate();
  // Attributes the model does not know (rtcp-xr, rid, simulcast, ...) describe features of
  // the peer we do not implement; the offerer's bandwidth line is not ours to repeat.
  answer.mAttributes.clear();
  // A negative value means no b=AS line is written.
  answer.mBas = -1;
  // Loops over this section's own list while formats are removed from the answer, so the removals
  // cannot disturb the iteration.
  for (int pt : payloadTypes()) {
    auto *map = answer.rtpMap(pt);
    if (!map)
      continue;
    if (kWrappers.count(lower(map->format))) {
      answer.removeRtpMap(pt);
      continue;
    }
    std::vector<std::string> kept;
    for (const auto &fb : map->rtcpFbs) {
      // Lowercases the words and joins them with single spaces before the lookup, so "NACK  PLI"
      // is recognised and kept as "nack pli".
      std::string words;
      for (auto w : splitSpaces(fb)) {
        if (!words.empty())
          words += ' ';
        words += lower(std::string(w));
      }
      if (kFeedback.count(words))
        kept.push_back(words);
    }
    map->rtcpFbs = std::move(kept);
  }
  // Reached when the offer lists no formats at all or nothing but wrappers. The rejection starts
  // from a new reciprocal copy because the answer has already lost its formats.
  if (answer.payloadTypes().empty()) {
    // Nothing offered that we could take: reject the section, still naming its formats (an
    // m-line needs at least one).
    Media rejected = reciprocate();
    rejected.mAttributes.clear();
    rejected.mBas = -1;
    for (auto &[pt, map] : rejected.mRtpMaps)
      map.rtcpFbs.clear();
    // Makes the section go out with port 0.
    rejected.markRemoved();
    return rejected;
  }
  return answer;
}

std::optional<Description::Media::Agreement> Description::Media::agreement(const Media &remote) const {
  // What a payload type stands for at one end; a number that end lists without an rtpmap
  // keeps the meaning the other end gives it.
  auto meaning = [](const Media &at, const Media &other, int pt) {
    // An end's own rtpmap takes precedence; the other end's is consulted only when it gives none,
    // as may happen with static numbers such as 0.
    auto codec = codecOf(at.rtpMap(pt));
    return codec ? codec : codecOf(other.rtpMap(pt));
  };
  std::set<std::string> ours, theirs;
  for (int pt : payloadTypes())
    if (auto codec = meaning(*this, remote, pt))
      ours.insert(*codec);
  for (int pt : remote.payloadTypes())
    if (auto codec = meaning(remote, *this, pt))
      theirs.insert(*codec);
  // If neither end names a codec there is nothing to compare, and nullopt says so. An Agreement
  // with empty sets is different: codecs were named, but none are shared.
  if (ours.empty() && theirs.empty())
    return std::nullopt;

  Agreement agreed;
  // set_intersection needs sorted input, which std::set provides.
  std::set_intersection(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                        std::inserter(agreed.codecs, agreed.codecs.begin()));
  // A number either end gives another codec is refused even when the other end's meaning is
  // agreed: media with it could be either.
  auto fits = [&](const Media &at, const Media &other, int pt) {
    // A number this end does not list raises no objection; the other end's view then decides.
    if (!at.hasPayloadType(pt))
      return true;
    auto codec = meaning(at, other, pt);
    return codec && agreed.codecs.count(*codec) > 0;
  };
  // Say we list 96 as H264 and 97 as VP8, and the peer lists 96 as VP8. VP8 is agreed, yet 96 is
  // refused because it means H264 here, while 97 is accepted although the peer never listed it.
  for (const Media *section : {this, &remote})
    for (int pt : section->payloadTypes())
      if (fits(*this, remote, pt) && fits(remote, *this, pt))
        agreed.payloadTypes.insert(pt);
  return agreed;
}

void Description::Media::parseSdpLine(std::string_view line) {
  if (line.substr(0, 5) == "b=AS:") {
    // The bound keeps the value within an int. A bad bandwidth is ignored, not treated as an
    // error.
    if (auto value = parseUnsigned(line.substr(5)); value && *value < (1u << 30))
      mBas = int(*value);
    return;
  }
  if (line.substr(0, 2) != "a=")
    return;
  auto [key, value] = splitAttribute(line.substr(2));
  // Splits "111 opus/48000/2" into 111 and "opus/48000/2". Returns -1 for a number that is missing
  // or above 127, and then leaves rest untouched.
  auto ptOf = [](std::string_view v, std::string_view &rest) -> int {
    auto space = v.find(' ');
    auto pt = parseUnsigned(v.substr(0, space));
    if (!pt || *pt > 127)
      return -1;
    rest = space == std::string_view::npos ? std::string_view() : trim(v.substr(space + 1));
    return int(*pt);
  };
  if (key == "rtpmap") {
    std::string_view rest;
    int pt = ptOf(value, rest);
    if (pt < 0)
      throw std::invalid_argument("bad rtpmap");
    // Starts from the existing map so that feedback and parameters read before the rtpmap line are
    // not lost when addRtpMap replaces the entry.
    RtpMap map = mRtpMaps.count(pt) ? mRtpMaps.at(pt) : RtpMap(pt);
    auto parts = split(rest, '/');
    if (parts.empty() || !isToken(parts[0], kMaxTokenLength) || parts.size() > 3 ||
        (parts.size() > 2 && !isToken(parts[2], kMaxTokenLength)))
      throw std::invalid_argument("bad rtpmap");
    map.format = std::string(parts[0]);
    // The clock rate may be missing, and the map then keeps the rate it had.
    if (parts.size() > 1) {
      auto clock = parseUnsigned(parts[1]);
      if (!clock || *clock > 10000000)
        throw std::invalid_argument("bad rtpmap clock rate");
      map.clockRate = int(*clock);
    }
    if (parts.size() > 2)
      map.encParams = std::string(parts[2]);
    addRtpMap(std::move(map));
  } else if (key == "rtcp-fb" || key == "fmtp") {
    std::string_view rest;
    if (value.substr(0, 1) == "*") {
      // A wildcard applies to no single format, so the line is kept verbatim as an attribute and
      // does not appear in any map's feedback.
      mAttributes.emplace_back(line.substr(2));
      return;
    }
    int pt = ptOf(value, rest);
    if (pt < 0)
      throw std::invalid_argument("bad " + std::string(key));
    // A payload type missing from the m-line is added at the end of the preference order, so the
    // line has a map to attach to.
    if (!mRtpMaps.count(pt)) {
      mRtpMaps.emplace(pt, RtpMap(pt));
      mOrderedPayloadTypes.push_back(pt);
    }
    auto &map = mRtpMaps.at(pt);
    if (key == "rtcp-fb") {
      // "nack", "nack pli", "ccm fir", "goog-remb", "transport-cc", ...: a few short words.
      auto words = splitSpaces(rest);
      if (words.empty() || words.size() > 4 ||
          !std::all_of(words.begin(), words.end(), [](auto w) { return isToken(w, kMaxTokenLength); }))
        throw std::invalid_argument("bad rtcp-fb");
      // The bound is tested after validation, so a malformed line throws even when the list is
      // full.
      if (map.rtcpFbs.size() < kMaxFeedbackPerFormat)
        map.addFeedback(std::string(rest));
    } else {
      if (!isLineText(rest, kMaxProfileLength))
        throw std::invalid_argument("bad fmtp");
      if (map.fmtps.size() < kMaxParametersPerFormat)
        map.addParameter(std::string(rest));
    }
  } else if (key == "ssrc") {
    auto space = value.find(' ');
    auto ssrc = parseUnsigned(value.substr(0, space));
    if (!ssrc || *ssrc > 0xFFFFFFFFu)
      throw std::invalid_argument("bad ssrc");
    uint32_t id = uint32_t(*ssrc);
    // A source usually has several lines, such as cname and msid, and is listed and counted once.
    if (!hasSSRC(id)) {
      if (mSsrcs.size() >= kMaxSsrcsPerSection)
        throw std::invalid_argument("too many ssrcs");
      mSsrcs.push_back(id);
    }
    if (space != std::string_view::npos) {
      auto attr = trim(value.substr(space + 1));
      // Only the cname is interpreted. The other source attributes survive in the verbatim line
      // stored below.
      if (attr.substr(0, 6) == "cname:") {
        auto cname = attr.substr(6);
        if (cname.empty() || !isLineText(cname, kMaxCnameLength))
          throw std::invalid_argument("bad cname");
        mCNameMap[id] = std::string(cname);
      }
    }
    mAttributes.emplace_back(line.substr(2));
  } else if (key == "rtcp-mux" || key == "rtcp-rsize" || key == "extmap" || key == "rtcp" ||
             key == "extmap-allow-mixed") {
    // rtcp-mux is always written; the others are never negotiated by this stack.
  } else {
    // Handles mid and direction, and keeps attributes not recognised here.
    Entry::parseSdpLine(line);
  }
}

std::string Description::Media::generateSdpLines(std::string_view eol) const {
  std::ostringstream out;
  // SDP requires a section's b= lines to come before its a= lines.
  if (mBas >= 0)
    out << "b=AS:" << mBas << eol;
  out << Entry::generateSdpLines(eol);
  out << "a=rtcp-mux" << eol;
  for (const auto &[pt, map] : mRtpMaps) {
    // A format without a name gets no rtpmap line, but its number still stands in the m-line and
    // its feedback and parameters are still written.
    if (!map.format.empty()) {
      out << "a=rtpmap:" << pt << ' ' << map.format << '/' << map.clockRate;
      if (!map.encParams.empty())
        out << '/' << map.encParams;
      out << eol;
    }
    for (const auto &fb : map.rtcpFbs)
      out << "a=rtcp-fb:" << pt << ' ' << fb << eol;
    for (const auto &fmtp : map.fmtps)
      out << "a=fmtp:" << pt << ' ' << fmtp << eol;
  }
  return out.str();
}

Description::Audio::Audio(std::string mid, Direction dir) : Media("audio 9 UDP/TLS/RTP/SAVPF", std::move(mid), dir) {}

void Description::Audio::addAudioCodec(int payloadType, std::string codec, std::optional<std::string> profile) {
  RtpMap map(payloadType);
  std::string lower = codec;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "opus") {
    // The Opus RTP format fixes the rtpmap at 48000/2, even for mono or lower-rate audio.
    map.format = "opus";
    map.clockRate = 48000;
    map.encParams = "2";
  } else if (lower == "pcmu" || lower == "pcma" || lower == "g722") {
    map.format = codec;
    // G722 samples at 16 kHz, but its RTP clock is defined as 8000 and has to be announced that
    // way.
    map.clockRate = 8000;
  } else {
    map.format = codec;
    map.clockRate = 48000;
  }
  if (profile)
    map.addParameter(*profile);
  addRtpMap(std::move(map));
}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> profile) {
  addAudioCodec(payloadType, "opus", std::move(profile));
}

Description::Video::Video(std::string mid, Direction dir) : Media("video 9 UDP/TLS/RTP/SAVPF", std::move(mid), dir) {}

void Description::Video::addVideoCodec(int payloadType, std::string codec, std::optional<std::string> profile) {
  RtpMap map(payloadType);
  map.format = std::move(codec);
  // The 90 kHz clock is the usual one for RTP video formats.
  map.clockRate = 90000;
  // These four are the same entries that answerSection lets through.
  map.addFeedback("nack");
  map.addFeedback("nack pli");
  map.addFeedback("ccm fir");
  map.addFeedback("goog-remb");
  if (profile)
    map.addParameter(*profile);
  addRtpMap(std::move(map));
}

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "H264", std::move(profile));
}

void Description::Video::addH265Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "H265", std::move(profile));
}

// ---- Description ------------------------------------------------------------------------------

Description::Type Description::stringToType(const std::string &typeString) {
  if (typeString == "offer")
    return Type::Offer;
  if (typeString == "answer")
    return Type::Answer;
  if (typeString == "pranswer")
    return Type::Pranswer;
  if (typeString == "rollback")
    return Type::Rollback;
  // An unrecognised name is not an error; hintType can supply the type later.
  return Type::Unspec;
}

std::string Description::typeToString(Type type) {
  switch (type) {
  case Type::Offer:
    return "offer";
  case Type::Answer:
    return "answer";
  case Type::Pranswer:
    return "pranswer";
  case Type::Rollback:
    return "rollback";
  default:
    return "unspec";
  }
}

std::string Description::roleToString(Role role) {
  switch (role) {
  case Role::Active:
    return "active";
  case Role::Passive:
    return "passive";
  default:
    // ActPass offers both DTLS roles and leaves the choice to the peer.
    return "actpass";
  }
}

std::string Description::directionToString(Direction dir) {
  switch (dir) {
  case Direction::SendOnly:
    return "sendonly";
  case Direction::RecvOnly:
    return "recvonly";
  case Direction::SendRecv:
    return "sendrecv";
  case Direction::Inactive:
    return "inactive";
  default:
    return "";
  }
}

Description::Description(Type type, Role role) : mType(type), mRole(role) {
  std::random_device rd;
  mSessionId = std::to_string(std::uniform_int_distribution<uint32_t>()(rd));
}

Description::Description(const std::string &sdp, const std::string &typeString)
    : Description(sdp, stringToType(typeString)) {}

Description::Description(const std::string &sdp, Type type) : mType(type) {
  // Checked before anything is split, so oversized input costs no parsing.
  if (sdp.size() > kMaxSdpSize)
    throw std::invalid_argument("session description too large");
  if (sdp.find('\0') != std::string::npos)
    throw std::invalid_argument("NUL byte in session description");

  auto lines = splitLines(sdp);
  bool sawVersion = false;
  // The section that following lines belong to; null until the first m-line, which means session
  // level.
  std::shared_ptr<Entry> current;
  std::optional<Role> sessionRole;
  std::optional<Role> mediaRole;
  int index = 0;

  // The first value wins. Bundled sections repeat the same ICE credentials, so later ones are
  // still validated by the caller but do not overwrite the stored value.
  auto setOnce = [](std::optional<std::string> &field, std::string_view value, const char *what) {
    if (value.empty() || value.size() > 256)
      throw std::invalid_argument(std::string("bad ") + what);
    if (!field)
      field = std::string(value);
  };

  for (auto raw : lines) {
    auto line = trim(raw);
    if (line.empty())
      continue;
    if (line.size() > kMaxLineLength)
      throw std::invalid_argument("line too long");
    // Each line must have the form "x=", with a single letter before the equals sign.
    if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0])))
      throw std::invalid_argument("malformed line");
    // No control characters inside a line (a stray CR would survive into what we write).
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }))
      throw std::invalid_argument("control character in session description");
    // Tested on the first non-blank line, so leading empty lines are tolerated.
    if (!sawVersion) {
      if (line != "v=0")
        throw std::invalid_argument("session description must start with v=0");
      sawVersion = true;
      continue;
    }

    char kind = line[0];
    if (kind == 'm') {
      if (mEntries.size() >= kMaxEntries)
        throw std::invalid_argument("too many media sections");
      auto m = parseMLine(line);
      // Drops "m=". The section's index serves as its mid until an a=mid line replaces it, so
      // sections without one are named "0", "1" and so on.
      std::string mline(line.substr(2));
      std::shared_ptr<Entry> entry;
      if (m.type == "application")
        entry = std::make_shared<Application>(mline, std::to_string(index));
      else if (m.type == "audio" || m.type == "video")
        entry = std::make_shared<Media>(mline, std::to_string(index), Direction::Unknown);
      else
        entry = std::make_shared<Entry>(mline, std::to_string(index), Direction::Unknown);
      if (m.port == 0)
        entry->markRemoved();
      mEntries.push_back(entry);
      // The list and current share the same object, so lines parsed from here on reach the stored
      // section.
      current = entry;
      ++index;
      continue;
    }
    if (kind == 'o' && !current) {
      auto fields = splitSpaces(line.substr(2));
      // The six fields are user name, session id, version, network type, address type and address.
      // Only the session id is kept.
      if (fields.size() < 6 || !isToken(fields[1], kMaxSessionIdLength) || !isToken(fields[2], kMaxSessionIdLength))
        throw std::invalid_argument("malformed o= line");
      mSessionId = std::string(fields[1]);
      continue;
    }
    if (kind != 'a') {
      // Gives a media section the chance to read its b= line. At session level, lines such as s=
      // and t= are dropped.
      if (current)
        current->parseSdpLine(line);
      continue;
    }

    auto [key, value] = splitAttribute(line.substr(2));
    if (key == "ice-ufrag") {
      // Checked before setOnce, so bad credentials in a later section fail the whole description
      // even though the value would not be used.
      if (!isIceChars(value) || value.size() < kMinUfragLength || value.size() > kMaxUfragLength)
        throw std::invalid_argument("bad ice-ufrag");
      setOnce(mIceUfrag, value, "ice-ufrag");
    } else if (key == "ice-pwd") {
      if (!isIceChars(value) || value.size() < kMinPwdLength || value.size() > kMaxPwdLength)
        throw std::invalid_argument("bad ice-pwd");
      setOnce(mIcePwd, value, "ice-pwd");
    } else if (key == "ice-options") {
      for (auto option : splitSpaces(value)) {
        if (!isToken(option, kMaxTokenLength))
          throw std::invalid_argument("bad ice-options");
        // Looks for a duplicate before testing the limit, so options repeated in each section do
        // not count twice.
        if (std::find(mIceOptions.begin(), mIceOptions.end(), option) == mIceOptions.end()) {
          if (mIceOptions.size() >= kMaxIceOptions)
            throw std::invalid_argument("too many ice-options");
          mIceOptions.emplace_back(option);
        }
      }
    } else if (key == "fingerprint") {
      auto fields = splitSpaces(value);
      if (fields.size() != 2)
        throw std::invalid_argument("bad fingerprint");
      std::string algorithm(fields[0]);
      std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      std::string hex(fields[1]);
      // The algorithm is stored in lowercase and the digest in uppercase, giving later comparisons
      // one spelling.
      std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::toupper(c)); });
      size_t size = digestSize(algorithm);
      // Size 0 marks an unknown algorithm. Otherwise the digest must have the length that
      // algorithm produces.
      if (!size || !isFingerprintHex(hex, size))
        throw std::invalid_argument("bad fingerprint");
      if (!mFingerprint) {
        mFingerprintAlgorithm = algorithm;
        mFingerprint = hex;
      }
    } else if (key == "setup") {
      Role role;
      if (value == "active")
        role = Role::Active;
      else if (value == "passive")
        role = Role::Passive;
      else if (value == "actpass" || value == "holdconn")
        role = Role::ActPass;
      else
        throw std::invalid_argument("bad setup attribute");
      // Session-level and section-level roles are kept apart so that the section's can take
      // precedence at the end, whatever the order of the lines.
      if (!current)
        sessionRole = role;
      else if (!mediaRole)
        mediaRole = role;
    } else if (key == "candidate") {
      if (mCandidates.size() >= kMaxCandidates)
        continue;
      std::string candidate = "candidate:" + std::string(value);
      // Parsed only to validate it; the text is what is stored.
      if (!parseCandidate(candidate))
        throw std::invalid_argument("bad candidate");
      mCandidates.push_back({candidate, current ? current->mid() : std::string()});
    } else if (key == "end-of-candidates") {
      mEnded = true;
    } else if (current) {
      current->parseSdpLine(line);
    }
    // Other session-level attributes (group, msid-semantic, extmap-allow-mixed...) are
    // regenerated by us and not kept.
  }

  if (!sawVersion)
    throw std::invalid_argument("empty session description");

  // Mids must be unique: they route candidates and media.
  for (size_t i = 0; i < mEntries.size(); ++i)
    for (size_t j = i + 1; j < mEntries.size(); ++j)
      if (mEntries[i]->mid() == mEntries[j]->mid())
        throw std::invalid_argument("duplicate mid");

  // Candidates seen before their section's a=mid took the index-based mid; fix them up.
  for (auto &c : mCandidates)
    if (c.mid.empty() && !mEntries.empty())
      c.mid = mEntries.front()->mid();

  // The first role given in a section wins over one at session level, and actpass stands in when
  // neither is present.
  mRole = mediaRole.value_or(sessionRole.value_or(Role::ActPass));
  // Without an o= line a random id is made up, so generateSdp has one to write.
  if (mSessionId.empty()) {
    std::random_device rd;
    mSessionId = std::to_string(std::uniform_int_distribution<uint32_t>()(rd));
  }
}

// Only fills in a missing type; one already known is never replaced.
void Description::hintType(Type type) {
  if (mType == Type::Unspec)
    mType = type;
}

void Description::setIceAttributes(std::string ufrag, std::string pwd) {
  mIceUfrag = std::move(ufrag);
  mIcePwd = std::move(pwd);
}

void Description::setFingerprint(std::string algorithm, std::string value) {
  mFingerprintAlgorithm = std::move(algorithm);
  mFingerprint = std::move(value);
}

void Description::addCandidate(std::string candidate, std::string mid) {
  // Compares the candidate text alone, so the same candidate under a second mid is not added
  // again.
  if (!hasCandidate(candidate))
    mCandidates.push_back({std::move(candidate), std::move(mid)});
}

bool Description::hasCandidate(const std::string &candidate) const {
  return std::any_of(mCandidates.begin(), mCandidates.end(),
                     [&](const CandidateLine &c) { return c.candidate == candidate; });
}

void Description::addEntry(std::shared_ptr<Entry> entry) { mEntries.push_back(std::move(entry)); }

std::shared_ptr<Description::Entry> Description::entryByMid(const std::string &mid) const {
  for (const auto &e : mEntries)
    if (e->mid() == mid)
      return e;
  return nullptr;
}

// Returns the first data-channel section even if it has been rejected, or null if there is none.
std::shared_ptr<Description::Application> Description::application() const {
  for (const auto &e : mEntries)
    if (auto app = std::dynamic_pointer_cast<Application>(e))
      return app;
  return nullptr;
}

bool Description::hasActiveEntry() const {
  return std::any_of(mEntries.begin(), mEntries.end(), [](const auto &e) { return !e->isRemoved(); });
}

std::string Description::bundleMid() const {
  for (const auto &e : mEntries)
    if (!e->isRemoved())
      return e->mid();
  // Stands in when there are no sections or all of them are rejected.
  return "0";
}

std::string Description::generateSdp(std::string_view eol, bool withCandidates) const {
  std::ostringstream out;
  out << "v=0" << eol;
  out << "o=rtc " << mSessionId << " 0 IN IP4 127.0.0.1" << eol;
  out << "s=-" << eol;
  out << "t=0 0" << eol;

  std::string bundle, lipsync;
  size_t mediaCount = 0;
  for (const auto &e : mEntries) {
    if (e->isRemoved())
      continue;
    // Each mid brings its own leading space, so sections 0 and 1 yield "a=group:BUNDLE 0 1".
    // Rejected sections must stay out of the group.
    bundle += " " + e->mid();
    if (!std::dynamic_pointer_cast<Application>(e)) {
      lipsync += " " + e->mid();
      ++mediaCount;
    }
  }
  if (!bundle.empty())
    out << "a=group:BUNDLE" << bundle << eol;
  if (mediaCount > 0)
    out << "a=group:LS" << lipsync << eol;
  out << "a=msid-semantic:WMS *" << eol;
  out << "a=ice-options:trickle" << eol;
  if (mFingerprint)
    out << "a=fingerprint:" << mFingerprintAlgorithm.value_or("sha-256") << ' ' << *mFingerprint << eol;

  // The connection address of every section is the best host candidate, IPv4 first.
  std::string addr = "0.0.0.0";
  // Port 9, the discard port, together with the unspecified address is the usual placeholder while
  // no candidate is known.
  uint16_t port = 9;
  if (withCandidates) {
    std::optional<ParsedCandidate> best;
    for (const auto &c : mCandidates) {
      // Parsed again because addCandidate stores text without checking it; lines that do not parse
      // are passed over here.
      auto parsed = parseCandidate(c.candidate);
      if (!parsed || parsed->type != "host" || parsed->transport != "UDP")
        continue;
      bool v4 = parsed->address.find(':') == std::string::npos;
      // The first IPv6 host is held only until an IPv4 one turns up. An IPv4 host is final and
      // ends the search.
      if (!best || (v4 && best->address.find(':') != std::string::npos)) {
        best = parsed;
        if (v4)
          break;
      }
    }
    if (best) {
      addr = best->address;
      port = best->port;
    }
  }

  // The candidates belong to the section that carries the bundle: the first one not rejected
  // (a peer ignores what stands in a rejected section).
  auto carrier = std::find_if(mEntries.begin(), mEntries.end(), [](const auto &e) { return !e->isRemoved(); });
  // With all sections rejected the first one carries the candidates. With no sections this is
  // still end(), and the loop below does not run.
  if (carrier == mEntries.end())
    carrier = mEntries.begin();
  for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
    const auto &e = *it;
    out << e->generateSdp(eol, addr, port);
    // Follows the section's own lines and is repeated for each section, because the role and ICE
    // credentials are held once for the whole description.
    out << "a=setup:" << roleToString(mRole) << eol;
    if (mIceUfrag)
      out << "a=ice-ufrag:" << *mIceUfrag << eol;
    if (mIcePwd)
      out << "a=ice-pwd:" << *mIcePwd << eol;
    if (it == carrier && withCandidates) {
      // All candidates are written here whatever mid they carry, since bundled sections share one
      // transport.
      for (const auto &c : mCandidates)
        out << "a=" << c.candidate << eol;
      if (mEnded)
        out << "a=end-of-candidates" << eol;
    }
  }
  return out.str();
}

} // namespace rtc
