// Arbitrary IPC payloads into the helper's request decoder: whatever typed dictionary the
// frame decoder makes of the bytes reaches decodeRequest. It must either refuse with a
// WireError or give a request whose fields keep the protocol's limits and hold the values
// sent. Two more properties are checked on each outcome by rebuilding the dictionary:
//  - a refusal names the first failing key of its op, so dropping every key checked after
//    it changes nothing, and dropping the key itself still fails under that key;
//  - an accepted request ignores keys its op does not read, and dropping any key it reads
//    fails under exactly that key.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/frame.h"
#include "platform/value.h"
#include "wire.h"

using tkrtc_platform::Type;
using tkrtc_platform::Value;
using namespace WebRTCHelperWire;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The keys each op reads, in the order they are checked (index = op - 1).
const std::vector<std::vector<std::string_view>>& keysOfOps() {
  static const std::vector<std::vector<std::string_view>> keys = {
      {"kbps", "fps", "h265", "audio", "bind", "port", "hkey", "keys"},
      {"kbps", "fps", "h265", "audio", "ice", "hkey", "peer"},
      {"b"},
      {"code", "exp"},
      {},
      {"keys"},
      {"allow"},
      {"b", "pts", "kf"},
      {"n", "rate", "b", "pts"},
      {"b"},
      {},
      {"role", "pc", "sas"},
      {"b"},
      {"b"},
  };
  return keys;
}

// The outcome of one decode: the request, or the refusal.
struct Outcome {
  std::optional<HelperRequest> request;
  std::optional<WireError> error;
};

Outcome decode(const Value& message) {
  Outcome out;
  try {
    out.request = decodeRequest(message);
  } catch (const WireError& e) {
    out.error = e;
  }
  return out;
}

// A copy of the dictionary with only the entries that keep() accepts.
template <typename Keep>
Value filtered(const Value& message, Keep keep) {
  Value out = Value::dictionary();
  for (const std::string& key : message.keys()) {
    if (keep(std::string_view(key))) out.append_entry(key, *message.get(key));
  }
  return out;
}

bool isInvalid(const Outcome& o, std::string_view key) {
  return o.error && o.error->kind() == WireError::Case::invalid && o.error->key() == key;
}

const std::vector<uint8_t>& dataOf(const Value& message, std::string_view key) {
  const std::vector<uint8_t>* bytes = message.get_data(key);
  require(bytes != nullptr);
  return *bytes;
}

bool isKey(const Bytes& b) { return b.size() == kKeyBytes; }

bool isKeyList(const std::vector<Bytes>& keys, const Value& message, std::string_view key) {
  if (keys.size() > kMaxKeys || !std::all_of(keys.begin(), keys.end(), isKey)) return false;
  Bytes joined;
  for (const Bytes& k : keys) joined.insert(joined.end(), k.begin(), k.end());
  return joined == dataOf(message, key);
}

bool isText(const std::string& text, size_t maximum) {
  return text.size() <= maximum && text.find('\0') == std::string::npos && isWellFormedUtf8(text);
}

void checkConfig(const HelperSessionConfig& c, const Value& m) {
  require(c.bitrateKbps >= 1 && c.bitrateKbps <= 200000 && m.get_uint64("kbps") == c.bitrateKbps);
  require(c.fps >= 1 && c.fps <= 240 && m.get_uint64("fps") == c.fps);
  require(m.get_bool("h265") == c.h265 && m.get_bool("audio") == c.includeAudio);
}

// Every field keeps its limit and holds exactly what the message carried.
void checkRequest(const HelperRequest& request, const Value& m, int64_t op) {
  require(request.value.index() == static_cast<size_t>(op - 1));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, HelperRequest::listen>) {
          checkConfig(r.config, m);
          require(isText(r.bindAddress, kMaxBindBytes) && m.get_string("bind") != nullptr &&
                  *m.get_string("bind") == r.bindAddress);
          in_addr addr{};
          require(::inet_pton(AF_INET, r.bindAddress.c_str(), &addr) == 1);
          require(r.port >= 1 && m.get_uint64("port") == r.port);
          require(r.hostKey.bytes() == dataOf(m, "hkey") && isKey(r.hostKey.bytes()));
          require(isKeyList(r.enrolled, m, "keys"));
        } else if constexpr (std::is_same_v<T, HelperRequest::connectExternal>) {
          checkConfig(r.config, m);
          require(r.iceServers.size() <= kMaxIceServers);
          const Value* ice = m.get_array("ice");
          require(ice != nullptr && ice->items().size() == r.iceServers.size());
          for (size_t i = 0; i < r.iceServers.size(); ++i) {
            const std::string& s = r.iceServers[i];
            require(isText(s, kMaxIceServerBytes) && isValidIceServer(s));
            require(ice->items()[i].type() == Type::string && ice->items()[i].string_value() == s);
            require(s.starts_with("stun:") || s.starts_with("turn:") || s.starts_with("turns:"));
            require(s.size() > (s.starts_with("turns:") ? 6u : 5u));
          }
          require(r.hostKey.bytes() == dataOf(m, "hkey") && isKey(r.hostKey.bytes()));
          require(r.peerKey == dataOf(m, "peer") && isKey(r.peerKey));
        } else if constexpr (std::is_same_v<T, HelperRequest::feedSignal>) {
          require(r.bytes.size() <= kMaxSignalBytes && r.bytes == dataOf(m, "b"));
        } else if constexpr (std::is_same_v<T, HelperRequest::setEnrollment>) {
          require(r.code.bytes() == dataOf(m, "code") && isKey(r.code.bytes()));
          require(m.get_int64("exp") == r.expiresUnix);
        } else if constexpr (std::is_same_v<T, HelperRequest::setEnrolled>) {
          require(isKeyList(r.keys, m, "keys"));
        } else if constexpr (std::is_same_v<T, HelperRequest::resolveEnrollment>) {
          require(m.get_bool("allow") == r.allow);
        } else if constexpr (std::is_same_v<T, HelperRequest::video>) {
          require(r.bytes.size() <= kMaxVideoBytes && r.bytes == dataOf(m, "b"));
          require(m.get_uint64("pts") == r.ptsUs && m.get_bool("kf") == r.isKeyframe);
        } else if constexpr (std::is_same_v<T, HelperRequest::audio>) {
          require(r.frames >= 1 && r.frames <= 48000 && m.get_int64("n") == r.frames);
          require(r.sampleRate >= 8000 && r.sampleRate <= 192000 && m.get_uint64("rate") == r.sampleRate);
          require(r.samples.size() == 2 * static_cast<size_t>(r.frames));
          const std::vector<uint8_t>& b = dataOf(m, "b");
          require(b.size() == 4 * static_cast<size_t>(r.frames));
          for (size_t i = 0; i < r.samples.size(); ++i) {
            const auto le = static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
            require(static_cast<uint16_t>(r.samples[i]) == le);
          }
          require(m.get_uint64("pts") == r.ptsUs);
        } else if constexpr (std::is_same_v<T, HelperRequest::data>) {
          require(r.bytes.size() <= kMaxDataBytes && r.bytes == dataOf(m, "b"));
        } else if constexpr (std::is_same_v<T, HelperRequest::pakeStart>) {
          const std::optional<int64_t> role = m.get_int64("role");
          require(role && (*role == 0 || *role == 1) && static_cast<int64_t>(r.role) == *role);
          require(r.code.size() == kPairingCodeBytes);
          const std::string code(r.code.bytes().begin(), r.code.bytes().end());
          require(isAllDigits(code) && m.get_string("pc") != nullptr && *m.get_string("pc") == code);
          require(r.binding == dataOf(m, "sas") && isKey(r.binding));
        } else if constexpr (std::is_same_v<T, HelperRequest::pakeFinish>) {
          require(r.peerShare.size() == kShareBytes && r.peerShare == dataOf(m, "b"));
        } else if constexpr (std::is_same_v<T, HelperRequest::pakeVerify>) {
          require(r.peerConfirm.size() == kConfirmBytes && r.peerConfirm == dataOf(m, "b"));
        }
        // clearEnrollment and shutdown carry nothing.
      },
      request.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<tkrtc_platform::Frame> frame = tkrtc_platform::decode_payload(data, size);
  if (!frame) return 0;
  const Value& message = frame->body;

  const Outcome first = decode(message);
  require(first.request.has_value() != first.error.has_value());

  // The decoder is a pure function of the message.
  const Outcome second = decode(message);
  require(second.request == first.request && second.error == first.error);

  const std::optional<int64_t> op = message.get_int64("op");
  if (!op) {
    require(isInvalid(first, "op"));
    return 0;
  }
  if (*op < 1 || *op > 14) {
    require(first.error && first.error->kind() == WireError::Case::unknownKind && first.error->op() == *op);
    require(first.error->text() == "unknownKind(" + std::to_string(*op) + ")");
    return 0;
  }
  require(requestIndex(*op) == static_cast<size_t>(*op - 1));
  const std::vector<std::string_view>& order = keysOfOps()[static_cast<size_t>(*op - 1)];
  auto position = [&](std::string_view key) {
    return static_cast<size_t>(std::find(order.begin(), order.end(), key) - order.begin());
  };

  if (first.error) {
    // Refusals of a known op name one of its own keys.
    require(first.error->kind() == WireError::Case::invalid);
    const size_t failed = position(first.error->key());
    require(failed < order.size());
    require(first.error->text() == "invalid(\"" + first.error->key() + "\")");
    // Keys checked after the failing one are never looked at.
    const Value upToFailed = filtered(message, [&](std::string_view k) { return k == "op" || position(k) <= failed; });
    require(isInvalid(decode(upToFailed), first.error->key()));
    // An absent key fails like a bad one.
    const Value withoutFailed = filtered(message, [&](std::string_view k) { return k != first.error->key(); });
    require(isInvalid(decode(withoutFailed), first.error->key()));
    return 0;
  }

  checkRequest(*first.request, message, *op);
  // Keys the op does not read change nothing.
  const Value onlyRead = filtered(message, [&](std::string_view k) { return k == "op" || position(k) < order.size(); });
  const Outcome trimmed = decode(onlyRead);
  require(trimmed.request == first.request);
  // Each key the op reads is needed, and its absence is reported under its own name.
  for (std::string_view key : order) {
    const Value without = filtered(message, [&](std::string_view k) { return k != key; });
    require(isInvalid(decode(without), key));
  }
  return 0;
}
