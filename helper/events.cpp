#include "events.h"

#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "wire.h"

namespace WebRTCHelper {

using tkrtc_platform::Value;

namespace {

EventSink* sinkOf(void* user_data) { return static_cast<EventSink*>(user_data); }

Value eventOfKind(int64_t kind) {
  Value message = Value::dictionary();
  message.set_int64(kEventKindKey, kind);
  return message;
}

// Builds one event and sends it on the sink's connection, holding a reference to the sink
// meanwhile. The callbacks run on the library's threads, so nothing may throw back into it:
// an event that cannot be built (no memory) is lost like a send that never arrives.
template <typename Build>
void deliver(EventSink* sink, Build build) noexcept {
  try {
    const std::shared_ptr<EventSink> hold = sink->shared_from_this();
    const Value message = build();
    hold->peer->send_message(message);
  } catch (...) {}
}

// A well-formed sequence by its lead byte: its length and the range its second byte must lie
// in (later continuation bytes are always 80..BF). The narrowed ranges rule out overlong
// forms, surrogates and code points past U+10FFFF.
struct LeadRule {
  size_t length;     // bytes in the whole sequence; 0 for a byte that starts none
  uint8_t firstLow;  // allowed range of the second byte
  uint8_t firstHigh;
};

LeadRule ruleOf(uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t pos = 0;
  while (pos < n) {
    const LeadRule rule = ruleOf(p[pos]);
    if (rule.length == 0) {
      out += kReplacementCharacter;
      ++pos;
      continue;
    }
    // Take continuation bytes while they fit the sequence; the first one that does not ends
    // the maximal subpart, which becomes one replacement, and is itself looked at again.
    size_t taken = 1;
    while (taken < rule.length && pos + taken < n) {
      const uint8_t b = p[pos + taken];
      const uint8_t low = taken == 1 ? rule.firstLow : 0x80;
      const uint8_t high = taken == 1 ? rule.firstHigh : 0xBF;
      if (b < low || b > high) break;
      ++taken;
    }
    if (taken == rule.length) {
      out.append(bytes.substr(pos, taken));
    } else {
      out += kReplacementCharacter;
    }
    pos += taken;
  }
  return out;
}

std::string clampText(std::string_view text) {
  return std::string(text.substr(0, WebRTCHelperWire::wholeClusterPrefix(text, kMaxEventTextBytes)));
}

Value encodeEvent(const HelperEvent& event) {
  Value message = eventOfKind(static_cast<int64_t>(event.value.index()) + 1);
  std::visit(
      [&message](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, HelperEvent::state>) {
          message.set_int64(kEventStateKey, e.value);
        } else if constexpr (std::is_same_v<E, HelperEvent::error>) {
          message.set_int64(kEventCodeKey, static_cast<int64_t>(e.code));
          message.set_string(kEventMessageKey, clampText(e.message));
        } else if constexpr (std::is_same_v<E, HelperEvent::data> || std::is_same_v<E, HelperEvent::signal>) {
          WebRTCHelperWire::setData(message, kEventBytesKey, std::span<const uint8_t>(e.bytes));
        } else if constexpr (std::is_same_v<E, HelperEvent::enroll>) {
          WebRTCHelperWire::setData(message, kEventPeerKey, std::span<const uint8_t>(e.peer));
        } else if constexpr (std::is_same_v<E, HelperEvent::sas>) {
          WebRTCHelperWire::setData(message, kEventPeerKey, std::span<const uint8_t>(e.peer));
          WebRTCHelperWire::setData(message, kEventSasKey, std::span<const uint8_t>(e.sas));
        }
      },
      event.value);
  return message;
}

void sendState(uint32_t state, EventSink* sink) {
  if (sink == nullptr || state > kMaxEventState) return;
  deliver(sink, [state] {
    Value message = eventOfKind(1);
    message.set_int64(kEventStateKey, static_cast<int64_t>(state));
    return message;
  });
}

void sendError(int32_t code, const char* message, EventSink* sink) {
  if (sink == nullptr) return;
  deliver(sink, [code, message] {
    const std::string text = message == nullptr ? std::string() : clampText(decodeUtf8Lossy(message));
    return encodeEvent(HelperEvent{HelperEvent::error{code, text}});
  });
}

namespace {

// Events 3 and 6: the bytes are copied straight into the message, once.
void sendBytes(int64_t kind, size_t maximum, const uint8_t* bytes, size_t length, EventSink* sink) {
  if (sink == nullptr || bytes == nullptr || length < 1 || length > maximum) return;
  deliver(sink, [kind, bytes, length] {
    Value message = eventOfKind(kind);
    WebRTCHelperWire::setData(message, kEventBytesKey, bytes, bytes + length);
    return message;
  });
}

std::vector<uint8_t> keyBytes(const uint8_t key[32]) { return std::vector<uint8_t>(key, key + 32); }

}  // namespace

void sendDataMessage(const uint8_t* bytes, size_t length, EventSink* sink) {
  sendBytes(3, kMaxEventDataBytes, bytes, length, sink);
}

void sendSignalBytes(const uint8_t* bytes, size_t length, EventSink* sink) {
  sendBytes(6, kMaxEventSignalBytes, bytes, length, sink);
}

void stateCallback(tkrtc_session*, int state, void* user_data) {
  // A negative state reads as a large unsigned number and is dropped with the other
  // unknown states.
  sendState(static_cast<uint32_t>(state), sinkOf(user_data));
}

void errorCallback(tkrtc_session*, int code, const char* message, void* user_data) {
  sendError(static_cast<int32_t>(code), message, sinkOf(user_data));
}

void dataCallback(tkrtc_session*, const uint8_t* bytes, size_t length, void* user_data) {
  sendDataMessage(bytes, length, sinkOf(user_data));
}

void keyframeRequestCallback(tkrtc_session*, void* user_data) {
  // Runs under the library's live-session lock: it only sends, and calls nothing in the
  // library.
  EventSink* sink = sinkOf(user_data);
  if (sink == nullptr) return;
  deliver(sink, [] { return eventOfKind(4); });
}

void micFrameCallback(tkrtc_session*, const int16_t*, int, int, int, uint64_t, void*) {
  // The helper has no use for the glasses' microphone; the slot is filled only so that the
  // session receives that stream rather than sending one of its own.
}

void enrollCallback(tkrtc_session*, const uint8_t key[32], void* user_data) {
  EventSink* sink = sinkOf(user_data);
  if (sink == nullptr || key == nullptr) return;
  deliver(sink, [key] { return encodeEvent(HelperEvent{HelperEvent::enroll{keyBytes(key)}}); });
}

void signalCallback(tkrtc_session*, const uint8_t* bytes, size_t length, void* user_data) {
  sendSignalBytes(bytes, length, sinkOf(user_data));
}

void sasCallback(tkrtc_session*, const uint8_t peerKey[32], const uint8_t sasInput[32], void* user_data) {
  EventSink* sink = sinkOf(user_data);
  if (sink == nullptr || peerKey == nullptr || sasInput == nullptr) return;
  deliver(sink, [peerKey, sasInput] {
    return encodeEvent(HelperEvent{HelperEvent::sas{keyBytes(peerKey), keyBytes(sasInput)}});
  });
}

tkrtc_callbacks makeCallbacks(EventSink& sink, bool relayed) {
  tkrtc_callbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.user_data = &sink;
  callbacks.on_state = stateCallback;
  callbacks.on_error = errorCallback;
  callbacks.on_keyframe_request = keyframeRequestCallback;
  callbacks.on_mic_frame = micFrameCallback;
  callbacks.on_data = dataCallback;
  callbacks.on_enroll = enrollCallback;
  callbacks.send_signal = relayed ? signalCallback : nullptr;
  callbacks.on_sas = sasCallback;
  return callbacks;
}

}  // namespace WebRTCHelper
