// The helper's request protocol: request dictionaries decoded and validated into
// HelperRequest values, the refusal that names the first offending key, and the writers and
// keys of the dictionaries the helper sends back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/value.h"

namespace WebRTCHelperWire {

using Bytes = std::vector<uint8_t>;

// Bytes that hold a secret (private keys, enrollment secrets, pairing codes) and wipe
// themselves when they go.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  SecretBytes& operator=(SecretBytes other) noexcept {
    wipe();
    bytes_.swap(other.bytes_);
    return *this;
  }
  ~SecretBytes() { wipe(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }
  bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

 private:
  void wipe();
  Bytes bytes_;
};

struct HelperSessionConfig {
  bool h265 = false;
  bool includeAudio = false;
  uint32_t bitrateKbps = 0;
  uint32_t fps = 0;
  bool operator==(const HelperSessionConfig&) const = default;
};

struct HelperRequest {
  enum class PakeRole : int { showsCode = 0, typesCode = 1 };
  // The role of a raw value, or nothing for any other value.
  static std::optional<PakeRole> makePakeRole(int64_t raw);

  struct listen {
    HelperSessionConfig config;
    std::string bindAddress;
    uint16_t port = 0;
    SecretBytes hostKey;
    std::vector<Bytes> enrolled;
    bool operator==(const listen&) const = default;
  };
  struct connectExternal {
    HelperSessionConfig config;
    SecretBytes hostKey;
    Bytes peerKey;
    std::vector<std::string> iceServers;
    bool operator==(const connectExternal&) const = default;
  };
  struct feedSignal {
    Bytes bytes;
    bool operator==(const feedSignal&) const = default;
  };
  struct setEnrollment {
    SecretBytes code;
    int64_t expiresUnix = 0;
    bool operator==(const setEnrollment&) const = default;
  };
  struct clearEnrollment {
    bool operator==(const clearEnrollment&) const = default;
  };
  struct setEnrolled {
    std::vector<Bytes> keys;
    bool operator==(const setEnrolled&) const = default;
  };
  struct resolveEnrollment {
    bool allow = false;
    bool operator==(const resolveEnrollment&) const = default;
  };
  struct video {
    Bytes bytes;
    uint64_t ptsUs = 0;
    bool isKeyframe = false;
    bool operator==(const video&) const = default;
  };
  struct audio {
    std::vector<int16_t> samples;  // interleaved stereo, 2 x frames
    int64_t frames = 0;
    uint32_t sampleRate = 0;
    uint64_t ptsUs = 0;
    bool operator==(const audio&) const = default;
  };
  struct data {
    Bytes bytes;
    bool operator==(const data&) const = default;
  };
  struct shutdown {
    bool operator==(const shutdown&) const = default;
  };
  struct pakeStart {
    PakeRole role = PakeRole::showsCode;
    SecretBytes code;  // six ASCII digits
    Bytes binding;
    bool operator==(const pakeStart&) const = default;
  };
  struct pakeFinish {
    Bytes peerShare;
    bool operator==(const pakeFinish&) const = default;
  };
  struct pakeVerify {
    Bytes peerConfirm;
    bool operator==(const pakeVerify&) const = default;
  };

  // Alternative n-1 is op n.
  std::variant<listen, connectExternal, feedSignal, setEnrollment, clearEnrollment, setEnrolled, resolveEnrollment,
               video, audio, data, shutdown, pakeStart, pakeFinish, pakeVerify>
      value;
  bool operator==(const HelperRequest&) const = default;
};

// The refusal of a message.
class WireError {
 public:
  enum class Case { unknownKind, invalid, notADictionary };
  static WireError unknownKind(int64_t op) { return WireError(Case::unknownKind, op, {}); }
  static WireError invalid(std::string key) { return WireError(Case::invalid, 0, std::move(key)); }
  static WireError notADictionary() { return WireError(Case::notADictionary, 0, {}); }

  Case kind() const { return case_; }
  int64_t op() const { return op_; }
  const std::string& key() const { return key_; }
  // unknownKind(15), invalid("kbps"), notADictionary
  std::string text() const;
  bool operator==(const WireError&) const = default;

 private:
  WireError(Case c, int64_t op, std::string key) : case_(c), op_(op), key_(std::move(key)) {}
  Case case_;
  int64_t op_;
  std::string key_;
};

// Limits of the request protocol.
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kMaxKeys = 1024;
inline constexpr size_t kMaxIceServers = 32;
inline constexpr size_t kMaxIceServerBytes = 1023;
inline constexpr size_t kMaxBindBytes = 64;
inline constexpr size_t kMaxSignalBytes = 8192;
inline constexpr size_t kMaxVideoBytes = 8u * 1024u * 1024u;
inline constexpr size_t kMaxDataBytes = 262144;
inline constexpr size_t kShareBytes = 65;
inline constexpr size_t kConfirmBytes = 32;
inline constexpr size_t kPairingCodeBytes = 6;

// Keys of the reply dictionary.
inline constexpr std::string_view kReplyStatusKey = "r";
inline constexpr std::string_view kReplyBytesKey = "b";

// Decoding. Each throws WireError.
HelperRequest decodeRequest(const tkrtc_platform::Value& message);
size_t requestIndex(int64_t op);
HelperSessionConfig decodeSessionConfig(const tkrtc_platform::Value& dictionary);
std::string readString(std::string_view key, size_t maximum, const tkrtc_platform::Value& dictionary);
Bytes readData(std::string_view key, size_t maximum, const tkrtc_platform::Value& dictionary);
Bytes readKey(std::string_view key, const tkrtc_platform::Value& dictionary);
std::vector<Bytes> readKeyList(std::string_view key, const tkrtc_platform::Value& dictionary);
std::vector<std::string> readStringList(std::string_view key, size_t maximumCount, size_t maximumLength,
                                        const tkrtc_platform::Value& dictionary);
bool isAllDigits(std::string_view text);
bool isValidIceServer(std::string_view text);
// Well-formed UTF-8 as the Unicode standard defines it.
bool isWellFormedUtf8(std::string_view text);
// The byte length of the longest run of whole leading extended grapheme clusters of text
// that fits in limit bytes: text.size() when all of it fits, and 0 when its first cluster
// alone is longer. A byte that starts no well-formed code point counts as a cluster of its own.
size_t wholeClusterPrefix(std::string_view text, size_t limit);

// Writing: each puts exactly the bytes given under key; empty bytes become a zero-length
// data value, never a missing key.
void setData(tkrtc_platform::Value& dictionary, std::string_view key, const SecretBytes& bytes);
void setData(tkrtc_platform::Value& dictionary, std::string_view key, std::span<const uint8_t> bytes);
void setData(tkrtc_platform::Value& dictionary, std::string_view key, const uint8_t* start, const uint8_t* end);

}  // namespace WebRTCHelperWire
