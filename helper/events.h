// Library callbacks turned into event messages: each call the library makes into a session's
// callback table becomes one "ev" dictionary sent to the application on the connection of the
// session's EventSink, without a reply. Calls with unusable arguments send nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connection.h"
#include "platform/value.h"
#include "tavik_webrtc.h"

namespace WebRTCHelper {

using EventSink = HelperConnection::EventSink;

// The event kinds; alternative n-1 is "ev" n.
struct HelperEvent {
  struct state {
    uint8_t value = 0;  // 0..5
  };
  struct error {
    int32_t code = 0;
    std::string message;
  };
  struct data {
    std::vector<uint8_t> bytes;
  };
  struct keyframeRequest {};
  struct enroll {
    std::vector<uint8_t> peer;
  };
  struct signal {
    std::vector<uint8_t> bytes;
  };
  struct sas {
    std::vector<uint8_t> peer;
    std::vector<uint8_t> sas;
  };
  std::variant<state, error, data, keyframeRequest, enroll, signal, sas> value;
};

// Keys and limits of the event messages.
inline constexpr std::string_view kEventKindKey = "ev";
inline constexpr std::string_view kEventStateKey = "st";
inline constexpr std::string_view kEventCodeKey = "code";
inline constexpr std::string_view kEventMessageKey = "msg";
inline constexpr std::string_view kEventBytesKey = "b";
inline constexpr std::string_view kEventPeerKey = "peer";
inline constexpr std::string_view kEventSasKey = "sas";
inline constexpr uint32_t kMaxEventState = 5;
inline constexpr size_t kMaxEventTextBytes = 1024;
inline constexpr size_t kMaxEventDataBytes = 262144;
// The helper's own bound for relayed datagrams, the same as for op 3.
inline constexpr size_t kMaxEventSignalBytes = 8192;

// A new dictionary holding "ev" and the event's keys.
tkrtc_platform::Value encodeEvent(const HelperEvent& event);
// The longest run of whole leading extended grapheme clusters of text that fits in 1024
// UTF-8 bytes; text that fits is returned unchanged.
std::string clampText(std::string_view text);
// Bytes read as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// The senders: check the drop rule, build the event and send it on the sink's connection.
void sendState(uint32_t state, EventSink* sink);
void sendError(int32_t code, const char* message, EventSink* sink);
void sendDataMessage(const uint8_t* bytes, size_t length, EventSink* sink);
void sendSignalBytes(const uint8_t* bytes, size_t length, EventSink* sink);

// The callbacks put into a session's table; user_data is the connection's EventSink.
void stateCallback(tkrtc_session* session, int state, void* user_data);
void errorCallback(tkrtc_session* session, int code, const char* message, void* user_data);
void dataCallback(tkrtc_session* session, const uint8_t* bytes, size_t length, void* user_data);
void keyframeRequestCallback(tkrtc_session* session, void* user_data);
void micFrameCallback(tkrtc_session* session, const int16_t* samples, int frames, int channels, int sampleRate,
                      uint64_t timestampUs, void* user_data);
void enrollCallback(tkrtc_session* session, const uint8_t key[32], void* user_data);
void signalCallback(tkrtc_session* session, const uint8_t* bytes, size_t length, void* user_data);
void sasCallback(tkrtc_session* session, const uint8_t peerKey[32], const uint8_t sasInput[32], void* user_data);

// The callback table of a session of this connection. A relayed session also gets
// send_signal; the video and audio frame slots stay empty, so the session sends both, and the
// microphone slot is set, so the session receives the microphone stream (and the helper drops it).
tkrtc_callbacks makeCallbacks(EventSink& sink, bool relayed);

}  // namespace WebRTCHelper
