// The callbacks of a data channel and of a track, driven through the stack's own objects with
// no connection behind them: a callback may wait for another thread that uses the same channel,
// and events that come while another thread runs the callbacks follow in order.
#include "impl/datachannel.hpp"
#include "impl/track.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtc::binary;
using rtc::message_variant;
using rtc::impl::Channel;
using rtc::impl::DataChannel;
using rtc::impl::SctpTransport;

// How long a callback waits for the other thread; that thread needs microseconds unless it
// is stuck behind a lock the callback's caller holds.
constexpr auto kDeadline = 5s;

binary payload(int i) {
  const std::string text = std::to_string(i);
  binary out;
  for (char c : text) out.push_back(std::byte(c));
  return out;
}

int number(const message_variant &message) {
  const auto &bytes = std::get<binary>(message);
  std::string text;
  for (auto b : bytes) text.push_back(char(b));
  return std::stoi(text);
}

// A channel with the means to raise its events the way the connection does: a data channel's
// on its connection's serial queue, a track's on the calling thread (the connection's queue
// and media worker in real use).
struct Subject {
  std::shared_ptr<Channel> channel;
  std::function<void()> open;
  std::function<void(int)> message;
  std::function<void()> closed;
  // Returns once the events raised so far reached the channel; false past the deadline.
  std::function<bool()> settle = [] { return true; };
};

Subject dataChannel() {
  auto queue = std::make_shared<rtc::impl::SerialQueue>();
  auto dc = std::make_shared<DataChannel>(queue, "label", "", rtc::Reliability{});
  return {dc, [dc] { dc->queueOpen(); },
          // Any message from the peer also opens the channel.
          [dc](int i) { dc->incoming(SctpTransport::PpidBinary, payload(i)); }, [dc] { dc->remoteClosed(); },
          [queue] {
            auto passed = std::make_shared<std::promise<void>>();
            auto future = passed->get_future();
            queue->post([passed] { passed->set_value(); });
            return future.wait_for(kDeadline) == std::future_status::ready;
          }};
}

Subject track() {
  auto track =
      std::make_shared<rtc::impl::Track>(std::weak_ptr<rtc::impl::PeerConnection>(),
                                         rtc::Description::Video("video", rtc::Description::Direction::RecvOnly));
  return {track, [track] { track->open(); },
          [track](int i) {
            track->open();
            rtc::message_vector batch{rtc::make_message(payload(i))};
            track->receive(batch);
          },
          [track] { track->close(); }};
}

struct Kind {
  const char *name;
  Subject (*make)();
  // The peer's close comes in order after its messages (a data channel's stream reset); a
  // track is closed by the application or its connection, at any moment.
  bool closeFollowsMessages;
};
const Kind kKinds[] = {{"data channel", dataChannel, true}, {"track", track, false}};

// One callback waiting on another thread: the callback lets the other thread go and waits
// (with a deadline) for it to finish using the channel.
class Rendezvous {
 public:
  // Runs on the callback's thread.
  void inCallback() {
    std::unique_lock lock(mMutex);
    mGo = true;
    mCv.notify_all();
    mOtherFinished = mCv.wait_for(lock, kDeadline, [this] { return mUsed; });
    mCallbackDone = true;
    mCv.notify_all();
  }
  // Runs on the other thread.
  void other(const std::function<void()> &use) {
    {
      std::unique_lock lock(mMutex);
      if (!mCv.wait_for(lock, 2 * kDeadline, [this] { return mGo; })) return;
    }
    use();
    std::lock_guard lock(mMutex);
    mUsed = true;
    mCv.notify_all();
  }
  // The callback ran and returned; false if it never ran within the deadline.
  bool waitCallbackDone() {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, 2 * kDeadline, [this] { return mCallbackDone; });
  }
  bool otherFinished() {
    std::lock_guard lock(mMutex);
    return mOtherFinished;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mGo = false, mUsed = false, mCallbackDone = false, mOtherFinished = false;
};

// An open, message or closed callback that waits for another thread using the same channel
// (sending, setting callbacks, asking whether it is open, closing it) must see that thread
// finish: no lock of the channel may be held while the application's code runs.
TEST(ChannelCallbacks, ACallbackMayWaitForAnotherThreadUsingTheChannel) {
  struct Event {
    const char *name;
    void (*setCallback)(Channel &, std::function<void()>);
    void (*raise)(Subject &);
  };
  const Event events[] = {
      {"open", [](Channel &c, std::function<void()> cb) { c.onOpen(std::move(cb)); }, [](Subject &s) { s.open(); }},
      {"message", [](Channel &c, std::function<void()> cb) { c.onMessage([cb](message_variant) { cb(); }); },
       [](Subject &s) { s.message(1); }},
      {"closed", [](Channel &c, std::function<void()> cb) { c.onClosed(std::move(cb)); },
       [](Subject &s) { s.closed(); }},
  };
  struct Use {
    const char *name;
    void (*use)(Channel &);
  };
  const Use uses[] = {
      {"send",
       [](Channel &c) {
         try {
           c.send(std::string("x"));
         } catch (const std::exception &) {
           // Nothing to send on here; what matters is that the call returns.
         }
       }},
      {"isOpen", [](Channel &c) { (void)c.isOpen(); }},
      {"onMessage", [](Channel &c) { c.onMessage([](message_variant) {}); }},
      {"onOpen", [](Channel &c) { c.onOpen([] {}); }},
      {"onClosed", [](Channel &c) { c.onClosed([] {}); }},
      {"close", [](Channel &c) { c.close(); }},
  };
  for (const auto &kind : kKinds)
    for (const auto &event : events)
      for (const auto &use : uses) {
        SCOPED_TRACE(std::string(kind.name) + ", " + event.name + " callback, other thread calls " + use.name);
        Subject subject = kind.make();
        Rendezvous meet;
        event.setCallback(*subject.channel, [&] { meet.inCallback(); });
        std::thread other([&] { meet.other([&] { use.use(*subject.channel); }); });
        event.raise(subject);
        EXPECT_TRUE(meet.waitCallbackDone());
        other.join();
        EXPECT_TRUE(meet.otherFinished()) << "the other thread was still blocked when the callback gave up";
        subject.channel->close();
        subject.channel->waitCallbacks();
        subject.channel->resetCallbacks();  // they point at this iteration's locals
      }
}

// A thread setting the message callback delivers what waited for one, on its own thread; the
// first of those messages' callback waits while more messages and (for a data channel) the
// peer's close arrive on other threads. Those threads must leave their part to the one
// delivering rather than deliver past it or wait for it: the application sees open, every
// message once and in order, a callback that replaced itself getting the next message, then
// closed; and a thread waiting for the channel's callbacks returns only after all of them.
TEST(ChannelCallbacks, EventsThatComeWhileAnotherThreadDeliversFollowInOrder) {
  for (const auto &kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Subject subject = kind.make();
    Channel &channel = *subject.channel;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;
    bool firstRunning = false, released = false;
    auto record = [&](std::string what) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(what));
      cv.notify_all();
    };
    std::function<void(message_variant)> second = [&](message_variant m) { record("b" + std::to_string(number(m))); };
    std::function<void(message_variant)> first = [&](message_variant m) {
      const int i = number(m);
      if (i == 0) {
        std::unique_lock lock(mutex);
        firstRunning = true;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(lock, kDeadline, [&] { return released; }))
            << "the other threads did not get through while a callback ran";
      }
      record("a" + std::to_string(i));
      if (i == 2) channel.onMessage(second);
    };
    channel.onOpen([&] { record("open"); });
    channel.onClosed([&] { record("closed"); });
    subject.open();
    for (int i = 0; i < 5; ++i) subject.message(i);  // wait for a message callback
    ASSERT_TRUE(subject.settle());

    std::thread setter([&] { channel.onMessage(first); });
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(cv.wait_for(lock, kDeadline, [&] { return firstRunning; }));
    }
    for (int i = 5; i < 10; ++i) subject.message(i);
    if (kind.closeFollowsMessages) subject.closed();
    EXPECT_TRUE(subject.settle());
    // Waiting for the channel's callbacks (what draining a connection does) covers the ones
    // the setter's thread still has to run.
    bool waiting = false;
    std::thread waiter([&] {
      {
        std::lock_guard lock(mutex);
        waiting = true;
        cv.notify_all();
      }
      channel.waitCallbacks();
      record("idle");
    });
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(cv.wait_for(lock, kDeadline, [&] { return waiting; }));
      released = true;
      cv.notify_all();
    }
    setter.join();
    waiter.join();
    std::vector<std::string> expected{"open", "a0", "a1", "a2", "b3", "b4", "b5", "b6", "b7", "b8", "b9"};
    if (kind.closeFollowsMessages) {
      expected.insert(expected.end(), {"closed", "idle"});
    } else {
      subject.closed();
      expected.insert(expected.end(), {"idle", "closed"});
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(seen, expected);
    }
    channel.resetCallbacks();
  }
}

}  // namespace
