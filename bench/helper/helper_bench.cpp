// What the helper adds between the application and the library, measured in one process on
// the real IPC (a Unix socket) with a recording stand-in for the library that only notes when
// each call arrives:
//  - video (op 8): the time from the application's send to the library's send call for 1 KB,
//    20 KB and 100 KB access units, one frame at a time (median, p99), and the frames per
//    second one connection carries when the application sends without waiting;
//  - events: data messages (event 3) per second from the library's callback to the
//    application.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "events.h"
#include "memory_policy.h"
#include "platform/ipc.h"
#include "standin_library.h"

namespace {

using Clock = std::chrono::steady_clock;
using tkrtc_platform::Value;
using namespace std::chrono_literals;

// Arrivals of the library's video calls, and of the messages at the helper's handler, written
// on the helper's connection thread.
std::atomic<uint64_t> g_calls{0};
std::atomic<int64_t> g_lastCallNs{0};
std::atomic<int64_t> g_lastDeliveredNs{0};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Value videoRequest(size_t size, uint64_t pts) {
  Value d = Value::dictionary();
  d.set_int64("op", 8);
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + pts);
  d.set_data("b", std::move(bytes));
  d.set_uint64("pts", pts);
  d.set_bool("kf", pts % 30 == 0);
  return d;
}

// False when the calls stop coming (the connection ended).
bool waitCalls(uint64_t n) {
  const auto deadline = Clock::now() + 10s;
  while (g_calls.load(std::memory_order_acquire) < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void latency(tkrtc_platform::Client& client, size_t size, int samples) {
  std::vector<Value> requests;
  for (int i = 0; i < 16; ++i) requests.push_back(videoRequest(size, static_cast<uint64_t>(i)));
  std::vector<double> ms, helperMs;
  ms.reserve(static_cast<size_t>(samples));
  helperMs.reserve(static_cast<size_t>(samples));
  for (int i = 0; i < samples + 50; ++i) {
    const uint64_t before = g_calls.load();
    const int64_t sent = nowNs();
    client.send(requests[static_cast<size_t>(i) % requests.size()]);
    if (!waitCalls(before + 1)) {
      std::printf("op 8, %6zu bytes: the connection ended\n", size);
      return;
    }
    if (i >= 50) {  // after a warm-up
      ms.push_back(static_cast<double>(g_lastCallNs.load() - sent) / 1e6);
      helperMs.push_back(static_cast<double>(g_lastCallNs.load() - g_lastDeliveredNs.load()) / 1e6);
    }
  }
  std::printf(
      "op 8, %6zu bytes: application send to library call median %.3f ms, p99 %.3f ms; of it in the helper "
      "(message handed over to library call) median %.3f ms, p99 %.3f ms (%d frames)\n",
      size, percentile(ms, 0.5), percentile(ms, 0.99), percentile(helperMs, 0.5), percentile(helperMs, 0.99), samples);
}

// The application sends without waiting for replies, keeping at most `window` frames on their
// way (an application that runs further ahead only fills the connection's bounded buffers,
// and the helper drops a connection whose peer leaves too much unread or unprocessed).
void throughput(tkrtc_platform::Client& client, size_t size, int frames, uint64_t window) {
  std::vector<Value> requests;
  for (int i = 0; i < 16; ++i) requests.push_back(videoRequest(size, static_cast<uint64_t>(i)));
  const uint64_t before = g_calls.load();
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const uint64_t sent = static_cast<uint64_t>(i);
    if (sent >= window && !waitCalls(before + sent - window)) break;
    client.send(requests[static_cast<size_t>(i) % requests.size()]);
  }
  if (!waitCalls(before + static_cast<uint64_t>(frames))) {
    std::printf("op 8, %6zu bytes: the connection ended\n", size);
    return;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("op 8, %6zu bytes: %.0f frames/s through one connection (%.1f MB/s)\n", size, frames / seconds,
              frames * static_cast<double>(size) / seconds / 1e6);
}

// The library's thread keeps at most 2 MiB and 256 events on their way: the service ends a
// connection whose peer leaves more than its bound unread, which a callback burst faster than
// the application reads would reach.
void eventRate(tkrtc_platform::Client& client, size_t size, int events) {
  const standin::Session session = standin::library().sessions().back();
  const tkrtc_callbacks cb = session.callbacks;
  const std::vector<uint8_t> message(size, 0x42);
  const int window = static_cast<int>(std::clamp<size_t>((2u << 20) / size, 1, 256));
  std::atomic<int> received{0};
  // Like the library, no callback runs once the session is destroyed (which happens when the
  // connection ends).
  std::mutex calling;
  bool ended = false;
  standin::library().setHook([&](const std::string& call, tkrtc_session*) {
    if (call != "session_destroy") return;
    std::lock_guard<std::mutex> lock(calling);
    ended = true;
  });
  const auto start = Clock::now();
  std::thread library([&] {
    for (int i = 0; i < events; ++i) {
      while (i - received.load() >= window) {
        std::lock_guard<std::mutex> lock(calling);
        if (ended) return;
        std::this_thread::yield();
      }
      std::lock_guard<std::mutex> lock(calling);
      if (ended) return;
      cb.on_data(nullptr, message.data(), message.size(), cb.user_data);
    }
  });
  while (received < events) {
    std::optional<Value> ev = client.next_event(10s);
    if (!ev || ev->type() != tkrtc_platform::Type::dictionary) break;
    ++received;
  }
  {
    std::lock_guard<std::mutex> lock(calling);
    ended = true;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  library.join();
  standin::library().setHook(nullptr);
  std::printf(
      "event 3, %6zu bytes: %.0f events/s from the library's callback to the application (%.1f MB/s, %d of %d)\n", size,
      received / seconds, received * static_cast<double>(size) / seconds / 1e6, received.load(), events);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The helper program's own allocator policy (its main sets it the same way).
  WebRTCHelper::useHeapForFrameBuffers();
  WebRTCHelper::processHooks().exitProcess = [](int) {};
  standin::library().setMediaObserver([](const char*, size_t) {
    g_lastCallNs.store(nowNs());
    g_calls.fetch_add(1, std::memory_order_release);
  });

  char tmpl[] = "/tmp/tkrtc-helper-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  tkrtc_platform::ServiceOptions options;
  options.socket_path = dir + "/helper.sock";
  std::string error;
  // Admitted as the helper admits a peer that passed the signature check, with the arrival of
  // each message at the helper's handler noted.
  auto service = tkrtc_platform::Service::start(
      options,
      [](std::shared_ptr<tkrtc_platform::Connection> c) {
        auto sink = std::make_shared<WebRTCHelper::HelperConnection::EventSink>(c);
        auto state = std::make_shared<WebRTCHelper::HelperConnection::State>(
            WebRTCHelper::HelperConnection::State{c, sink, nullptr, nullptr});
        c->set_event_handler([state](const Value& event) {
          g_lastDeliveredNs.store(nowNs());
          WebRTCHelper::handleEvent(event, *state);
        });
        c->activate();
      },
      &error);
  if (!service) {
    std::fprintf(stderr, "service: %s\n", error.c_str());
    return 1;
  }
  auto client = tkrtc_platform::Client::connect_path(service->socket_path(), &error);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", error.c_str());
    return 1;
  }
  Value listen = Value::dictionary();
  listen.set_int64("op", 1);
  listen.set_uint64("kbps", 8000);
  listen.set_uint64("fps", 60);
  listen.set_bool("h265", false);
  listen.set_bool("audio", true);
  listen.set_string("bind", "127.0.0.1");
  listen.set_uint64("port", 9000);
  listen.set_data("hkey", std::vector<uint8_t>(32, 1));
  listen.set_data("keys", std::vector<uint8_t>{});
  std::optional<Value> started = client->send_with_reply(listen, 10s);
  if (!started || started->get_int64("r") != 0) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }

  for (size_t size : {size_t{1000}, size_t{20000}, size_t{100000}}) latency(*client, size, 2000);
  for (size_t size : {size_t{1000}, size_t{20000}, size_t{100000}}) throughput(*client, size, 5000, 64);
  for (size_t size : {size_t{100}, size_t{1000}, size_t{65536}}) eventRate(*client, size, 20000);

  client->close();
  service.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
