// The helper's service inside the test process: uptime and exit under the test's control, a
// service on a socket in a private folder whose connections are admitted as the helper admits
// them, and a bare connection pair whose service end a test can send events on.
#ifndef TKRTC_TESTS_HELPER_IN_PROCESS_H
#define TKRTC_TESTS_HELPER_IN_PROCESS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connection.h"
#include "platform/ipc.h"

namespace helper_in_process {

using namespace std::chrono_literals;
inline constexpr auto kWait = std::chrono::seconds(20);

// Uptime and exit under the test's control; the live count starts at 0.
class FakeProcess {
 public:
  FakeProcess() {
    WebRTCHelper::processHooks().uptime = [this] { return now.load(); };
    WebRTCHelper::processHooks().exitProcess = [this](int status) {
      exits++;
      lastStatus = status;
    };
    std::lock_guard<std::mutex> lock(WebRTCHelper::liveLock);
    WebRTCHelper::liveConnections = 0;
    WebRTCHelper::exitRequested = false;
    WebRTCHelper::launchUptime = 100.0;
  }
  ~FakeProcess() {
    // Nothing may end the process or read the clock through this object once it is gone.
    WebRTCHelper::processHooks().uptime = [] { return 0.0; };
    WebRTCHelper::processHooks().exitProcess = [](int) { std::abort(); };
  }
  void at(double secondsAfterLaunch) { now = 100.0 + secondsAfterLaunch; }
  // As if the process had ended and been started again.
  void restart() {
    std::lock_guard<std::mutex> lock(WebRTCHelper::liveLock);
    WebRTCHelper::exitRequested = false;
  }
  std::atomic<double> now{100.0};
  std::atomic<int> exits{0};
  std::atomic<int> lastStatus{-1};
};

inline int64_t live() {
  std::lock_guard<std::mutex> lock(WebRTCHelper::liveLock);
  return WebRTCHelper::liveConnections;
}

inline void waitLive(int64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (live() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(live(), n);
}

// A service on a socket in a private temporary folder.
class ServiceFixture : public ::testing::Test {
 protected:
  void startWith(tkrtc_platform::Service::ConnectionHandler handler) {
    char tmpl[] = "/tmp/tkrtc-helper-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    tkrtc_platform::ServiceOptions options;
    options.socket_path = dir_ + "/helper.sock";
    std::string error;
    service_ = tkrtc_platform::Service::start(options, std::move(handler), &error);
    ASSERT_TRUE(service_) << error;
  }
  // The helper's admission; without the signature check a connection stands for a peer that
  // passed it.
  void start(bool checkSignature) {
    if (checkSignature) {
      startWith([](std::shared_ptr<tkrtc_platform::Connection> c) { WebRTCHelper::connectionHandler(std::move(c)); });
    } else {
      startWith([](std::shared_ptr<tkrtc_platform::Connection> c) { WebRTCHelper::admitConnection(c); });
    }
  }
  void TearDown() override {
    service_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<tkrtc_platform::Client> connect() {
    std::string error;
    auto c = tkrtc_platform::Client::connect_path(service_->socket_path(), &error);
    EXPECT_TRUE(c) << error;
    return c;
  }

  FakeProcess process_;
  std::string dir_;
  std::unique_ptr<tkrtc_platform::Service> service_;
};

// One connection whose service end the test holds: what the test sends on it arrives at the
// client in order.
class ConnectionPair {
 public:
  ConnectionPair() {
    char tmpl[] = "/tmp/tkrtc-events-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    tkrtc_platform::ServiceOptions options;
    options.socket_path = dir_ + "/events.sock";
    std::string error;
    service_ = tkrtc_platform::Service::start(
        options,
        [this](std::shared_ptr<tkrtc_platform::Connection> c) {
          c->set_event_handler([](const tkrtc_platform::Value&) {});
          c->activate();
          std::lock_guard<std::mutex> lock(mutex_);
          server_ = std::move(c);
          cv_.notify_all();
        },
        &error);
    EXPECT_TRUE(service_) << error;
    client_ = tkrtc_platform::Client::connect_path(service_->socket_path(), &error);
    EXPECT_TRUE(client_) << error;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kWait, [this] { return server_ != nullptr; });
    EXPECT_TRUE(server_);
  }
  ~ConnectionPair() {
    client_.reset();
    server_.reset();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }
  const std::shared_ptr<tkrtc_platform::Connection>& server() const { return server_; }
  tkrtc_platform::Client& client() { return *client_; }

 private:
  std::string dir_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<tkrtc_platform::Connection> server_;
  std::unique_ptr<tkrtc_platform::Service> service_;
  std::unique_ptr<tkrtc_platform::Client> client_;
};

}  // namespace helper_in_process

#endif  // TKRTC_TESTS_HELPER_IN_PROCESS_H
