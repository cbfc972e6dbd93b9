// Two peer connections in two processes: this process offers, a child process
// (peer_main.cpp) answers and echoes every message; signalling goes over pipes.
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

class Child {
public:
  Child() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      return;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(TKRTC_PEER_BIN, TKRTC_PEER_BIN, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = fdopen(out[0], "r");
  }
  ~Child() {
    if (toChild >= 0)
      close(toChild);
    if (reader.joinable())
      reader.join();
    if (fromChild)
      fclose(fromChild);
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  void send(const std::string &tag, const std::string &field, const std::string &text) {
    std::lock_guard lock(writeMutex);
    std::string line = lineproto::format(tag, field, text);
    ASSERT_EQ(write(toChild, line.data(), line.size()), ssize_t(line.size()));
  }

  // Reads the child's lines on a thread and hands them to `fn`.
  void read(std::function<void(const lineproto::Line &)> fn) {
    reader = std::thread([this, fn] {
      char *buf = nullptr;
      size_t cap = 0;
      ssize_t n;
      while ((n = getline(&buf, &cap, fromChild)) > 0) {
        std::string line(buf, size_t(n));
        if (!line.empty() && line.back() == '\n')
          line.pop_back();
        lineproto::Line l;
        if (lineproto::parse(line, l))
          fn(l);
      }
      free(buf);
    });
  }

  // Exit status, or -1 when it did not end within the timeout.
  int wait(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  pid_t pid = -1;
  bool reaped = false;
  int toChild = -1;
  FILE *fromChild = nullptr;
  std::mutex writeMutex;
  std::thread reader;
};

} // namespace

TEST(RtcTwoProcesses, ConnectAndEchoMessagesOverLoopback) {
  Peer local;
  Child child;
  ASSERT_GT(child.pid, 0);
  std::mutex m;
  std::vector<std::string> childStates;
  std::string childLabel;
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
  local.onDescription = [&](const std::string &sdp, const std::string &type) { child.send("D", type, sdp); };
  local.onCandidate = [&](const std::string &c, const std::string &mid) { child.send("C", mid, c); };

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
      {pattern(1, 7), false}, {pattern(1200, 8), false}, {"text one", true}, {pattern(262144, 9), false},
      {"", false},            {"text two", true}};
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
