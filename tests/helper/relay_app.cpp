// A stand-in for the desktop application that relays: frames (platform/frame.h) read from
// standard input are sent to the helper, requests waiting for their reply; replies and events
// from the helper are written to standard output as frames, replies as reply frames in the
// order of the requests. A message holding "app" is a command for the application itself:
//   {"app": "quit"}                                  end the connection and exit
//   {"app": "viewer", "key": viewer private key, "host": host public key}
//       run a viewer session in this process whose relayed signaling goes through the helper:
//       events 6 are fed to it, and its datagrams go to the helper as op 3. Its state changes,
//       short-authentication input, data messages, video frames and decoded audio come back
//       as {"app": "viewer-state", "st"}, {"app": "viewer-sas", "peer", "sas"},
//       {"app": "viewer-data", "b"}, {"app": "viewer-video", "b", "pts", "kf"} and
//       {"app": "viewer-audio", "n", "channels", "rate"}.
//   {"app": "viewer-data", "b": bytes}               the viewer sends a data message
//   {"app": "viewer-stop"}                           the viewer session is destroyed
// A message the client would not take (its connection had ended, or its queue for the helper
// passed the client's limit) is reported as {"app": "send-failed", "op"}; a request whose reply
// never came is answered with {"app": "no-reply", "why": "ended" or "timeout"}.
// The library is linked in statically: the helper admits a peer only when all of its code is
// its own signed executable or a system library.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/frame.h"
#include "platform/ipc.h"
#include "requests.h"
#include "tavik_webrtc.h"

namespace {

using tkrtc_platform::Client;
using tkrtc_platform::FrameKind;
using tkrtc_platform::Type;
using tkrtc_platform::Value;
using namespace std::chrono_literals;

constexpr std::string_view kService = "com.tavik.TavikWebRTCHelper";

using helper_requests::op;

std::mutex outMutex;

void writeFrame(FrameKind kind, const Value& body) {
  const std::vector<uint8_t> frame = tkrtc_platform::encode_frame(kind, kind == FrameKind::message ? 0 : 1, body);
  std::lock_guard<std::mutex> lock(outMutex);
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(1, frame.data() + done, frame.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

Value report(const char* what) {
  Value d = Value::dictionary();
  d.set_string("app", what);
  return d;
}

bool readAll(uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(0, p + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::optional<tkrtc_platform::Frame> readFrame() {
  uint8_t prefix[4];
  if (!readAll(prefix, 4)) return std::nullopt;
  const size_t length = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
  std::vector<uint8_t> payload(length);
  if (!readAll(payload.data(), length)) return std::nullopt;
  return tkrtc_platform::decode_payload(payload.data(), payload.size());
}

// The viewer that relayed signaling connects: one per application, driven from here.
struct RelayedViewer {
  Client* client = nullptr;
  std::mutex mutex;  // guards session against the event reader feeding it
  tkrtc_session* session = nullptr;
};
RelayedViewer viewer;

void viewerState(tkrtc_session*, int state, void*) {
  Value r = report("viewer-state");
  r.set_int64("st", state);
  writeFrame(FrameKind::message, r);
}

void viewerSas(tkrtc_session*, const uint8_t peer[32], const uint8_t sas[32], void*) {
  Value r = report("viewer-sas");
  r.set_data("peer", peer, peer + 32);
  r.set_data("sas", sas, sas + 32);
  writeFrame(FrameKind::message, r);
}

void viewerVideo(tkrtc_session*, const uint8_t* data, size_t size, uint64_t timestampUs, bool keyframe, void*) {
  Value r = report("viewer-video");
  r.set_data("b", data, data + size);
  r.set_uint64("pts", timestampUs);
  r.set_bool("kf", keyframe);
  writeFrame(FrameKind::message, r);
}

void viewerAudio(tkrtc_session*, const int16_t*, int frames, int channels, int sampleRate, uint64_t, void*) {
  Value r = report("viewer-audio");
  r.set_int64("n", frames);
  r.set_int64("channels", channels);
  r.set_int64("rate", sampleRate);
  writeFrame(FrameKind::message, r);
}

void viewerData(tkrtc_session*, const uint8_t* data, size_t size, void*) {
  Value r = report("viewer-data");
  r.set_data("b", data, data + size);
  writeFrame(FrameKind::message, r);
}

// Sends a message that expects no reply; one the client refuses is reported, so that a test
// never mistakes a message lost here for one the helper ignored.
void sendOrReport(Client& client, const Value& message) {
  if (client.send(message)) return;
  Value r = report("send-failed");
  if (const std::optional<int64_t> n = message.get_int64("op")) r.set_int64("op", *n);
  writeFrame(FrameKind::message, r);
}

// The viewer's outgoing datagrams are carried to the helper as op 3.
void viewerSignal(tkrtc_session*, const uint8_t* datagram, size_t length, void*) {
  Value d = op(3);
  d.set_data("b", datagram, datagram + length);
  sendOrReport(*viewer.client, d);
}

void startViewer(const Value& command) {
  const std::vector<uint8_t>* key = command.get_data("key");
  const std::vector<uint8_t>* host = command.get_data("host");
  Value result = report("viewer-started");
  int status = -1;
  if (key != nullptr && host != nullptr && key->size() == 32 && host->size() == 32) {
    tkrtc_config config{};
    tkrtc_config_default_sized(&config, sizeof config);
    config.role = TKRTC_ROLE_VIEWER;
    config.signaling = TKRTC_SIGNALING_RELAY;
    config.video_codec = TKRTC_CODEC_H264;
    config.audio_enabled = 1;
    config.mic_enabled = 1;
    config.data_channel = 1;
    tkrtc_callbacks callbacks{};
    callbacks.on_state = viewerState;
    callbacks.on_sas = viewerSas;
    callbacks.on_data = viewerData;
    // Receiving video and host audio; without a microphone callback it sends the microphone.
    callbacks.on_video_frame = viewerVideo;
    callbacks.on_audio_frame = viewerAudio;
    callbacks.send_signal = viewerSignal;
    tkrtc_session* s = nullptr;
    status = tkrtc_session_create_sized(&config, sizeof config, &callbacks, sizeof callbacks, &s);
    if (status == 0) status = tkrtc_set_viewer_identity(s, key->data(), host->data());
    if (status == 0) {
      std::lock_guard<std::mutex> lock(viewer.mutex);
      viewer.session = s;
    }
    if (status == 0) status = tkrtc_start(s);
    if (status != 0 && s != nullptr) {
      {
        std::lock_guard<std::mutex> lock(viewer.mutex);
        viewer.session = nullptr;
      }
      tkrtc_session_destroy(s);
    }
  }
  result.set_int64("r", status);
  writeFrame(FrameKind::message, result);
}

void stopViewer() {
  tkrtc_session* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(viewer.mutex);
    s = viewer.session;
    viewer.session = nullptr;
  }
  if (s != nullptr) tkrtc_session_destroy(s);
}

void feedViewer(const Value& event) {
  const std::vector<uint8_t>* b = event.get_data("b");
  if (b == nullptr) return;
  std::lock_guard<std::mutex> lock(viewer.mutex);
  if (viewer.session != nullptr) tkrtc_feed_signal(viewer.session, b->data(), b->size());
}

int relay(Client& client) {
  viewer.client = &client;
  std::thread events([&client] {
    for (;;) {
      std::optional<Value> ev = client.next_event(1h);
      if (!ev) continue;
      if (ev->type() != Type::dictionary) {
        writeFrame(FrameKind::message, report("ended"));
        return;
      }
      if (ev->get_int64("ev") == 6) feedViewer(*ev);
      writeFrame(FrameKind::message, *ev);
    }
  });
  while (std::optional<tkrtc_platform::Frame> frame = readFrame()) {
    const std::string* command = frame->body.get_string("app");
    if (command != nullptr) {
      if (*command == "quit") break;
      if (*command == "viewer") startViewer(frame->body);
      if (*command == "viewer-stop") stopViewer();
      if (*command == "viewer-data") {
        const std::vector<uint8_t>* b = frame->body.get_data("b");
        std::lock_guard<std::mutex> lock(viewer.mutex);
        if (b != nullptr && viewer.session != nullptr) tkrtc_send_data(viewer.session, b->data(), b->size());
      }
      continue;
    }
    if (frame->kind == FrameKind::request) {
      std::optional<Value> reply = client.send_with_reply(frame->body, 60s);
      if (reply && reply->type() == Type::dictionary) {
        writeFrame(FrameKind::reply, *reply);
      } else {
        Value missing = report("no-reply");
        missing.set_string("why", reply ? "ended" : "timeout");
        writeFrame(FrameKind::reply, missing);
      }
    } else {
      sendOrReport(client, frame->body);
    }
  }
  stopViewer();
  client.close();
  events.join();
  return 0;
}

}  // namespace

int main() {
  std::string error;
  std::unique_ptr<Client> client = Client::connect(kService, &error);
  if (!client) {
    std::fprintf(stderr, "connect error %s\n", error.c_str());
    return 1;
  }
  return relay(*client);
}
