/*
 * Turns an untyped dictionary into one checked HelperRequest, or throws a WireError at the first
 * check that fails. decodeRequest reads "op", maps it through requestIndex to a case, and the case
 * pulls its keys through the read functions, which test type, size and range before handing a
 * value back. The order of reads in a case therefore decides which key is reported when several
 * are bad. No state is shared between calls. The setData overloads serve the opposite direction
 * and write bytes into a dictionary.
 */
#include "wire.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <utf8proc.h>

namespace WebRTCHelperWire {

using tkrtc_platform::Type;
using tkrtc_platform::Value;

void SecretBytes::wipe() {
  // clear() only resets the size and leaves the bytes in the buffer, so they are overwritten
  // first, with a call the optimizer does not drop as a dead store.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::optional<HelperRequest::PakeRole> HelperRequest::makePakeRole(int64_t raw) {
  if (raw == 0) return PakeRole::showsCode;
  if (raw == 1) return PakeRole::typesCode;
  return std::nullopt;
}

std::string WireError::text() const {
  switch (case_) {
    case Case::unknownKind:
      return "unknownKind(" + std::to_string(op_) + ")";
    case Case::invalid:
      return "invalid(\"" + key_ + "\")";
    case Case::notADictionary:
      return "notADictionary";
  }
  // Reached only if case_ holds a value outside the enumerators; the function must still return
  // something.
  return "notADictionary";
}

namespace {

// Integers and booleans: absent, wrongly typed and out-of-range values fail alike. Ranges are
// tested on the 64-bit value as received, before any narrowing.
uint64_t readUInt(std::string_view key, uint64_t low, uint64_t high, const Value& dict) {
  std::optional<uint64_t> v = dict.get_uint64(key);
  // Comparing in 64 bits matters: 4294967297 for "kbps" would narrow to 1 and look valid, but here
  // it exceeds 200000 and is refused.
  if (!v || *v < low || *v > high) throw WireError::invalid(std::string(key));
  return *v;
}

int64_t readInt(std::string_view key, int64_t low, int64_t high, const Value& dict) {
  std::optional<int64_t> v = dict.get_int64(key);
  if (!v || *v < low || *v > high) throw WireError::invalid(std::string(key));
  return *v;
}

bool readBool(std::string_view key, const Value& dict) {
  std::optional<bool> v = dict.get_bool(key);
  if (!v) throw WireError::invalid(std::string(key));
  return *v;
}

// The checks of a string read after its presence (type, length, text), shared by single
// strings and list entries.
bool acceptableText(const Value& value, size_t maximum) {
  if (value.type() != Type::string) return false;
  const std::string& text = value.string_value();
  if (text.size() > maximum) return false;
  // NUL is well-formed UTF-8, so the last test would let it through, and a reader of c_str() would
  // then see only the text before it.
  if (text.find('\0') != std::string::npos) return false;
  return isWellFormedUtf8(text);
}

Bytes readExact(std::string_view key, size_t length, const Value& dict) {
  Bytes bytes = readData(key, length, dict);
  // readData has already refused anything longer than length, so this catches the shorter values.
  if (bytes.size() != length) throw WireError::invalid(std::string(key));
  return bytes;
}

bool hasClusterPrefix(std::string_view text, std::string_view prefix) {
  // The strict size test refuses a bare "stun:". The cluster test refuses "stun:" followed by a
  // combining accent: the accent joins the colon, the last boundary is at 4, not 5, and the prefix
  // does not end on a whole character.
  return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix &&
         wholeClusterPrefix(text, prefix.size()) == prefix.size();
}

// The size of joined must be a multiple of 32, which readKeyList checks; otherwise the last range
// would run past the end. 96 bytes give keys at offsets 0, 32 and 64.
std::vector<Bytes> splitKeys(const Bytes& joined) {
  std::vector<Bytes> keys;
  keys.reserve(joined.size() / kKeyBytes);
  for (size_t off = 0; off < joined.size(); off += kKeyBytes) {
    keys.emplace_back(joined.begin() + static_cast<std::ptrdiff_t>(off),
                      joined.begin() + static_cast<std::ptrdiff_t>(off + kKeyBytes));
  }
  return keys;
}

}  // namespace

bool isWellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto n = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  while (pos < n) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(p + pos, n - pos, &cp);
    // utf8proc refuses overlong forms, surrogates, code points past U+10FFFF and cut
    // sequences, which is exactly the standard's definition of ill-formed.
    if (len <= 0 || !utf8proc_codepoint_valid(cp)) return false;
    pos += len;
  }
  return true;
}

// Walks the code points and keeps in last the latest boundary not beyond limit. For "ab", "e" and
// a two-byte combining accent (5 bytes) with limit 3, boundaries fall at 0, 1 and 2; the accent at
// 3 continues the "e", so the result is 2.
size_t wholeClusterPrefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto n = static_cast<utf8proc_ssize_t>(text.size());
  size_t last = 0;
  // Carried from one break test to the next, because some clusters, such as flag pairs, depend on
  // more than the two adjacent code points.
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  for (utf8proc_ssize_t pos = 0; pos < n;) {
    // A position equal to limit is still examined: in "abcd" with limit 3, the boundary before "d"
    // makes the result 3.
    if (static_cast<size_t>(pos) > limit) break;
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(p + pos, n - pos, &cp);
    const bool illFormed = len <= 0 || !utf8proc_codepoint_valid(cp);
    // A byte that starts no well-formed code point stands alone: it can only be kept or
    // dropped whole, so there is a boundary on each side of it.
    if (previous < 0 || illFormed || utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      last = static_cast<size_t>(pos);
    }
    if (illFormed) {
      // With no previous code point, the next position is a boundary too. The step is one byte
      // because len may be zero or negative here.
      previous = -1;
      state = 0;
      pos += 1;
    } else {
      previous = cp;
      pos += len;
    }
  }
  return last;
}

// Ops 1 to 14 become 0 to 13; everything else, such as 0, -1 or 15, becomes 14, which
// decodeRequest leaves to its default case.
size_t requestIndex(int64_t op) { return (op >= 1 && op <= 14) ? static_cast<size_t>(op - 1) : 14; }

HelperSessionConfig decodeSessionConfig(const Value& dict) {
  HelperSessionConfig config;
  config.bitrateKbps = static_cast<uint32_t>(readUInt("kbps", 1, 200000, dict));
  config.fps = static_cast<uint32_t>(readUInt("fps", 1, 240, dict));
  config.h265 = readBool("h265", dict);
  config.includeAudio = readBool("audio", dict);
  return config;
}

std::string readString(std::string_view key, size_t maximum, const Value& dict) {
  const Value* value = dict.get(key);
  if (value == nullptr || !acceptableText(*value, maximum)) throw WireError::invalid(std::string(key));
  return value->string_value();
}

// A value of exactly maximum bytes passes, and so does an empty one; callers that need content
// must test for it.
Bytes readData(std::string_view key, size_t maximum, const Value& dict) {
  const std::vector<uint8_t>* bytes = dict.get_data(key);
  // The length is tested before anything is copied.
  if (bytes == nullptr || bytes->size() > maximum) throw WireError::invalid(std::string(key));
  return *bytes;
}

Bytes readKey(std::string_view key, const Value& dict) { return readExact(key, kKeyBytes, dict); }

std::vector<Bytes> readKeyList(std::string_view key, const Value& dict) {
  // The cap is 32 * 1024 = 32768 bytes, so it also limits the count to 1024 keys. Empty data is a
  // valid list of no keys.
  Bytes joined = readData(key, kKeyBytes * kMaxKeys, dict);
  if (joined.size() % kKeyBytes != 0) throw WireError::invalid(std::string(key));
  return splitKeys(joined);
}

std::vector<std::string> readStringList(std::string_view key, size_t maximumCount, size_t maximumLength,
                                        const Value& dict) {
  const Value* array = dict.get_array(key);
  if (array == nullptr || array->items().size() > maximumCount) throw WireError::invalid(std::string(key));
  std::vector<std::string> out;
  out.reserve(array->items().size());
  for (const Value& item : array->items()) {
    if (!acceptableText(item, maximumLength)) throw WireError::invalid(std::string(key));
    out.push_back(item.string_value());
  }
  return out;
}

// Empty text returns true, so a caller that needs digits must check the length as well.
bool isAllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isValidIceServer(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  // Schemes match in lower case only, and nothing after the colon is checked beyond there being
  // something.
  return hasClusterPrefix(text, "stun:") || hasClusterPrefix(text, "turn:") || hasClusterPrefix(text, "turns:");
}

HelperRequest decodeRequest(const Value& message) {
  if (message.type() != Type::dictionary) throw WireError::notADictionary();
  std::optional<int64_t> op = message.get_int64("op");
  if (!op) throw WireError::invalid("op");
  const size_t index = requestIndex(*op);
  switch (index) {
    case 0: {
      HelperRequest::listen r;
      r.config = decodeSessionConfig(message);
      r.bindAddress = readString("bind", kMaxBindBytes, message);
      in_addr addr{};
      // Used purely as a test: only a dotted IPv4 address passes, not a host name or IPv6, and the
      // text itself is kept.
      if (::inet_pton(AF_INET, r.bindAddress.c_str(), &addr) != 1) throw WireError::invalid("bind");
      r.port = static_cast<uint16_t>(readUInt("port", 1, 65535, message));
      r.hostKey = SecretBytes(readKey("hkey", message));
      r.enrolled = readKeyList("keys", message);
      return HelperRequest{std::move(r)};
    }
    case 1: {
      HelperRequest::connectExternal r;
      r.config = decodeSessionConfig(message);
      r.iceServers = readStringList("ice", kMaxIceServers, kMaxIceServerBytes, message);
      for (const std::string& server : r.iceServers) {
        if (!isValidIceServer(server)) throw WireError::invalid("ice");
      }
      r.hostKey = SecretBytes(readKey("hkey", message));
      r.peerKey = readKey("peer", message);
      return HelperRequest{std::move(r)};
    }
    case 2:
      return HelperRequest{HelperRequest::feedSignal{readData("b", kMaxSignalBytes, message)}};
    case 3: {
      HelperRequest::setEnrollment r;
      r.code = SecretBytes(readKey("code", message));
      // The full range is accepted, past times included; only a missing or wrongly typed value
      // fails.
      r.expiresUnix = readInt("exp", INT64_MIN, INT64_MAX, message);
      return HelperRequest{std::move(r)};
    }
    case 4:
      return HelperRequest{HelperRequest::clearEnrollment{}};
    case 5:
      return HelperRequest{HelperRequest::setEnrolled{readKeyList("keys", message)}};
    case 6:
      return HelperRequest{HelperRequest::resolveEnrollment{readBool("allow", message)}};
    case 7: {
      HelperRequest::video r;
      r.bytes = readData("b", kMaxVideoBytes, message);
      r.ptsUs = readUInt("pts", 0, UINT64_MAX, message);
      r.isKeyframe = readBool("kf", message);
      return HelperRequest{std::move(r)};
    }
    case 8: {
      HelperRequest::audio r;
      r.frames = readInt("n", 1, 48000, message);
      r.sampleRate = static_cast<uint32_t>(readUInt("rate", 8000, 192000, message));
      // Two channels of two bytes each: 480 frames need exactly 1920 bytes and yield 960 samples.
      // "n" has to be read first, since its limit bounds this product.
      const size_t byteCount = 4 * static_cast<size_t>(r.frames);  // at most 192000
      Bytes bytes = readExact("b", byteCount, message);
      r.samples.resize(byteCount / 2);
      for (size_t i = 0; i < r.samples.size(); ++i) {
        // Low byte first, whatever the host's byte order: 0x34 0x12 gives 0x1234, and 0xFF 0xFF
        // gives -1.
        r.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
      }
      r.ptsUs = readUInt("pts", 0, UINT64_MAX, message);
      return HelperRequest{std::move(r)};
    }
    case 9:
      return HelperRequest{HelperRequest::data{readData("b", kMaxDataBytes, message)}};
    case 10:
      return HelperRequest{HelperRequest::shutdown{}};
    case 11: {
      HelperRequest::pakeStart r;
      // The dereference relies on readInt admitting just 0 and 1, the values makePakeRole knows;
      // the two must change together.
      r.role = *HelperRequest::makePakeRole(readInt("role", 0, 1, message));
      std::string code = readString("pc", kPairingCodeBytes, message);
      // readString only caps the length, so "12345" gets this far. The verdict is stored rather
      // than thrown at once, so that the local copy of a wrong code is wiped before the refusal
      // too.
      const bool ok = code.size() == kPairingCodeBytes && isAllDigits(code);
      r.code = SecretBytes(Bytes(code.begin(), code.end()));
      OPENSSL_cleanse(code.data(), code.size());
      if (!ok) throw WireError::invalid("pc");
      r.binding = readKey("sas", message);
      return HelperRequest{std::move(r)};
    }
    case 12:
      return HelperRequest{HelperRequest::pakeFinish{readExact("b", kShareBytes, message)}};
    case 13:
      return HelperRequest{HelperRequest::pakeVerify{readExact("b", kConfirmBytes, message)}};
    default:
      throw WireError::unknownKind(*op);
  }
}

void setData(Value& dict, std::string_view key, const SecretBytes& bytes) {
  dict.set_data(key, bytes.data(), bytes.data() + bytes.size());
}

void setData(Value& dict, std::string_view key, std::span<const uint8_t> bytes) {
  dict.set_data(key, bytes.data(), bytes.data() + bytes.size());
}

// The range is half-open: end points one past the last byte.
void setData(Value& dict, std::string_view key, const uint8_t* start, const uint8_t* end) {
  dict.set_data(key, start, end);
}

}  // namespace WebRTCHelperWire
