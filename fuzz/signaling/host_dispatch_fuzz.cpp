// The host's dispatcher and responder handshake on arbitrary datagrams, over the LAN and
// relayed, from addresses inside and outside the accepted ranges. The transport is never
// started: each datagram is handed to it on this thread, and its answers go to a wire that
// only checks their sizes. Whatever arrives, nothing may crash, leak or grow without bound.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../../tests/signaling/engine.h"
#include "base/byte_order.h"
#include "session.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"
#include "signaling/transport.h"

struct SignalingTransportProbe {
  static void prepare(SignalingTransport& t, std::shared_ptr<tkrtc_signaling::Wire> wire, bool relay) {
    if (!relay) {
      t.wire = std::move(wire);
      const uint8_t secret[32] = {4, 2};
      t.listener_.cookies_.set_secret(secret);
    }
  }
  static void datagram(SignalingTransport& t, const uint8_t* d, size_t n, const sockaddr_in& from) {
    t.listener_.on_host_datagram(d, n, from);
  }
  static void handshake(SignalingTransport& t, const uint8_t* d, size_t n, const sockaddr_in& from) {
    t.listener_.handshake(d, n, from, tkrtc::get32(d + 1));
  }
  static void service(SignalingTransport& t) { t.listener_.service_conns(); }
  static size_t held(SignalingTransport& t) { return t.conns.size() + t.listener_.refusals_.size(); }
};

namespace {

// Answers are never larger than the protocol allows.
class CheckingWire : public tkrtc_signaling::Wire {
 public:
  void send(const sockaddr_in&, const uint8_t*, size_t len) override {
    if (len == 0 || len > tkrtc_signaling::kMaxRelayDatagram) std::abort();
  }
  ssize_t recv(uint8_t*, size_t, int, sockaddr_in&) override { return 0; }
};

struct Hosts {
  Hosts() : s(engine::idle_host(host_id, {&viewer_id})) {
    const uint8_t secret[32] = {1};
    tkrtc_set_enrollment(s, secret, INT64_MAX);
    auto wire = std::make_shared<CheckingWire>();
    lan = std::make_unique<SignalingTransport>(s, TKRTC_ROLE_HOST, "", 0, nullptr);
    SignalingTransportProbe::prepare(*lan, wire, false);
    relay = std::make_unique<SignalingTransport>(s, TKRTC_ROLE_HOST, "", 0, wire);
  }
  engine::Identity host_id, viewer_id;
  tkrtc_session* s;
  std::unique_ptr<SignalingTransport> lan, relay;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Hosts* hosts = new Hosts;  // one session for the whole run; its state carries over
  sockaddr_in lan_source{}, far_source{};
  lan_source.sin_family = far_source.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.7.9", &lan_source.sin_addr);
  inet_pton(AF_INET, "203.0.113.5", &far_source.sin_addr);

  // [selector][length, 2 bytes][datagram] ...
  size_t pos = 0;
  while (size - pos >= 3) {
    const uint8_t sel = data[pos];
    const size_t len = std::min<size_t>((size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    const uint8_t* d = data + pos + 3;
    pos += 3 + len;
    SignalingTransport& t = (sel & 1) ? *hosts->relay : *hosts->lan;
    sockaddr_in from = (sel & 2) ? far_source : lan_source;
    from.sin_port = htons(static_cast<uint16_t>(40000 + (sel >> 4)));
    tkrtc_signaling::M1View v;
    if ((sel & 4) && tkrtc_signaling::parse_m1(d, len, v))
      SignalingTransportProbe::handshake(t, d, len, from);
    else
      SignalingTransportProbe::datagram(t, d, len, from);
    if (sel & 8) SignalingTransportProbe::service(t);
  }
  // Connections and remembered refusals stay bounded however many datagrams came.
  if (SignalingTransportProbe::held(*hosts->lan) > 64 || SignalingTransportProbe::held(*hosts->relay) > 64)
    std::abort();
  return 0;
}
