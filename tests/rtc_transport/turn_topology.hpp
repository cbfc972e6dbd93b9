// Connections with a far peer across the namespaces of turn_server.hpp, through the stack's
// flat interface: the STUN/TURN tests and the setup benchmark.
#pragma once

#include "capi_registry.hpp"
#include "child_peer.hpp"
#include "harness.hpp"
#include "impl/peerconnection.hpp"
#include "turn_server.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace turnnet {

// How one connection attempt with the far peer went.
struct Outcome {
  bool connected = false;  // the channel opened and a message came back
  bool failed = false;     // the local connection reported FAILED
  std::vector<std::string> candidates;
  std::string selectedPair;  // "local <-> remote"
  double seconds = 0;        // from the offer to the channel open on this side, or to the failure
};

// Connects a local peer connection using `local` ICE servers (relay-only if asked) with the far
// peer, started as `prefix` + `peerBin` + `farArgs` (prefix: how to enter its namespace, or
// nothing), opens a channel and waits for an echo; gives up after `timeout`. The clock starts
// once the far peer is up.
inline Outcome connectToFarPeer(const std::vector<std::string> &prefix, const std::string &peerBin,
                                const std::vector<std::string> &local, const std::vector<std::string> &farArgs,
                                bool relayOnly, std::chrono::seconds timeout) {
  using namespace std::chrono_literals;
  std::vector<const char *> urls;
  for (const auto &u : local) urls.push_back(u.c_str());
  rtcConfiguration config = {};
  config.iceServers = urls.data();
  config.iceServersCount = int(urls.size());
  if (relayOnly) config.iceTransportPolicy = RTC_TRANSPORT_POLICY_RELAY;
  Outcome out;
  auto peer = std::make_unique<harness::Peer>(config);
  harness::Peer &p = *peer;
  std::vector<std::string> argv = prefix;
  argv.push_back(peerBin);
  argv.insert(argv.end(), farArgs.begin(), farArgs.end());
  ChildPeer child(argv, {}, ChildPeer::Shutdown::CloseInput);
  if (child.pid() <= 0) return out;
  bool farReady = false;
  child.read([&p, &farReady](const lineproto::Line &l) {
    if (l.tag == "D") {
      rtcSetRemoteDescription(p.pc, l.text.c_str(), l.field.c_str());
    } else if (l.tag == "C") {
      rtcAddRemoteCandidate(p.pc, l.text.c_str(), l.field.c_str());
    } else if (l.tag == "R") {
      std::lock_guard lock(p.mutex);
      farReady = true;
      p.cv.notify_all();
    }
  });
  p.onDescription = [&child](const std::string &sdp, const std::string &type) { child.send("D", type, sdp); };
  p.onCandidate = [&child](const std::string &c, const std::string &mid) { child.send("C", mid, c); };
  if (!p.waitFor([&] { return farReady; }, 10s)) return out;
  const auto start = std::chrono::steady_clock::now();
  const int dc = rtcCreateDataChannel(p.pc, "meta");
  p.watch(dc);
  {
    std::lock_guard lock(p.mutex);
    p.localChannels.push_back(dc);
  }
  const bool settled = p.waitFor([&] { return !p.opened.empty() || p.hasState(RTC_FAILED); }, timeout);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (settled && !p.opened.empty() && rtcSendMessage(dc, "ping", -1) == 0)
    out.connected = p.waitFor([&] { return !p.messages.empty() && p.messages.back().data == "ping"; }, 10s);
  {
    std::lock_guard lock(p.mutex);
    out.failed = p.hasState(RTC_FAILED);
    out.candidates = p.candidates;
  }
  auto pc = rtc::capi::Registry::instance().get<rtc::impl::PeerConnection>(p.pc, rtc::capi::Kind::PeerConnection);
  out.selectedPair = pc->selectedPair().value_or("");
  rtcClosePeerConnection(p.pc);
  return out;
}

}  // namespace turnnet
