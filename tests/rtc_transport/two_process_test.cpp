// Two peer connections in two processes: this process offers, a child process
// (peer_main.cpp) answers and echoes every message; signalling goes over pipes.
#include "child_peer.hpp"
#include "harness.hpp"
#include "lineproto.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

using namespace harness;

namespace {

// peer_main.cpp ends on end of input, so closing its stdin is the whole goodbye.
class Child : public ChildPeer {
 public:
  Child() : ChildPeer({TKRTC_PEER_BIN}, {}, Shutdown::CloseInput) {}
};

}  // namespace

TEST(RtcTwoProcesses, ConnectAndEchoMessagesOverLoopback) {
  Peer local;
  // What the child's reader writes is declared before the child, so that it outlives the
  // reader's thread (the child joins it when it goes), whichever way the test ends.
  std::vector<std::string> childStates;
  std::string childLabel;
  Child child;
  ASSERT_GT(child.pid(), 0);
  child.read([&](const lineproto::Line &l) {
    if (l.tag == "D")
      rtcSetRemoteDescription(local.pc, l.text.c_str(), l.field.c_str());
    else if (l.tag == "C")
      rtcAddRemoteCandidate(local.pc, l.text.c_str(), l.field.c_str());
    else if (l.tag == "S" || l.tag == "L") {
      std::lock_guard lock(local.mutex);
      (l.tag == "S" ? childStates.push_back(l.field) : void(childLabel = l.text));
      local.cv.notify_all();
    }
  });
  local.onDescription = [&](const std::string &sdp, const std::string &type) {
    EXPECT_TRUE(child.send("D", type, sdp));
  };
  local.onCandidate = [&](const std::string &c, const std::string &mid) { EXPECT_TRUE(child.send("C", mid, c)); };

  int dc = rtcCreateDataChannel(local.pc, "meta");
  ASSERT_GT(dc, 0);
  local.watch(dc);
  {
    std::lock_guard lock(local.mutex);
    local.localChannels.push_back(dc);
  }
  ASSERT_TRUE(local.waitFor([&] { return !local.opened.empty(); }));
  ASSERT_TRUE(local.waitFor([&] { return childLabel == "meta"; }));

  std::vector<std::pair<std::string, bool>> items = {
      {pattern(1, 7), false}, {pattern(1200, 8), false}, {"text one", true}, {pattern(262144, 9), false}, {"", false},
      {"text two", true}};
  for (const auto &[data, text] : items)
    ASSERT_EQ(text ? rtcSendMessage(dc, data.c_str(), -1) : rtcSendMessage(dc, data.data(), int(data.size())), 0);
  ASSERT_TRUE(local.waitFor([&] { return local.messages.size() >= items.size(); }, 30s));
  {
    std::lock_guard lock(local.mutex);
    ASSERT_EQ(local.messages.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(local.messages[i].text, items[i].second) << i;
      EXPECT_TRUE(local.messages[i].data == items[i].first) << "echo " << i << " differs";
    }
  }

  ASSERT_EQ(rtcClosePeerConnection(local.pc), 0);
  EXPECT_EQ(local.count(RTC_CLOSED), 1);
  EXPECT_EQ(child.wait(20s), 0) << "the child did not see its connection close";
  std::lock_guard lock(local.mutex);
  ASSERT_FALSE(childStates.empty());
  EXPECT_EQ(childStates.back(), "5");
  EXPECT_EQ(std::count(childStates.begin(), childStates.end(), "5"), 1);
}
