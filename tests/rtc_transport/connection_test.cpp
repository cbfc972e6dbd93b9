// Two peer connections in one process connecting over loopback with trickled candidates:
// data channels, message integrity and order, closing, deletion and certificate checks.
#include "harness.hpp"

#include <gtest/gtest.h>
#include "test_run.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace harness;

namespace {

struct Pair {
  Peer a, b;
  int dc = 0;

  explicit Pair(rtcConfiguration config = {}) : a(config), b(config) {}

  // Offerer `a` creates "meta"; both sides must see it open.
  void open(std::function<std::string(std::string)> tamper = [](std::string s) { return s; }) {
    connect(a, b, std::move(tamper));
    dc = rtcCreateDataChannel(a.pc, "meta");
    ASSERT_GT(dc, 0);
    {
      std::lock_guard lock(a.mutex);
      a.localChannels.push_back(dc);
    }
    a.watch(dc);
  }

  int remoteDc() {
    std::lock_guard lock(b.mutex);
    return b.remoteChannels.empty() ? 0 : b.remoteChannels.front();
  }
};

bool opened(Peer &p, int dc) { return std::find(p.opened.begin(), p.opened.end(), dc) != p.opened.end(); }

// Every UDP port a peer connection's description advertises on loopback.
std::vector<uint16_t> loopbackPorts(int pc) {
  int size = rtcGetLocalDescription(pc, nullptr, 0);
  std::string sdp(size_t(size > 0 ? size : 0), '\0');
  rtcGetLocalDescription(pc, sdp.data(), size);
  std::vector<uint16_t> ports;
  for (size_t pos = 0; (pos = sdp.find("a=candidate:", pos)) != std::string::npos; ++pos) {
    // a=candidate:<foundation> 1 UDP <priority> <address> <port> typ host
    std::istringstream fields(sdp.substr(pos, sdp.find("\r\n", pos) - pos));
    std::string foundation, component, transport, priority, address, port, typ, type;
    fields >> foundation >> component >> transport >> priority >> address >> port >> typ >> type;
    if (transport == "UDP" && address == "127.0.0.1" && type == "host") ports.push_back(uint16_t(std::stoi(port)));
  }
  return ports;
}

// Sends each datagram to each port on loopback.
void sendDatagrams(const std::vector<std::string> &datagrams, const std::vector<uint16_t> &ports) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  for (const auto &d : datagrams)
    for (uint16_t port : ports) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    }
  close(fd);
}

// Sends each datagram to `to` on loopback as if it came from `from` (the peer's own address
// and port), through a raw socket: ICE accepts data only from a validated remote candidate.
// False when raw sockets are not allowed here.
bool sendFromPeer(const std::vector<std::string> &datagrams, uint16_t from, uint16_t to) {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return false;
  for (const auto &payload : datagrams) {
    std::string packet(28, '\0');
    auto *ip = reinterpret_cast<iphdr *>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(uint16_t(28 + payload.size()));
    ip->saddr = ip->daddr = htonl(INADDR_LOOPBACK);  // the kernel fills in the header checksum
    auto *udp = reinterpret_cast<udphdr *>(packet.data() + 20);
    udp->source = htons(from);
    udp->dest = htons(to);
    udp->len = htons(uint16_t(8 + payload.size()));
    udp->check = 0;  // none, as IPv4 allows
    packet += payload;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) < 0) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// The channel still carries a message each way, and neither side left CONNECTED.
void expectStillConnected(Pair &pair, const std::string &tag) {
  int remote = pair.remoteDc();
  const size_t a0 = [&] {
    std::lock_guard lock(pair.a.mutex);
    return pair.a.messages.size();
  }();
  const size_t b0 = [&] {
    std::lock_guard lock(pair.b.mutex);
    return pair.b.messages.size();
  }();
  ASSERT_EQ(rtcSendMessage(pair.dc, ("to b " + tag).c_str(), -1), 0);
  ASSERT_EQ(rtcSendMessage(remote, ("to a " + tag).c_str(), -1), 0);
  ASSERT_TRUE(pair.b.waitFor([&] { return pair.b.messages.size() > b0; })) << tag << ": b got nothing";
  ASSERT_TRUE(pair.a.waitFor([&] { return pair.a.messages.size() > a0; })) << tag << ": a got nothing";
  EXPECT_EQ(pair.b.messages.back().data, "to b " + tag);
  EXPECT_EQ(pair.a.messages.back().data, "to a " + tag);
  for (Peer *p : {&pair.a, &pair.b}) {
    EXPECT_FALSE(p->hasState(RTC_FAILED)) << tag;
    EXPECT_FALSE(p->hasState(RTC_DISCONNECTED)) << tag;
  }
  EXPECT_TRUE(rtcIsOpen(pair.dc));
}

}  // namespace

TEST(RtcConnection, DataChannelOpensOnBothSidesAndCarriesMessagesInOrder) {
  Pair pair;
  pair.open();
  ASSERT_TRUE(pair.a.waitState(RTC_CONNECTED));
  ASSERT_TRUE(pair.b.waitState(RTC_CONNECTED));
  ASSERT_TRUE(pair.a.waitFor([&] { return opened(pair.a, pair.dc); }));
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.opened.empty(); }));
  int remote = pair.remoteDc();
  ASSERT_GT(remote, 0);
  EXPECT_EQ(pair.b.labels[remote], "meta");
  EXPECT_TRUE(rtcIsOpen(pair.dc));
  EXPECT_TRUE(rtcIsOpen(remote));
  // Stream ids follow the DTLS role; the offerer answered as server (odd), so a=setup:active
  // on the answer. Nothing to check through the flat API but both sides agreeing above.

  // The same sequence both ways: binary of 1, 1200 and 262144 bytes, text, an empty binary.
  struct Item {
    std::string data;
    bool text;
  };
  std::vector<Item> items = {
      {pattern(1, 1), false}, {pattern(1200, 2), false}, {"hello meta", true}, {pattern(262144, 3), false}, {"", false},
      {"last", true}};
  for (auto [from, to, fromDc] : {std::tuple{&pair.a, &pair.b, pair.dc}, std::tuple{&pair.b, &pair.a, remote}}) {
    for (const auto &item : items) {
      int ret = item.text ? rtcSendMessage(fromDc, item.data.c_str(), -1)
                          : rtcSendMessage(fromDc, item.data.data(), int(item.data.size()));
      ASSERT_EQ(ret, RTC_ERR_SUCCESS);
    }
    ASSERT_TRUE(to->waitFor([to = to, &items] { return to->messages.size() >= items.size(); }, 30s));
    std::lock_guard lock(to->mutex);
    ASSERT_EQ(to->messages.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(to->messages[i].text, items[i].text) << i;
      EXPECT_EQ(to->messages[i].data.size(), items[i].data.size()) << i;
      EXPECT_TRUE(to->messages[i].data == items[i].data) << "message " << i << " corrupted";
    }
  }

  // Larger than the negotiated maximum: refused without sending.
  std::string tooLarge(262145, 'x');
  EXPECT_EQ(rtcSendMessage(pair.dc, tooLarge.data(), int(tooLarge.size())), RTC_ERR_INVALID);
}

TEST(RtcConnection, ChannelsOpenedByTheAnswererAreAnnouncedToTheOfferer) {
  Pair pair;
  pair.open();
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.opened.empty(); }));
  int second = rtcCreateDataChannel(pair.b.pc, "second");
  ASSERT_GT(second, 0);
  pair.b.watch(second);
  {
    std::lock_guard lock(pair.b.mutex);
    pair.b.localChannels.push_back(second);
  }
  ASSERT_TRUE(pair.a.waitFor([&] { return !pair.a.remoteChannels.empty(); }));
  int onA = pair.a.remoteChannels.front();
  EXPECT_EQ(pair.a.labels[onA], "second");
  ASSERT_TRUE(pair.b.waitFor([&] { return opened(pair.b, second); }));
  ASSERT_EQ(rtcSendMessage(second, "ping", -1), 0);
  ASSERT_TRUE(pair.a.waitFor([&] { return !pair.a.messages.empty(); }));
  EXPECT_EQ(pair.a.messages.front().dc, onA);
  EXPECT_EQ(pair.a.messages.front().data, "ping");
}

// The drain barrier returns only after a callback that was running when it was called has
// returned, and refuses to run from inside one of the connection's own callbacks, where it
// would wait for itself.
TEST(RtcConnection, DrainWaitsForTheRunningCallbackAndIsRefusedFromInsideOne) {
  Pair pair;
  pair.open();
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.opened.empty(); }));
  const int remote = pair.remoteDc();

  static std::mutex gateMutex;
  static std::condition_variable gateCv;
  static bool entered, released, finished;
  static int insideResult, drainedPc;
  entered = released = finished = false;
  insideResult = 0;
  drainedPc = pair.b.pc;
  rtcSetMessageCallback(remote, [](int, const char *, int, void *) {
    insideResult = rtcDrainCallbacks(drainedPc);
    std::unique_lock lock(gateMutex);
    entered = true;
    gateCv.notify_all();
    gateCv.wait(lock, [] { return released; });
    finished = true;
  });
  ASSERT_EQ(rtcSendMessage(pair.dc, "hold", -1), 0);
  {
    std::unique_lock lock(gateMutex);
    ASSERT_TRUE(gateCv.wait_for(lock, kWait, [] { return entered; }));
  }
  bool finishedAtReturn = false, draining = false;
  std::thread drainer([&] {
    {
      std::lock_guard lock(gateMutex);
      draining = true;
      gateCv.notify_all();
    }
    EXPECT_EQ(rtcDrainCallbacks(pair.b.pc), 0);
    std::lock_guard lock(gateMutex);
    finishedAtReturn = finished;
  });
  {
    // Released once the drain is under way: a barrier that did not wait returns while the
    // callback still holds.
    std::unique_lock lock(gateMutex);
    gateCv.wait(lock, [&] { return draining; });
    released = true;
  }
  gateCv.notify_all();
  drainer.join();
  EXPECT_TRUE(finishedAtReturn);
  EXPECT_EQ(insideResult, RTC_ERR_FAILURE);
  rtcSetMessageCallback(remote, nullptr);
}

TEST(RtcConnection, CloseReportsClosedOnceOnTheClosingThreadAndThePeerFollows) {
  Pair pair;
  pair.open();
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.opened.empty(); }));
  ASSERT_TRUE(pair.a.waitState(RTC_CONNECTED));

  ASSERT_EQ(rtcClosePeerConnection(pair.a.pc), 0);
  {
    std::lock_guard lock(pair.a.mutex);
    ASSERT_FALSE(pair.a.states.empty());
    EXPECT_EQ(pair.a.states.back(), RTC_CLOSED);
    EXPECT_EQ(pair.a.stateThreads.back(), std::this_thread::get_id());
  }
  ASSERT_TRUE(pair.b.waitState(RTC_CLOSED));
  EXPECT_TRUE(pair.b.hasState(RTC_DISCONNECTED));
  ASSERT_TRUE(pair.a.waitFor([&] { return !pair.a.closed.empty(); }));
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.closed.empty(); }));

  // A second close, and the peer's own, report nothing more.
  EXPECT_EQ(rtcClosePeerConnection(pair.a.pc), 0);
  ASSERT_EQ(rtcDrainCallbacks(pair.a.pc), 0);
  ASSERT_EQ(rtcDrainCallbacks(pair.b.pc), 0);
  EXPECT_EQ(pair.a.count(RTC_CLOSED), 1);
  EXPECT_EQ(pair.b.count(RTC_CLOSED), 1);
  EXPECT_FALSE(rtcIsOpen(pair.dc));
  EXPECT_EQ(rtcSendMessage(pair.dc, "x", -1), RTC_ERR_FAILURE);
  // The id stays valid after close.
  EXPECT_EQ(rtcSetLocalDescription(pair.a.pc, "offer"), RTC_ERR_FAILURE);
}

TEST(RtcConnection, DeletingStopsEveryCallback) {
  Pair pair;
  pair.open();
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.opened.empty(); }));
  int remote = pair.remoteDc();

  // Delete b's connection and channel while a keeps sending.
  std::atomic<bool> stop = false;
  std::atomic<int> sent = 0;
  std::thread sender([&] {
    while (!stop)
      if (rtcSendMessage(pair.dc, "flood", -1) != 0)
        std::this_thread::sleep_for(1ms);
      else {
        std::lock_guard lock(pair.a.mutex);  // a's waits see the count move
        ++sent;
        pair.a.cv.notify_all();
      }
  });
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.messages.empty(); }));
  ASSERT_EQ(rtcDeletePeerConnection(pair.b.pc), 0);
  ASSERT_EQ(rtcDeleteDataChannel(remote), 0);
  size_t statesAfter, messagesAfter, closedAfter;
  {
    std::lock_guard lock(pair.b.mutex);
    statesAfter = pair.b.states.size();
    messagesAfter = pair.b.messages.size();
    closedAfter = pair.b.closed.size();
  }
  EXPECT_EQ(closedAfter, 1u);  // the channel's closed callback ran inside the delete
  // The flood goes on until a notices that b is gone: every message it sent meanwhile had its
  // chance to reach a callback of b.
  const int sentAtDelete = sent;
  ASSERT_TRUE(pair.a.waitFor([&] { return !pair.a.closed.empty() || sent >= sentAtDelete + 200; }));
  ASSERT_EQ(rtcDrainCallbacks(pair.a.pc), 0);
  stop = true;
  sender.join();
  {
    std::lock_guard lock(pair.b.mutex);
    EXPECT_EQ(pair.b.states.size(), statesAfter);
    EXPECT_EQ(pair.b.messages.size(), messagesAfter);
    EXPECT_EQ(pair.b.closed.size(), closedAfter);
  }
  EXPECT_EQ(rtcSendMessage(remote, "x", -1), RTC_ERR_INVALID);
  EXPECT_EQ(rtcClosePeerConnection(pair.b.pc), RTC_ERR_INVALID);
  pair.b.pc = 0;
  {
    std::lock_guard lock(pair.b.mutex);
    pair.b.remoteChannels.clear();
  }
  // The survivor notices and closes.
  EXPECT_TRUE(pair.a.waitState(RTC_CLOSED));
}

TEST(RtcConnection, WrongFingerprintFailsTheConnectionAndDeliversNothing) {
  Pair pair;
  // Flip one hex digit of the offerer's fingerprint as seen by the answerer.
  pair.open([](std::string sdp) {
    auto pos = sdp.find("a=fingerprint:sha-256 ");
    if (pos != std::string::npos) {
      char &c = sdp[pos + 22];
      c = c == 'A' ? 'B' : 'A';
    }
    return sdp;
  });
  // The end that finds the wrong fingerprint fails at once and its alert fails the other; were
  // the alert lost, the other would give up at the handshake's own limit (30 s). Either way
  // both end closed, so the wait lasts past that limit.
  const auto states = [](Peer &p) {
    std::lock_guard lock(p.mutex);
    std::string text;
    for (rtcState s : p.states) text += std::to_string(int(s)) + " ";
    return text;
  };
  ASSERT_TRUE(pair.a.waitState(RTC_CLOSED, 60s))
      << "states: " << states(pair.a) << "; the other end: " << states(pair.b);
  ASSERT_TRUE(pair.b.waitState(RTC_CLOSED, 60s))
      << "states: " << states(pair.b) << "; the other end: " << states(pair.a);
  for (Peer *p : {&pair.a, &pair.b}) {
    std::lock_guard lock(p->mutex);
    auto failed = std::find(p->states.begin(), p->states.end(), RTC_FAILED);
    ASSERT_NE(failed, p->states.end());
    EXPECT_EQ(p->states.back(), RTC_CLOSED);
    EXPECT_LT(failed - p->states.begin(), long(p->states.size()) - 1);
    EXPECT_EQ(std::count(p->states.begin(), p->states.end(), RTC_CONNECTED), 0);
    EXPECT_TRUE(p->opened.empty());
    EXPECT_TRUE(p->messages.empty());
    EXPECT_TRUE(p->remoteChannels.empty());
  }
  EXPECT_NE(rtcSendMessage(pair.dc, "x", -1), RTC_ERR_SUCCESS);
}

TEST(RtcConnection, ManualNegotiationLikeTheLibraryUsesIt) {
  rtcConfiguration config = {};
  config.disableAutoNegotiation = true;
  Pair pair(config);
  connect(pair.a, pair.b);
  // Offers go out only on request; the answerer answers only on request.
  pair.b.onDescription = [&](const std::string &sdp, const std::string &type) {
    rtcSetRemoteDescription(pair.a.pc, sdp.c_str(), type.c_str());
  };
  // The library keeps candidates that arrive before the remote description; so does this test.
  std::mutex held;
  std::vector<std::pair<std::string, std::string>> early;
  bool remoteSet = false;
  pair.a.onCandidate = [&](const std::string &c, const std::string &mid) {
    std::lock_guard lock(held);
    if (!remoteSet)
      early.emplace_back(c, mid);
    else
      rtcAddRemoteCandidate(pair.b.pc, c.c_str(), mid.c_str());
  };
  std::string offer;
  pair.a.onDescription = [&](const std::string &sdp, const std::string &) {
    std::lock_guard lock(pair.a.mutex);
    offer = sdp;
    pair.a.cv.notify_all();
  };
  pair.dc = rtcCreateDataChannel(pair.a.pc, "meta");
  pair.a.watch(pair.dc);
  ASSERT_EQ(rtcDrainCallbacks(pair.a.pc), 0);
  EXPECT_TRUE(pair.a.descriptions.empty());
  ASSERT_EQ(rtcSetLocalDescription(pair.a.pc, "offer"), 0);
  ASSERT_TRUE(pair.a.waitFor([&] { return !offer.empty(); }));
  // A second offer while one is pending does nothing.
  EXPECT_EQ(rtcSetLocalDescription(pair.a.pc, "offer"), 0);
  ASSERT_EQ(rtcDrainCallbacks(pair.a.pc), 0);
  ASSERT_EQ(rtcSetRemoteDescription(pair.b.pc, offer.c_str(), "offer"), 0);
  {
    std::lock_guard lock(held);
    remoteSet = true;
    for (auto &[c, mid] : early) EXPECT_EQ(rtcAddRemoteCandidate(pair.b.pc, c.c_str(), mid.c_str()), 0);
  }
  // Without automatic negotiation the answerer waits to be asked.
  ASSERT_EQ(rtcDrainCallbacks(pair.b.pc), 0);
  EXPECT_TRUE(pair.b.descriptions.empty());
  ASSERT_EQ(rtcSetLocalDescription(pair.b.pc, "answer"), 0);
  ASSERT_TRUE(pair.a.waitFor([&] { return opened(pair.a, pair.dc); }));
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.opened.empty(); }));
  std::lock_guard lock(pair.a.mutex);
  EXPECT_EQ(pair.a.descriptions, std::vector<std::string>{"offer"});
  // Candidates came after the description and carry no a= prefix.
  ASSERT_FALSE(pair.a.candidates.empty());
  EXPECT_EQ(pair.a.candidates.front().rfind("candidate:", 0), 0u);
  EXPECT_NE(pair.a.candidates.front().find(" typ host"), std::string::npos);
}

TEST(RtcConnection, LocalDescriptionGatheredCandidatesAndStringRule) {
  Pair pair;
  pair.open();
  ASSERT_TRUE(pair.a.waitState(RTC_CONNECTED));
  int needed = rtcGetLocalDescription(pair.a.pc, nullptr, 0);
  ASSERT_GT(needed, 1);
  std::string small(4, '#');
  EXPECT_EQ(rtcGetLocalDescription(pair.a.pc, small.data(), 4), RTC_ERR_TOO_SMALL);
  EXPECT_EQ(small, "####");  // nothing written
  std::string sdp(size_t(needed), '\0');
  ASSERT_EQ(rtcGetLocalDescription(pair.a.pc, sdp.data(), needed), needed);
  sdp.resize(size_t(needed - 1));
  EXPECT_NE(sdp.find("a=candidate:"), std::string::npos);
  EXPECT_NE(sdp.find("m=application "), std::string::npos);
  EXPECT_EQ(sdp.find("m=application 9 "), std::string::npos) << "m-line should carry the host candidate's port";
  EXPECT_NE(sdp.find("a=sctp-port:5000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=max-message-size:262144\r\n"), std::string::npos);
}

TEST(RtcConnection, DeletingAChannelClosesItOnThePeerAndKeepsTheConnection) {
  Pair pair;
  pair.open();
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.opened.empty(); }));
  ASSERT_TRUE(pair.a.waitFor([&] { return opened(pair.a, pair.dc); }));
  int remote = pair.remoteDc();
  ASSERT_EQ(rtcDeleteDataChannel(pair.dc), 0);
  {
    std::lock_guard lock(pair.a.mutex);
    EXPECT_EQ(pair.a.closed, std::vector<int>{pair.dc});  // on this thread, inside the delete
    pair.a.localChannels.clear();
  }
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.closed.empty(); }));
  EXPECT_FALSE(rtcIsOpen(remote));
  EXPECT_EQ(rtcSendMessage(remote, "late", -1), RTC_ERR_FAILURE);
  // The connection carries on: a new channel opens and works.
  int again = rtcCreateDataChannel(pair.a.pc, "again");
  ASSERT_GT(again, 0);
  pair.a.watch(again);
  {
    std::lock_guard lock(pair.a.mutex);
    pair.a.localChannels.push_back(again);
  }
  ASSERT_TRUE(pair.a.waitFor([&] { return opened(pair.a, again); }));
  ASSERT_EQ(rtcSendMessage(again, "still here", -1), 0);
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.messages.empty(); }));
  EXPECT_EQ(pair.b.messages.back().data, "still here");
  EXPECT_EQ(pair.a.count(RTC_CLOSED), 0);
}

TEST(RtcConnection, GarbageDatagramsAreDroppedWithoutHarm) {
  Pair pair;
  pair.open();
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.opened.empty(); }));
  ASSERT_TRUE(pair.a.waitFor([&] { return opened(pair.a, pair.dc); }));

  const auto ports = loopbackPorts(pair.a.pc);
  ASSERT_FALSE(ports.empty());

  // Datagrams that look like each protocol on the path (STUN, DTLS records, RTP/RTCP) and
  // like nothing at all, of every length up to a full datagram.
  std::vector<std::string> junks;
  for (int i = 0; i < 600; ++i) {
    std::string junk = pattern(size_t(i * 7 % 1400 + 1), unsigned(i) + 100);
    static const uint8_t firsts[] = {0, 1, 20, 22, 23, 63, 64, 128, 144, 191, 255};
    junk[0] = char(firsts[i % sizeof(firsts)]);
    if (junk.size() > 2 && junk[0] == 22) junk[1] = char(0xFE), junk[2] = char(0xFD);  // a DTLS 1.2 record header
    junks.push_back(junk);
  }
  sendDatagrams(junks, ports);

  // Still connected, still carrying messages both ways.
  expectStillConnected(pair, "after junk");
}

// Records that claim a protected epoch but cannot be genuine (RFC 6347 4.1.2.7: discarded
// silently), sent from each end's address and port to the other's ICE port, one kind at a
// time: each side must keep its association and the channel must keep carrying messages both
// ways.
TEST(RtcConnection, ForgedDtlsRecordsAreDiscardedWithoutHarm) {
  Pair pair;
  pair.open();
  ASSERT_TRUE(pair.b.waitFor([&] { return !pair.b.opened.empty(); }));
  ASSERT_TRUE(pair.a.waitFor([&] { return opened(pair.a, pair.dc); }));
  // In this namespace loopback is the only address: each end has one candidate, the pair's.
  const auto portsA = loopbackPorts(pair.a.pc);
  const auto portsB = loopbackPorts(pair.b.pc);
  ASSERT_EQ(portsA.size(), 1u);
  ASSERT_EQ(portsB.size(), 1u);

  auto record = [](uint8_t type, uint16_t epoch, uint64_t seq, const std::string &body) {
    std::string r = {char(type), char(0xFE), char(0xFD), char(epoch >> 8), char(epoch)};
    for (int i = 5; i >= 0; --i) r += char(seq >> (8 * i));
    r += char(body.size() >> 8);
    r += char(body.size());
    return r + body;
  };
  struct Case {
    const char *name;
    std::vector<std::string> datagrams;
  };
  const std::string fatalAlert = {2, 40};  // fatal handshake_failure
  std::vector<Case> cases = {
      {"the 15-byte alert claiming epoch 1",
       {std::string("\x15\xfe\xfd\x00\x01\x00\x00\x00\x00\x03\xe8\x00\x02\x02\x28", 15)}},
      {"short application data in epoch 1", {}},
      {"alert of nonce and tag size minus one", {record(21, 1, 1001, std::string(23, '\x5a'))}},
      {"forged records behind a genuine-looking one",
       {record(21, 1, 1002, std::string(40, 'x')) + record(21, 1, 1003, fatalAlert) + record(23, 1, 1004, "")}},
      {"a header cut short", {record(21, 1, 1005, fatalAlert).substr(0, 9)}},
      {"a length past the datagram",
       {record(21, 1, 1006, fatalAlert) + record(23, 1, 1009, std::string(256, 'l')).substr(0, 13 + 10)}},
      {"an oversized record", {record(23, 1, 1007, std::string(16384 + 2049, 'o'))}},
      {"an unknown content type", {record(99, 1, 1008, std::string(64, 'u'))}},
      {"the next epoch", {record(21, 2, 0, fatalAlert), record(22, 2, 0, std::string(30, 'h'))}},
      {"a plaintext alert of the handshake epoch", {record(21, 0, 9, fatalAlert)}},
  };
  for (size_t n = 0; n < 24; ++n) cases[1].datagrams.push_back(record(23, 1, 2000 + n, std::string(n, '\x17')));
  for (const auto &c : cases) {
    if (!sendFromPeer(c.datagrams, portsB[0], portsA[0]) || !sendFromPeer(c.datagrams, portsA[0], portsB[0]))
      TKRTC_SKIP_CANNOT_RUN("raw sockets are not allowed here");
    expectStillConnected(pair, c.name);
  }
}

TEST(RtcConnection, DeletingFromInsideItsOwnCallbacks) {
  Pair pair;
  // b deletes its own connection from its state callback: no deadlock, CLOSED still reported
  // there, nothing else afterwards, and the peer follows.
  static std::atomic<int> deletedPc{0}, afterDelete{0};
  static std::atomic<bool> deleteReturned{false};
  deletedPc = afterDelete = 0;
  deleteReturned = false;
  rtcSetStateChangeCallback(pair.b.pc, [](int pc, rtcState state, void *) {
    if (deletedPc == pc) {
      if (state != RTC_CLOSED) ++afterDelete;
      return;
    }
    if (state == RTC_CONNECTED) {
      deletedPc = pc;
      EXPECT_EQ(rtcDeletePeerConnection(pc), 0);
      deleteReturned = true;
    }
  });
  pair.open();
  ASSERT_TRUE(pair.a.waitState(RTC_CLOSED));
  // a may see the close before b's delete has returned on b's callback thread: wait for the
  // delete itself. Once it has returned, b's callbacks are reset and its id's gate shut, so
  // nothing of b is left to drain.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!deleteReturned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(deleteReturned);
  ASSERT_EQ(rtcDrainCallbacks(pair.a.pc), 0);
  EXPECT_GT(deletedPc.load(), 0);
  EXPECT_EQ(afterDelete.load(), 0);
  EXPECT_EQ(rtcClosePeerConnection(pair.b.pc), RTC_ERR_INVALID);
  pair.b.pc = 0;
}
