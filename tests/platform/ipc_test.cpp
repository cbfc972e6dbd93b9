// The IPC layer with real sockets: replies matched to requests, per-connection serial delivery
// under many concurrent connections, exactly one error event and then the handler's release,
// cancel and activate, and peers that misbehave on the socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/ipc.h"

namespace {

using namespace tkrtc_platform;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // generous: only a hang ever reaches it

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tkrtc-ipc-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What one service-side connection saw.
struct Record {
  std::mutex mu;
  std::vector<Value> messages;
  std::vector<ConnectionError> errors;
  std::atomic<int> in_handler{0};
  std::atomic<bool> overlapped{false};
};

// Counts the records whose handler has been released.
struct Token {
  explicit Token(std::atomic<int>& released) : released_(released) {}
  ~Token() { released_++; }
  std::atomic<int>& released_;
};

class IpcTest : public ::testing::Test {
 protected:
  void start(std::function<void(std::shared_ptr<Connection>, std::shared_ptr<Record>)> on_new,
             ServiceOptions options = {}) {
    options.socket_path = dir_.path() + "/svc.sock";
    std::string error;
    service_ = Service::start(
        options,
        [this, on_new](std::shared_ptr<Connection> c) {
          auto record = std::make_shared<Record>();
          {
            std::lock_guard<std::mutex> lock(mu_);
            records_.push_back(record);
          }
          on_new(std::move(c), record);
        },
        &error);
    ASSERT_TRUE(service_) << error;
  }

  // A service whose every connection is admitted with the usual handler.
  void start_recording(ServiceOptions options = {}) {
    start(
        [this](std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
          c->set_event_handler(recording(c, r));
          c->activate();
        },
        options);
  }

  // The usual handler: records, answers requests with their "v" and "echo", and releases a
  // token when it goes.
  Connection::EventHandler recording(std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
    auto token = std::make_shared<Token>(released_);
    std::weak_ptr<Connection> weak = c;
    return [weak, r, token](const Value& event) {
      if (r->in_handler.fetch_add(1) != 0) r->overlapped = true;
      if (event.type() == Type::error) {
        std::lock_guard<std::mutex> lock(r->mu);
        r->errors.push_back(event.error_kind());
      } else {
        {
          std::lock_guard<std::mutex> lock(r->mu);
          r->messages.push_back(event);
        }
        if (std::optional<Value> reply = create_reply(event)) {
          if (const Value* v = event.get("v")) reply->set("echo", *v);
          if (auto c = weak.lock()) c->send_message(*reply);
        }
      }
      r->in_handler.fetch_sub(1);
    };
  }

  std::unique_ptr<Client> connect() {
    std::string error;
    auto client = Client::connect_path(service_->socket_path(), &error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  int raw_connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", service_->socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }

  // Waits until the service side has seen n connections end.
  void wait_errors(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t seen = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& r : records_) {
          std::lock_guard<std::mutex> rl(r->mu);
          seen += r->errors.size();
        }
      }
      if (seen >= n) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "connections did not end";
  }

  void wait_released(int n) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (released_ < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(released_.load(), n);
  }

  static Value message(int64_t v) {
    Value d = Value::dictionary();
    d.set_int64("v", v);
    return d;
  }

  TempDir dir_;
  std::unique_ptr<Service> service_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Record>> records_;
  std::atomic<int> released_{0};
};

TEST_F(IpcTest, RepliesAreMatchedToTheirRequestsAndEventsFlowBack) {
  start([this](std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
    auto inner = recording(c, r);
    std::weak_ptr<Connection> weak = c;
    c->set_event_handler([inner, weak](const Value& e) {
      if (e.type() == Type::dictionary && e.get_bool("ping")) {
        Value ev = Value::dictionary();
        ev.set_int64("ev", 4);
        if (auto c = weak.lock()) c->send_message(ev);
      }
      inner(e);
    });
    c->activate();
  });
  auto client = connect();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const int64_t v = t * 1000 + i;
        std::optional<Value> reply = client->send_with_reply(message(v), kWait);
        if (!reply || reply->type() != Type::dictionary || reply->get_int64("echo") != v) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  Value ping = Value::dictionary();
  ping.set_bool("ping", true);
  ASSERT_TRUE(client->send(ping));
  std::optional<Value> ev = client->next_event(kWait);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->get_int64("ev"), 4);

  client->close();
  wait_errors(1);
  wait_released(1);
  std::lock_guard<std::mutex> lock(records_[0]->mu);
  EXPECT_EQ(records_[0]->errors, std::vector<ConnectionError>{ConnectionError::interrupted});
  EXPECT_EQ(records_[0]->messages.size(), 401u);
}

// A sender with nothing queued writes on its own thread; what the socket cannot take at once
// waits for the writer thread, ahead of anything queued meanwhile. Frames many times larger than
// the socket's buffer, written while other threads send small ones, must each arrive whole,
// unmixed, and every thread's frames in its order.
TEST_F(IpcTest, FramesFromManyThreadsArriveWholeAndInOrderAcrossPartialWrites) {
  start_recording();
  auto client = connect();
  constexpr int kSmallThreads = 4;
  constexpr int kLarge = 12;
  auto payload = [](int64_t v) {
    // Thread 0 sends the large ones: 2 MiB, far beyond the socket buffer.
    std::vector<uint8_t> b(v < 1000 ? 2 * 1024 * 1024 + size_t(v % 7) : 64 + size_t(v % 5));
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(v * 31 + int64_t(i));
    return b;
  };
  std::atomic<int> wrong{0};
  std::atomic<bool> large_done{false};
  std::atomic<int> small_sent{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kLarge; ++i) {
      Value m = message(i);
      m.set_data("b", payload(i));
      // Waiting for each reply lets the queue run empty, so the next one is written at once.
      std::optional<Value> reply = client->send_with_reply(m, kWait);
      if (!reply || reply->get_int64("echo") != i) wrong++;
    }
    large_done = true;
  });
  // The small ones keep coming for as long as large ones are on their way (at most 999 each).
  for (int t = 1; t <= kSmallThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 999 && !large_done; ++i) {
        Value m = message(t * 1000 + i);
        m.set_data("b", payload(t * 1000 + i));
        if (!client->send(m)) wrong++;
        small_sent++;
        std::this_thread::sleep_for(200us);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  client->close();
  wait_errors(1);
  wait_released(1);
  std::lock_guard<std::mutex> lock(records_[0]->mu);
  EXPECT_EQ(records_[0]->errors, std::vector<ConnectionError>{ConnectionError::interrupted});
  ASSERT_EQ(records_[0]->messages.size(), size_t(kLarge + small_sent.load()));
  std::map<int64_t, int64_t> next;  // by thread: the next message expected
  for (const Value& m : records_[0]->messages) {
    const int64_t v = m.get_int64("v").value_or(-1);
    const std::vector<uint8_t>* b = m.get_data("b");
    ASSERT_TRUE(b != nullptr);
    EXPECT_TRUE(*b == payload(v)) << "message " << v << " arrived damaged";
    EXPECT_EQ(v % 1000, next[v / 1000]++) << "thread " << v / 1000 << " out of order";
  }
}

TEST_F(IpcTest, ManyConnectionsEachDeliverInOrderOneAtATime) {
  start_recording();
  constexpr int kClients = 32;
  constexpr int kMessages = 200;
  std::vector<std::thread> threads;
  std::atomic<int> bad_replies{0};
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&] {
      auto client = connect();
      for (int i = 0; i < kMessages; ++i) client->send(message(i));
      std::optional<Value> reply = client->send_with_reply(message(kMessages), kWait);
      if (!reply || reply->get_int64("echo") != kMessages) bad_replies++;
      client->close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_replies.load(), 0);
  wait_errors(kClients);
  wait_released(kClients);
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(records_.size(), static_cast<size_t>(kClients));
  for (auto& r : records_) {
    std::lock_guard<std::mutex> rl(r->mu);
    EXPECT_FALSE(r->overlapped.load());
    ASSERT_EQ(r->messages.size(), static_cast<size_t>(kMessages + 1));
    for (int i = 0; i <= kMessages; ++i) EXPECT_EQ(r->messages[i].get_int64("v"), i);
    EXPECT_EQ(r->errors.size(), 1u);
  }
}

TEST_F(IpcTest, ConnectionCancelledBeforeActivationHearsNothing) {
  start([this](std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
    c->set_event_handler(recording(c, r));
    c->cancel();
  });
  auto client = connect();
  std::optional<Value> reply = client->send_with_reply(message(1), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type(), Type::error);
  wait_released(1);
  std::lock_guard<std::mutex> lock(records_[0]->mu);
  EXPECT_TRUE(records_[0]->messages.empty());
  EXPECT_TRUE(records_[0]->errors.empty());
}

TEST_F(IpcTest, ActivationAfterACancelStillEndsWithOneErrorEvent) {
  // As when the service stops while a connection is being admitted: whoever counted the
  // connection must hear of its end.
  start([this](std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
    c->cancel();
    c->set_event_handler(recording(c, r));
    c->activate();
  });
  auto client = connect();
  EXPECT_EQ(client->send_with_reply(message(1), kWait)->type(), Type::error);
  wait_errors(1);
  wait_released(1);
  std::lock_guard<std::mutex> lock(records_[0]->mu);
  EXPECT_TRUE(records_[0]->messages.empty());
  EXPECT_EQ(records_[0]->errors, std::vector<ConnectionError>{ConnectionError::invalid});
}

TEST_F(IpcTest, CancelAfterActivationDeliversOneInvalidError) {
  start([this](std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
    auto inner = recording(c, r);
    std::weak_ptr<Connection> weak = c;
    c->set_event_handler([inner, weak](const Value& e) {
      inner(e);
      if (e.type() == Type::dictionary && e.get_bool("bye")) {
        if (auto c = weak.lock()) {
          c->cancel();
          c->cancel();
        }
      }
    });
    c->activate();
    c->activate();
  });
  auto client = connect();
  Value bye = Value::dictionary();
  bye.set_bool("bye", true);
  client->send(bye);
  std::optional<Value> end = client->next_event(kWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type(), Type::error);
  wait_errors(1);
  wait_released(1);
  std::lock_guard<std::mutex> lock(records_[0]->mu);
  EXPECT_EQ(records_[0]->errors, std::vector<ConnectionError>{ConnectionError::invalid});
}

TEST_F(IpcTest, MisbehavingPeersCostOnlyTheirOwnConnection) {
  ServiceOptions options;
  options.max_payload = 4096;
  start_recording(options);
  auto bystander = connect();
  ASSERT_EQ(bystander->send_with_reply(message(1), kWait)->get_int64("echo"), 1);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool hang_up;  // the peer closes; otherwise the service must close on it
  };
  const std::vector<Case> cases = {
      {"length beyond the limit", {0, 0, 0x10, 0x01}, false},
      {"length of four gigabytes", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, false},
      {"length zero", {0, 0, 0, 0}, false},
      {"payload that does not parse", {0, 0, 0, 3, 0, 9, 9}, false},
      {"gone in the middle of a frame", {0, 0, 0, 100, 0, 1, 0, 0}, true},
      {"gone in the middle of a length", {0, 0}, true},
  };
  size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = raw_connect();
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    if (c.hang_up) {
      ::close(fd);
    } else {
      // The service hung up: an orderly end, or a reset when it left our bytes unread.
      char buf[16];
      const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
      EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got;
      ::close(fd);
    }
    wait_errors(++ended);
  }
  // A frame that promises more than it sends keeps only its own connection waiting.
  int stalled = raw_connect();
  const uint8_t promise[] = {0, 0, 0x0F, 0xFF, 0, 1};
  ASSERT_EQ(::send(stalled, promise, sizeof(promise), MSG_NOSIGNAL), 6);
  EXPECT_EQ(bystander->send_with_reply(message(2), kWait)->get_int64("echo"), 2);
  ::close(stalled);
  wait_errors(++ended);

  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 1; i < records_.size(); ++i) {
    std::lock_guard<std::mutex> rl(records_[i]->mu);
    EXPECT_TRUE(records_[i]->messages.empty());
    EXPECT_EQ(records_[i]->errors, std::vector<ConnectionError>{ConnectionError::interrupted});
  }
}

TEST_F(IpcTest, APeerThatStopsReadingNeverBlocksTheSender) {
  ServiceOptions options;
  options.max_queued = 256 * 1024;
  std::atomic<bool> flooded{false};
  start(
      [this, &flooded](std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
        auto inner = recording(c, r);
        std::weak_ptr<Connection> weak = c;
        c->set_event_handler([inner, weak, &flooded](const Value& e) {
          if (e.type() == Type::dictionary) {
            Value big = Value::dictionary();
            big.set_data("b", std::vector<uint8_t>(16 * 1024, 7));
            // Far more than the socket and the queue hold together; none of it may block.
            if (auto c = weak.lock()) {
              for (int i = 0; i < 2000; ++i) c->send_message(big);
            }
            flooded = true;
          }
          inner(e);
        });
        c->activate();
      },
      options);
  int fd = raw_connect();
  Frame f;
  f.body = message(1);
  std::vector<uint8_t> bytes = encode_frame(f);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  wait_errors(1);  // the connection is given up once the queue limit is passed
  EXPECT_TRUE(flooded.load());
  ::close(fd);
  wait_released(1);
}

TEST_F(IpcTest, QueuedMessagesCountWhatTheyReallyHold) {
  // Two thousand tiny messages: 24 bytes each on the wire, several times that in the queue.
  ServiceOptions options;
  options.max_queued = 64 * 1024;
  start(
      [this](std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
        auto inner = recording(c, r);
        std::weak_ptr<Connection> weak = c;
        c->set_event_handler([inner, weak](const Value& e) {
          if (e.type() == Type::dictionary) {
            if (auto c = weak.lock()) {
              for (int64_t i = 0; i < 2000; ++i) c->send_message(message(i));
            }
          }
          inner(e);
        });
        c->activate();
      },
      options);
  int fd = raw_connect();  // never reads
  const std::vector<uint8_t> bytes = encode_frame(FrameKind::message, 0, message(1));
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  wait_errors(1);
  ::close(fd);
  wait_released(1);
}

TEST_F(IpcTest, OnlyTheProcessThatConnectedMaySpeakOnTheConnection) {
  start_recording();
  int fd = raw_connect();
  const std::vector<uint8_t> first = encode_frame(FrameKind::message, 0, message(1));
  const std::vector<uint8_t> second = encode_frame(FrameKind::message, 0, message(2));
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!records_.empty()) {
        std::lock_guard<std::mutex> rl(records_[0]->mu);
        if (!records_[0]->messages.empty()) break;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  // A child inherits the socket and writes on it: the connection ends, and nothing the child
  // wrote is delivered.
  const pid_t child = ::fork();
  if (child == 0) {
    [[maybe_unused]] ssize_t n = ::send(fd, second.data(), second.size(), MSG_NOSIGNAL);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  wait_errors(1);
  ::close(fd);
  std::lock_guard<std::mutex> lock(records_[0]->mu);
  ASSERT_EQ(records_[0]->messages.size(), 1u);
  EXPECT_EQ(records_[0]->messages[0].get_int64("v"), 1);
  EXPECT_EQ(records_[0]->errors, std::vector<ConnectionError>{ConnectionError::interrupted});
}

TEST_F(IpcTest, AHandlerThatRunsOutOfMemoryCostsOnlyItsConnection) {
  start([this](std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
    auto inner = recording(c, r);
    c->set_event_handler([inner](const Value& e) {
      inner(e);
      if (e.type() == Type::dictionary && e.get_bool("boom")) throw std::bad_alloc();
    });
    c->activate();
  });
  auto bystander = connect();
  auto victim = connect();
  ASSERT_EQ(bystander->send_with_reply(message(1), kWait)->get_int64("echo"), 1);
  Value boom = message(2);
  boom.set_bool("boom", true);
  // The handler answered before it threw; the connection then ends.
  ASSERT_EQ(victim->send_with_reply(boom, kWait)->get_int64("echo"), 2);
  std::optional<Value> end = victim->next_event(kWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type(), Type::error);
  wait_errors(1);
  EXPECT_EQ(bystander->send_with_reply(message(3), kWait)->get_int64("echo"), 3);
}

TEST_F(IpcTest, LargeFramesShareAPoolAndOnlyTheOneThatFindsItEmptyLosesItsConnection) {
  // 200 KB frames need the pool: while read and decoded each costs about 400 KB, of which
  // 64 KiB is the connection's own. One held frame leaves too little for a second.
  ServiceOptions options;
  options.frame_allowance = 64 * 1024;
  options.frame_pool = 384 * 1024;
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool holding = false, release = false;
  start(
      [&, this](std::shared_ptr<Connection> c, std::shared_ptr<Record> r) {
        auto inner = recording(c, r);
        c->set_event_handler([&, inner](const Value& e) {
          if (e.type() == Type::dictionary && e.get_bool("hold")) {
            std::unique_lock<std::mutex> lock(hold_mu);
            holding = true;
            hold_cv.notify_all();
            hold_cv.wait(lock, [&] { return release; });
          }
          inner(e);
        });
        c->activate();
      },
      options);
  auto big = [](int64_t v, bool hold) {
    Value m = message(v);
    m.set_data("d", std::vector<uint8_t>(200000, 7));
    if (hold) m.set_bool("hold", true);
    return m;
  };
  auto bystander = connect();
  auto holder = connect();
  auto unlucky = connect();
  auto later = connect();
  ASSERT_EQ(bystander->send_with_reply(message(1), kWait)->get_int64("echo"), 1);

  std::thread held([&] { EXPECT_EQ(holder->send_with_reply(big(2, true), kWait)->get_int64("echo"), 2); });
  {
    std::unique_lock<std::mutex> lock(hold_mu);
    ASSERT_TRUE(hold_cv.wait_for(lock, kWait, [&] { return holding; }));
  }
  EXPECT_EQ(unlucky->send_with_reply(big(3, false), kWait)->type(), Type::error);
  // Small frames never need the pool.
  EXPECT_EQ(bystander->send_with_reply(message(4), kWait)->get_int64("echo"), 4);
  {
    std::lock_guard<std::mutex> lock(hold_mu);
    release = true;
    hold_cv.notify_all();
  }
  held.join();
  // What the held frame took goes back to the pool once its handler is done, which may be a
  // moment after the holder has its reply.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (service_->frame_pool_in_use() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(service_->frame_pool_in_use(), 0u) << "the held frame never gave its memory back";
  EXPECT_EQ(later->send_with_reply(big(5, false), kWait)->get_int64("echo"), 5);
}

TEST_F(IpcTest, AtTheConnectionLimitNewPeersWaitTheirTurn) {
  ServiceOptions options;
  options.max_connections = 2;
  start_recording(options);
  auto first = connect();
  auto second = connect();
  ASSERT_EQ(first->send_with_reply(message(1), kWait)->get_int64("echo"), 1);
  ASSERT_EQ(second->send_with_reply(message(2), kWait)->get_int64("echo"), 2);
  auto third = connect();  // the kernel completes the connect; the service does not take it yet
  EXPECT_FALSE(third->send_with_reply(message(3), 300ms));
  first->close();
  EXPECT_EQ(third->send_with_reply(message(4), kWait)->get_int64("echo"), 4);
}

TEST_F(IpcTest, StopCancelsLiveConnectionsAndReleasesEveryHandler) {
  start_recording();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(connect());
    ASSERT_EQ(clients.back()->send_with_reply(message(i), kWait)->get_int64("echo"), i);
  }
  service_->stop();
  EXPECT_EQ(released_.load(), 5);
  for (auto& c : clients) {
    std::optional<Value> end = c->next_event(kWait);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type(), Type::error);
    EXPECT_EQ(c->send_with_reply(message(9), kWait)->type(), Type::error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/svc.sock"));
}

TEST_F(IpcTest, ALiveSocketIsNotTakenOverButAStaleOneIs) {
  start([](std::shared_ptr<Connection> c, std::shared_ptr<Record>) { c->cancel(); });
  ServiceOptions again;
  again.socket_path = service_->socket_path();
  std::string error;
  EXPECT_FALSE(Service::start(
      again, [](std::shared_ptr<Connection>) {}, &error));
  service_.reset();

  // A socket file left behind by a service that died.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", again.socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto revived = Service::start(
      again, [](std::shared_ptr<Connection> c) { c->cancel(); }, &error);
  EXPECT_TRUE(revived) << error;
  struct stat st {};
  ASSERT_EQ(::stat(again.socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What an application may count on when the service is slow: its client holds unsent messages
// up to its documented limit, and gives the connection up at the first message beyond it, so
// that a service that stopped reading cannot make the application hold ever more. A queued frame
// is counted by what it holds, which must be no more than its own bytes: the limit then takes
// seven of the largest video requests (8 MiB access units), not three. The service here accepts and never reads, so
// nothing leaves the queue and the count does not depend on how fast anything runs.
TEST(ClientQueue, HoldsUpToItsLimitForAServiceThatDoesNotReadThenGivesUp) {
  TempDir dir;
  const std::string path = dir.path() + "/silent.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string error;
  std::unique_ptr<Client> client = Client::connect_path(path, &error);
  ASSERT_TRUE(client) << error;
  const int silent = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(silent, 0);

  // The largest video request an application sends: an 8 MiB access unit and its keys.
  Value video = Value::dictionary();
  video.set_int64("op", 8);
  video.set_data("b", std::vector<uint8_t>(8u * 1024u * 1024u, 0x5A));
  video.set_uint64("pts", 1);
  video.set_bool("kf", true);
  const size_t frame_size = encode_frame(FrameKind::message, 0, video).size();
  const size_t held = kDefaultMaxQueued / frame_size;
  ASSERT_EQ(held, 7u) << "frames of " << frame_size << " bytes";
  for (size_t i = 0; i < held; ++i) EXPECT_TRUE(client->send(video)) << "frame " << i << " was refused";
  EXPECT_FALSE(client->send(video)) << "a frame past the limit was queued";

  // The connection is given up for good: its end is reported once, and nothing more is sent.
  std::optional<Value> end = client->next_event(kWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type(), Type::error);
  EXPECT_EQ(end->error_kind(), ConnectionError::interrupted);
  Value small = Value::dictionary();
  small.set_int64("v", 1);
  EXPECT_FALSE(client->send(small));
  std::optional<Value> reply = client->send_with_reply(small, kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type(), Type::error);
  // The service sees the end of the stream after the part of the first frame the socket took.
  std::vector<uint8_t> sink(1 << 16);
  ssize_t got = 0;
  while ((got = ::read(silent, sink.data(), sink.size())) > 0) {}
  EXPECT_EQ(got, 0);
  client.reset();
  ::close(silent);
  ::close(listener);
}

TEST(ServiceDirectory, LivesInAPrivateFolderOfTheRuntimeDirectory) {
  TempDir runtime;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_value = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

  std::string error;
  EXPECT_FALSE(service_socket_path("com.example.svc", false, &error));  // not made without create
  std::optional<std::string> path = service_socket_path("com.example.svc", true, &error);
  ASSERT_TRUE(path) << error;
  EXPECT_EQ(*path, runtime.path() + "/tkrtc/com.example.svc.sock");
  struct stat st {};
  ASSERT_EQ(::stat((runtime.path() + "/tkrtc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(service_socket_path("com.example.svc", false, &error));

  for (const char* bad : {"", ".hidden", "a/b", "../x", "sp ace"}) {
    EXPECT_FALSE(service_socket_path(bad, true, &error)) << bad;
  }
  // A folder others may enter, or a link in its place, is refused rather than used.
  ::chmod((runtime.path() + "/tkrtc").c_str(), 0755);
  EXPECT_FALSE(service_socket_path("com.example.svc", true, &error));
  std::filesystem::remove_all(runtime.path() + "/tkrtc");
  TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0700);
  std::filesystem::create_directory_symlink(elsewhere.path(), runtime.path() + "/tkrtc");
  EXPECT_FALSE(service_socket_path("com.example.svc", true, &error));
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_FALSE(service_socket_path("com.example.svc", true, &error));

  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
