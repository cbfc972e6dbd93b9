// Test harness for the flat peer-connection API: a Peer records every callback it gets
// (states, channels, messages) and lets a test wait for conditions with generous timeouts.
#pragma once

#include "rtc.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

struct Received {
  int dc;
  std::string data;
  bool text;
};

class Peer {
 public:
  explicit Peer(rtcConfiguration config = {}) {
    pc = rtcCreatePeerConnection(&config);
    rtcSetUserPointer(pc, this);
    rtcSetStateChangeCallback(pc, [](int, rtcState s, void *p) { static_cast<Peer *>(p)->onState(s); });
    rtcSetDataChannelCallback(pc, [](int, int dc, void *p) { static_cast<Peer *>(p)->onChannel(dc); });
    rtcSetLocalDescriptionCallback(pc, [](int, const char *sdp, const char *type, void *p) {
      auto *self = static_cast<Peer *>(p);
      self->signal(sdp, type);
    });
    rtcSetLocalCandidateCallback(pc, [](int, const char *cand, const char *mid, void *p) {
      auto *self = static_cast<Peer *>(p);
      self->candidate(cand, mid);
    });
  }
  ~Peer() {
    if (pc > 0) rtcDeletePeerConnection(pc);
    // Every channel whose callbacks point at this Peer goes with it: deleting the connection
    // leaves channel ids alive, and their closed callbacks still come afterwards.
    std::set<int> ids;
    {
      std::lock_guard lock(mutex);
      ids.insert(watched.begin(), watched.end());
    }
    for (int dc : channels()) ids.insert(dc);
    for (int dc : ids) rtcDeleteDataChannel(dc);
  }
  Peer(const Peer &) = delete;

  // Where our descriptions and candidates go (set by connect()).
  std::function<void(const std::string &, const std::string &)> onDescription;
  std::function<void(const std::string &, const std::string &)> onCandidate;

  void signal(const std::string &sdp, const std::string &type) {
    {
      std::lock_guard lock(mutex);
      descriptions.push_back(type);
    }
    if (onDescription) onDescription(sdp, type);
  }
  void candidate(const std::string &cand, const std::string &mid) {
    {
      std::lock_guard lock(mutex);
      candidates.push_back(cand);
    }
    if (onCandidate) onCandidate(cand, mid);
  }

  void onState(rtcState s) {
    std::lock_guard lock(mutex);
    states.push_back(s);
    stateThreads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }

  void onChannel(int dc) {
    char label[64] = {0};
    rtcGetDataChannelLabel(dc, label, sizeof(label));
    {
      std::lock_guard lock(mutex);
      remoteChannels.push_back(dc);
      labels[dc] = label;
    }
    watch(dc);
    cv.notify_all();
  }

  // Installs open/message/closed callbacks on a channel.
  void watch(int dc) {
    {
      std::lock_guard lock(mutex);
      watched.push_back(dc);
    }
    rtcSetUserPointer(dc, this);
    rtcSetOpenCallback(dc, [](int id, void *p) {
      auto *self = static_cast<Peer *>(p);
      std::lock_guard lock(self->mutex);
      self->opened.push_back(id);
      self->cv.notify_all();
    });
    rtcSetClosedCallback(dc, [](int id, void *p) {
      auto *self = static_cast<Peer *>(p);
      std::lock_guard lock(self->mutex);
      self->closed.push_back(id);
      self->cv.notify_all();
    });
    rtcSetMessageCallback(dc, [](int id, const char *msg, int size, void *p) {
      auto *self = static_cast<Peer *>(p);
      std::lock_guard lock(self->mutex);
      if (size < 0)
        self->messages.push_back({id, std::string(msg), true});
      else
        self->messages.push_back({id, std::string(msg, size_t(size)), false});
      self->cv.notify_all();
    });
  }

  bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
  bool waitState(rtcState s, std::chrono::milliseconds timeout = kWait) {
    return waitFor([&] { return hasState(s); }, timeout);
  }
  bool hasState(rtcState s) const {
    for (auto x : states)
      if (x == s) return true;
    return false;
  }
  int count(rtcState s) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (auto x : states) n += x == s;
    return n;
  }
  std::vector<int> channels() {
    std::lock_guard lock(mutex);
    auto all = remoteChannels;
    all.insert(all.end(), localChannels.begin(), localChannels.end());
    return all;
  }

  int pc = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<rtcState> states;
  std::vector<std::thread::id> stateThreads;
  std::vector<int> remoteChannels, localChannels, opened, closed;
  std::vector<int> watched;  // every channel watch() pointed at this Peer
  std::map<int, std::string> labels;
  std::vector<Received> messages;
  std::vector<std::string> descriptions, candidates;
};

// Wires two peers' signalling together directly (descriptions and trickled candidates).
// `tamper` may rewrite a description before it is delivered.
inline void connect(
    Peer &a, Peer &b, std::function<std::string(std::string)> tamper = [](std::string s) { return s; }) {
  a.onDescription = [&b, tamper](const std::string &sdp, const std::string &type) {
    rtcSetRemoteDescription(b.pc, tamper(sdp).c_str(), type.c_str());
  };
  b.onDescription = [&a](const std::string &sdp, const std::string &type) {
    rtcSetRemoteDescription(a.pc, sdp.c_str(), type.c_str());
  };
  a.onCandidate = [&b](const std::string &c, const std::string &mid) {
    rtcAddRemoteCandidate(b.pc, c.c_str(), mid.c_str());
  };
  b.onCandidate = [&a](const std::string &c, const std::string &mid) {
    rtcAddRemoteCandidate(a.pc, c.c_str(), mid.c_str());
  };
}

inline std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

// The local description once gathering has finished, with every candidate in it, for peers
// that do not trickle; empty if gathering does not finish within 5 s.
inline std::string completeLocalDescription(int pc) {
  for (int i = 0; i < 500; ++i) {
    int size = rtcGetLocalDescription(pc, nullptr, 0);
    if (size > 0) {
      std::string sdp(size_t(size), '\0');
      rtcGetLocalDescription(pc, sdp.data(), size);
      sdp.resize(size_t(size - 1));
      if (sdp.find("a=end-of-candidates") != std::string::npos) return sdp;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// A whole file, or empty when it cannot be read.
inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Threads that hand a finished local description to a peer process. Started from description
// callbacks; join() waits for every one started so far and must run before what they use goes.
class DescriptionSenders {
 public:
  void start(std::function<void()> fn) {
    std::lock_guard lock(mMutex);
    mThreads.emplace_back(std::move(fn));
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mMutex);
      threads.swap(mThreads);
    }
    for (auto &t : threads) t.join();
  }
  ~DescriptionSenders() { join(); }

 private:
  std::mutex mMutex;
  std::vector<std::thread> mThreads;
};

}  // namespace harness
