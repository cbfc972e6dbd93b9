// The far end for the two-process tests: answers the offer it reads on stdin, trickles its
// candidates to stdout, echoes every data-channel message back, and exits once its peer
// connection reports CLOSED (exit status 0), or with status 1 when its input ends first or
// after a minute. It says "R ready" once its peer connection exists.
// Arguments: ICE server URLs, and --relay for relay-only candidates.
#include "stdio_peer.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using stdiopeer::emit;

std::atomic<bool> closed = false;
std::atomic<bool> inputEnded = false;

}  // namespace

int main(int argc, char **argv) {
  rtcConfiguration config = {};
  config.disableAutoNegotiation = false;
  std::vector<const char *> servers;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--relay")
      config.iceTransportPolicy = RTC_TRANSPORT_POLICY_RELAY;
    else
      servers.push_back(argv[i]);
  }
  config.iceServers = servers.data();
  config.iceServersCount = int(servers.size());
  int pc = rtcCreatePeerConnection(&config);
  if (pc < 0) return 2;
  stdiopeer::reportLocalSignals(pc);
  emit("R", "ready", "-");
  rtcSetStateChangeCallback(pc, [](int, rtcState state, void *) {
    emit("S", std::to_string(int(state)), "-");
    if (state == RTC_CLOSED) closed = true;
  });
  rtcSetDataChannelCallback(pc, [](int, int dc, void *) {
    char label[256] = {0};
    rtcGetDataChannelLabel(dc, label, sizeof(label));
    emit("L", "label", label);
    rtcSetMessageCallback(dc, [](int id, const char *msg, int size, void *) {
      // Echo exactly what came in, text as text.
      rtcSendMessage(id, msg, size < 0 ? -1 : size);
    });
  });

  std::thread reader([pc] {
    stdiopeer::applyRemoteSignals(pc, std::cin);
    inputEnded = true;
  });
  reader.detach();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!closed && !inputEnded && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool ok = closed;
  rtcDeletePeerConnection(pc);
  std::_Exit(ok ? 0 : 1);
}
