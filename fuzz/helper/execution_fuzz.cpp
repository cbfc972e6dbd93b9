// A hostile but admitted application: arbitrary sequences of request payloads run through the
// helper's event handling and request execution on a recording stand-in for the library,
// whose calls fail as the input chooses and whose callbacks fire with bytes and text taken from
// the input, on a real connection. Whatever the order of the requests:
//  - the connection holds at most one session and one exchange, exactly those the stand-in
//    counts as alive, and an error event releases both;
//  - every event that reaches the application keeps the event protocol's kinds, keys and
//    limits, and every error text is well-formed UTF-8 of at most 1024 bytes;
//  - the text rules hold for the bytes of every payload taken as an error message.
//
// Input: one byte that picks the failing library calls, one byte for the callbacks to fire,
// then payloads, each with a 16-bit big-endian length (the IPC frame payloads of
// platform/frame.h: a kind byte, a serial for requests, one dictionary).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "connection.h"
#include "events.h"
#include "platform/frame.h"
#include "platform/ipc.h"
#include "standin_library.h"
#include "wire.h"

using tkrtc_platform::Type;
using tkrtc_platform::Value;
using namespace std::chrono_literals;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// One connection for the whole run: the helper's end and the application's end.
struct Link {
  std::unique_ptr<tkrtc_platform::Service> service;
  std::unique_ptr<tkrtc_platform::Client> client;
  std::shared_ptr<tkrtc_platform::Connection> server;
  std::shared_ptr<WebRTCHelper::HelperConnection::EventSink> sink;
};

Link& link() {
  static Link* l = [] {
    auto* made = new Link;
    char tmpl[] = "/tmp/tkrtc-fuzz-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    tkrtc_platform::ServiceOptions options;
    options.socket_path = dir + "/helper.sock";
    std::mutex m;
    std::condition_variable cv;
    made->service = tkrtc_platform::Service::start(options, [&](std::shared_ptr<tkrtc_platform::Connection> c) {
      c->set_event_handler([](const Value&) {});
      c->activate();
      std::lock_guard<std::mutex> lock(m);
      made->server = std::move(c);
      cv.notify_all();
    });
    require(made->service != nullptr);
    made->client = tkrtc_platform::Client::connect_path(made->service->socket_path());
    require(made->client != nullptr);
    std::unique_lock<std::mutex> lock(m);
    require(cv.wait_for(lock, 10s, [&] { return made->server != nullptr; }));
    made->sink = std::make_shared<WebRTCHelper::HelperConnection::EventSink>(made->server);
    std::filesystem::remove_all(dir);  // the connection lives on; the path is no longer needed
    return made;
  }();
  return *l;
}

bool isWellFormed(const std::string& text) { return WebRTCHelperWire::isWellFormedUtf8(text); }

size_t dataSize(const Value& v, std::string_view key) {
  const std::vector<uint8_t>* b = v.get_data(key);
  require(b != nullptr);
  return b->size();
}

// An event message as the application receives it keeps the protocol.
void checkEvent(const std::optional<Value>& got) {
  {
    require(got->type() == Type::dictionary);
    const std::optional<int64_t> ev = got->get_int64("ev");
    require(ev.has_value());
    switch (*ev) {
      case 1: {
        const std::optional<int64_t> st = got->get_int64("st");
        require(st && *st >= 0 && *st <= 5 && got->count() == 2);
        break;
      }
      case 2: {
        const std::string* msg = got->get_string("msg");
        require(got->get_int64("code").has_value() && msg != nullptr && got->count() == 3);
        require(msg->size() <= 1024 && isWellFormed(*msg));
        break;
      }
      case 3:
        require(dataSize(*got, "b") >= 1 && dataSize(*got, "b") <= 262144 && got->count() == 2);
        break;
      case 4:
        require(got->count() == 1);
        break;
      case 5:
        require(dataSize(*got, "peer") == 32 && got->count() == 2);
        break;
      case 6:
        require(dataSize(*got, "b") >= 1 && dataSize(*got, "b") <= 8192 && got->count() == 2);
        break;
      case 7:
        require(dataSize(*got, "peer") == 32 && dataSize(*got, "sas") == 32 && got->count() == 3);
        break;
      default:
        require(false);
    }
  }
}

void drainAndCheck() {
  while (std::optional<Value> got = link().client->next_event(0ms)) checkEvent(got);
}

// The library's callbacks, fired by the stand-in as the input chooses, with input bytes.
struct Firing {
  uint8_t mask = 0;
  std::string text;  // error message bytes (made NUL-terminated here)
  std::vector<uint8_t> bytes;
};

Firing& firing() {
  static Firing* f = new Firing;
  return *f;
}

void fire(const std::string& call, tkrtc_session* session) {
  const Firing& f = firing();
  const tkrtc_callbacks cb = standin::callbacksOf(session);
  const uint8_t* bytes = f.bytes.empty() ? nullptr : f.bytes.data();
  const uint8_t* key = f.bytes.size() >= 32 ? f.bytes.data() : nullptr;
  const uint8_t* second = f.bytes.size() >= 64 ? f.bytes.data() + 32 : nullptr;
  if (call == "session_create_sized" || call == "start") {
    if (f.mask & 0x01) cb.on_state(session, static_cast<int>(f.bytes.empty() ? 0 : f.bytes[0]) - 2, cb.user_data);
    if (f.mask & 0x02) cb.on_error(session, -4, (f.mask & 0x04) ? nullptr : f.text.c_str(), cb.user_data);
    if (f.mask & 0x08) cb.on_enroll(session, key, cb.user_data);
    if (f.mask & 0x10) cb.on_sas(session, key, second, cb.user_data);
  }
  if (call == "feed_signal" || call == "start") {
    if (f.mask & 0x20) cb.on_data(session, bytes, f.bytes.size(), cb.user_data);
    if ((f.mask & 0x40) && cb.send_signal != nullptr) cb.send_signal(session, bytes, f.bytes.size(), cb.user_data);
    if (f.mask & 0x80) cb.on_keyframe_request(session, cb.user_data);
    const int16_t pcm[4] = {1, 2, 3, 4};
    cb.on_mic_frame(session, pcm, 2, 2, 48000, 0, cb.user_data);
  }
}

// The error text rules on any bytes: replacement keeps well-formed text as it is and makes
// everything else well-formed; the cut keeps a prefix of whole clusters within 1024 bytes.
void checkTextRules(const std::string& bytes) {
  const std::string lossy = WebRTCHelper::decodeUtf8Lossy(bytes);
  require(isWellFormed(lossy));
  if (isWellFormed(bytes)) require(lossy == bytes);
  const std::string clamped = WebRTCHelper::clampText(lossy);
  require(clamped.size() <= 1024 && lossy.compare(0, clamped.size(), clamped) == 0);
  if (lossy.size() <= 1024) require(clamped == lossy);
  require(WebRTCHelperWire::wholeClusterPrefix(lossy, clamped.size()) == clamped.size());
  require(isWellFormed(clamped));
}

void checkState(const WebRTCHelper::HelperConnection::State& state) {
  require(standin::library().liveSessions() == (state.session != nullptr ? 1u : 0u));
  require(standin::library().livePakes() == (state.pake != nullptr ? 1u : 0u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Link& l = link();
  standin::Library& library = standin::library();
  library.reset();
  const uint8_t failures = data[0];
  firing().mask = data[1];
  standin::Results results;
  results.create = (failures & 0x01) ? -3 : 0;
  results.hostIdentity = (failures & 0x02) ? -1 : 0;
  results.enrolled = (failures & 0x04) ? -1 : 0;
  results.endpoint = (failures & 0x08) ? -1 : 0;
  results.start = (failures & 0x10) ? -5 : 0;
  results.pakeStartFails = (failures & 0x20) != 0;
  results.pakeFinish = (failures & 0x40) ? -1 : 0;
  results.pakeVerify = (failures & 0x80) ? -9 : 0;
  results.video = results.audio = results.data = (failures & 0x80) ? -6 : 0;
  library.setResults(results);
  library.setHook(fire);

  WebRTCHelper::HelperConnection::State state{l.server, l.sink, nullptr, nullptr};
  size_t at = 2;
  while (at + 2 <= size) {
    const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) break;
    const uint8_t* payload = data + at;
    at += length;
    // The callbacks' bytes and text come from the payload too.
    firing().bytes.assign(payload, payload + length);
    firing().text.assign(reinterpret_cast<const char*>(payload), length);
    // Up to the first NUL, as the library hands a message over.
    if (const size_t nul = firing().text.find('\0'); nul != std::string::npos) firing().text.resize(nul);
    checkTextRules(firing().text);

    std::optional<tkrtc_platform::Frame> frame = tkrtc_platform::decode_payload(payload, length);
    if (!frame || frame->kind == tkrtc_platform::FrameKind::reply) continue;
    require(!WebRTCHelper::handleEvent(frame->body, state));
    checkState(state);
    drainAndCheck();
  }
  // The application goes away: the session and the exchange go with it.
  require(WebRTCHelper::handleEvent(Value::error(tkrtc_platform::ConnectionError::interrupted), state));
  require(state.session == nullptr && state.pake == nullptr);
  checkState(state);
  library.setHook(nullptr);
  // Wait for the replies and events of this input so that none is left for the next one.
  Value marker = Value::dictionary();
  marker.set_int64("marker", 1);
  l.server->send_message(marker);
  for (;;) {
    std::optional<Value> got = l.client->next_event(10s);
    require(got.has_value() && got->type() == Type::dictionary);
    if (got->get_int64("marker") == 1) break;
    checkEvent(got);
  }
  return 0;
}
