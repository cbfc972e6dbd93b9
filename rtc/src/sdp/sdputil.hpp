// Small text helpers shared by the SDP parser and the candidate handling.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtc::sdp {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

inline std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos)
      end = s.size();
    auto line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

inline std::string firstLine(std::string_view s) {
  for (auto line : splitLines(s))
    if (!trim(line).empty())
      return std::string(trim(line));
  return {};
}

inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return parts;
}

inline std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
      ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t')
      ++i;
    if (i > start)
      parts.push_back(s.substr(start, i - start));
  }
  return parts;
}

// "key:value" -> (key, value); "flag" -> (flag, "").
inline std::pair<std::string_view, std::string_view> splitAttribute(std::string_view attr) {
  auto colon = attr.find(':');
  if (colon == std::string_view::npos)
    return {trim(attr), {}};
  return {trim(attr.substr(0, colon)), trim(attr.substr(colon + 1))};
}

inline std::optional<uint64_t> parseUnsigned(std::string_view s) {
  s = trim(s);
  if (s.empty() || s.size() > 19)
    return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size())
    return std::nullopt;
  return value;
}

// Limits on the tokens a description names. Each of them is copied into what we write or used
// as a key, so a peer gets no more room than the protocols give it.
constexpr size_t kMaxMidLength = 32;  // identification-tag; every stack here uses a few characters
constexpr size_t kMinUfragLength = 4; // RFC 8839: ice-ufrag is 4 to 256 ice-chars
constexpr size_t kMaxUfragLength = 256;
constexpr size_t kMinPwdLength = 22; // RFC 8839: ice-pwd is 22 to 256 ice-chars
constexpr size_t kMaxPwdLength = 256;
constexpr size_t kMaxMsidLength = 64;      // RFC 8830: msid-id and msid-appdata are 1 to 64 token-chars
constexpr size_t kMaxCnameLength = 255;    // an RTCP SDES item holds at most 255 bytes
constexpr size_t kMaxTokenLength = 32;     // encoding names, feedback words, ICE options
constexpr size_t kMaxSessionIdLength = 64; // o= session id and version
constexpr size_t kMaxProfileLength = 1024; // one fmtp line's parameters
constexpr size_t kMaxSsrcsPerSection = 64; // simulcast with RTX and FEC stays far below
constexpr size_t kMaxIceOptions = 16;

// RFC 4566 token-char: visible ASCII except the separators " ( ) , / : ; < = > ? @ [ \ ] and
// the quotes.
inline bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x21 || u > 0x7E)
    return false;
  return std::string_view("\"(),/:;<=>?@[\\]").find(c) == std::string_view::npos;
}

inline bool isToken(std::string_view s, size_t maxLength) {
  if (s.empty() || s.size() > maxLength)
    return false;
  for (char c : s)
    if (!isTokenChar(c))
      return false;
  return true;
}

// Text that may stand inside one line: printable ASCII or UTF-8, no control characters.
inline bool isLineText(std::string_view s, size_t maxLength) {
  if (s.size() > maxLength)
    return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      return false;
  }
  return true;
}

// "AB:CD:..." with exactly `size` bytes.
inline bool isFingerprintHex(std::string_view hex, size_t size) {
  if (hex.size() != size * 3 - 1)
    return false;
  for (size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':')
        return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// One ICE candidate attribute (RFC 8839): "candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ <type> [extensions]".
struct ParsedCandidate {
  std::string foundation;
  unsigned component = 1;
  std::string transport; // upper case
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;
  std::string relatedAddress;
  uint16_t relatedPort = 0;
  std::string tcpType;
};

// Accepts "a=candidate:...", "candidate:..." or the bare value.
inline std::optional<ParsedCandidate> parseCandidate(std::string_view text) {
  text = trim(text);
  if (text.substr(0, 2) == "a=")
    text.remove_prefix(2);
  if (text.substr(0, 10) == "candidate:")
    text.remove_prefix(10);
  if (text.size() > 1024)
    return std::nullopt;
  auto f = splitSpaces(text);
  if (f.size() < 8 || f[6] != "typ")
    return std::nullopt;
  ParsedCandidate c;
  c.foundation = std::string(f[0]);
  if (c.foundation.empty() || c.foundation.size() > 32)
    return std::nullopt;
  auto component = parseUnsigned(f[1]);
  auto priority = parseUnsigned(f[3]);
  auto port = parseUnsigned(f[5]);
  if (!component || *component < 1 || *component > 256 || !priority || *priority > 0xFFFFFFFFu || !port ||
      *port > 65535)
    return std::nullopt;
  c.component = unsigned(*component);
  c.priority = uint32_t(*priority);
  c.port = uint16_t(*port);
  for (char ch : f[2])
    c.transport += char(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  if (c.transport != "UDP" && c.transport != "TCP")
    return std::nullopt;
  c.address = std::string(f[4]);
  if (c.address.empty() || c.address.size() > 255)
    return std::nullopt;
  c.type = std::string(f[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
    return std::nullopt;
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr")
      c.relatedAddress = std::string(f[i + 1]);
    else if (f[i] == "rport") {
      if (auto rp = parseUnsigned(f[i + 1]); rp && *rp <= 65535)
        c.relatedPort = uint16_t(*rp);
    } else if (f[i] == "tcptype")
      c.tcpType = std::string(f[i + 1]);
  }
  return c;
}

} // namespace rtc::sdp
