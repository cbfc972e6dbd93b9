// Interoperability with an independent implementation: aiortc (python3-aiortc from Debian),
// as offerer and as answerer. A data channel "meta" opens on both sides and messages go both
// ways (aiortc echoes what it receives). Runs in a network namespace made by run_in_netns.sh.
#include "rtc.h"

#include "../rtc_transport/child_peer.hpp"
#include "../rtc_transport/harness.hpp"
#include "../rtc_transport/lineproto.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

// The aiortc peer in the given role, run from /usr/bin/python3.
class Python : public ChildPeer {
 public:
  explicit Python(const char *role)
      : ChildPeer({"/usr/bin/python3", TKRTC_AIORTC_PEER, role},
                  // The veth address run_in_netns.sh gives the namespace; our side gathers it too.
                  {{"TKRTC_HOST_ADDRESS", "10.77.0.1"}}) {}
};

std::string toHex(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

struct Session {
  Peer local;
  std::unique_ptr<Python> python;
  std::vector<std::string> labels;                       // channels aiortc saw open
  std::vector<std::pair<bool, std::string>> pyMessages;  // what aiortc received (text?, data)
  DescriptionSenders describers;

  // The threads that use our members stop before the members go. Deleting the connection
  // first means no description callback starts another describer; then the describers (they
  // use `python`), then aiortc's reader (it fills `labels` and `pyMessages`).
  ~Session() {
    if (local.pc > 0) rtcDeletePeerConnection(local.pc);
    describers.join();
    python.reset();
    local.pc = 0;  // deleted above
  }

  void run(const char *role) {
    if (const char *level = getenv("RTC_LOG_LEVEL")) rtcInitLogger(rtcLogLevel(atoi(level)), nullptr);
    // Set before aiortc runs: as offerer it sends its offer at once, and the reader thread's
    // rtcSetRemoteDescription then answers through this.
    local.onDescription = [this](const std::string &, const std::string &type) {
      // Runs on a worker: wait for the candidates there, then send the whole description.
      describers.start([this, type] { python->send("D", type, completeLocalDescription(local.pc)); });
    };
    python = std::make_unique<Python>(role);
    ASSERT_GT(python->pid(), 0);
    python->read([this](const lineproto::Line &l) {
      if (l.tag == "D") {
        EXPECT_EQ(rtcSetRemoteDescription(local.pc, l.text.c_str(), l.field.c_str()), 0) << l.text;
      } else if (l.tag == "L") {
        std::lock_guard lock(local.mutex);
        labels.push_back(l.text);
        local.cv.notify_all();
      } else if (l.tag == "M") {
        std::lock_guard lock(local.mutex);
        pyMessages.emplace_back(l.field == "t", l.text);
        local.cv.notify_all();
      }
    });
  }

  void exchange(int dc) {
    ASSERT_TRUE(local.waitFor([&] { return !labels.empty(); }));
    EXPECT_EQ(labels.front(), "meta");
    ASSERT_TRUE(
        local.waitFor([&] { return std::find(local.opened.begin(), local.opened.end(), dc) != local.opened.end(); }));
    std::vector<std::pair<bool, std::string>> items = {
        {false, pattern(1, 21)}, {false, pattern(1200, 22)}, {true, "hello aiortc"}, {false, pattern(65536, 23)}};
    for (const auto &[text, data] : items)
      ASSERT_EQ(text ? rtcSendMessage(dc, data.c_str(), -1) : rtcSendMessage(dc, data.data(), int(data.size())), 0);
    // aiortc states no max-message-size, so the default of 65536 applies to what we send.
    std::string tooLarge(65537, 'x');
    EXPECT_EQ(rtcSendMessage(dc, tooLarge.data(), int(tooLarge.size())), RTC_ERR_INVALID);

    // Both the echoes and aiortc's own report of what it got (a separate pipe, so either
    // may come first).
    ASSERT_TRUE(
        local.waitFor([&] { return local.messages.size() >= items.size() && pyMessages.size() >= items.size(); }, 30s));
    std::lock_guard lock(local.mutex);
    ASSERT_EQ(pyMessages.size(), items.size());
    ASSERT_EQ(local.messages.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // What aiortc received...
      EXPECT_EQ(pyMessages[i].first, items[i].first) << i;
      EXPECT_EQ(pyMessages[i].second, items[i].first ? items[i].second : toHex(items[i].second)) << i;
      // ...and what came back from it.
      EXPECT_EQ(local.messages[i].text, items[i].first) << i;
      EXPECT_TRUE(local.messages[i].data == items[i].second) << "echo " << i << " differs";
    }
  }
};

}  // namespace

TEST(AiortcInterop, AiortcOffersAndWeAnswer) {
  Session s;
  s.run("offer");
  ASSERT_TRUE(s.local.waitFor([&] { return !s.local.remoteChannels.empty(); }, 30s));
  int dc = s.local.remoteChannels.front();
  EXPECT_EQ(s.local.labels[dc], "meta");
  // aiortc opened it, so it is open on our side as soon as we see it; aiortc reports its own
  // open before the description exchange completes, which is why "L" arrives on its own.
  {
    std::lock_guard lock(s.local.mutex);
    s.labels.push_back("meta");
  }
  s.exchange(dc);
}

TEST(AiortcInterop, WeOfferAndAiortcAnswers) {
  Session s;
  s.run("answer");
  int dc = rtcCreateDataChannel(s.local.pc, "meta");
  ASSERT_GT(dc, 0);
  s.local.watch(dc);
  {
    std::lock_guard lock(s.local.mutex);
    s.local.localChannels.push_back(dc);
  }
  s.exchange(dc);
}
