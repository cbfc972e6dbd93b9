// The channel's record parser behind authentication. The fuzzer holds the peer's key, so its
// input reaches the record layer: the input is cut into datagrams, each sealed under a
// sequence number chosen by the input (or passed on unsealed), fed to one channel on a
// manual clock, with ticks and reads in between. Nothing may crash, leak or grow without
// bound.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "noise/noise.h"
#include "signaling/channel.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"

using namespace tkrtc_signaling;

namespace {

class NullWire : public Wire {
 public:
  void send(const sockaddr_in&, const uint8_t* d, size_t n) override {
    if (n < kDataMinLen || d[0] != kDgData) std::abort();
    if (n > kMaxRelayDatagram) std::abort();
  }
  ssize_t recv(uint8_t*, size_t, int, sockaddr_in&) override { return 0; }
};

const uint8_t kPeerKey[32] = {7, 7, 7};
const uint8_t kOwnKey[32] = {9, 9, 9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool relay = data[0] & 1;
  auto now = std::make_shared<Channel::TimePoint>();
  tkrtc_noise::CipherState send_cs, recv_cs, peer;
  send_cs.initialize(kOwnKey);
  recv_cs.initialize(kPeerKey);
  peer.initialize(kPeerKey);
  Channel ch(std::make_shared<NullWire>(), sockaddr_in{}, 0x01020304, std::move(send_cs), std::move(recv_cs), relay,
             [now] { return *now; });
  uint8_t b = 1;
  ch.send_message(2, &b, 1);  // something in flight, so that acknowledgements matter

  // Input: [control byte][u16 length][bytes] ... ; control bits pick the sequence number
  // step, raw or sealed, and whether to tick, advance the clock or read.
  size_t pos = 1;
  uint64_t seq = 0;
  while (size - pos >= 3) {
    const uint8_t ctl = data[pos];
    size_t n = tkrtc::get16(data + pos + 1);
    pos += 3;
    if (n > size - pos) n = size - pos;
    const uint8_t* p = data + pos;
    pos += n;

    seq = (ctl & 0x40) ? seq - (ctl & 0x3f) : seq + (ctl & 0x07);
    if (ctl & 0x80) {
      ch.on_datagram(p, n);  // unsealed: must be refused
    } else {
      uint8_t h[kDataHeaderLen];
      write_data_header(h, 0x01020304, seq);
      std::vector<uint8_t> sealed;
      if (peer.encrypt_at(seq, h, sizeof(h), p, n, sealed)) {
        std::vector<uint8_t> d(h, h + sizeof(h));
        d.insert(d.end(), sealed.begin(), sealed.end());
        ch.on_datagram(d.data(), d.size());
      }
    }
    if (ctl & 0x08) {
      *now += std::chrono::milliseconds(300);
      ch.tick();
    }
    if (ctl & 0x10) {
      uint8_t type;
      std::string payload;
      while (ch.pop_message(type, payload)) {
        if (payload.size() > kMaxPayload) std::abort();
      }
    }
    if (ctl & 0x20) {
      std::lock_guard<std::mutex> l(ch.mutex);
      ch.connected = !ch.connected;
    }
    {
      std::lock_guard<std::mutex> l(ch.mutex);
      if (ch.partial_count_locked() > kMaxIdsAhead + 1) std::abort();
      if (ch.received_count_locked() > kMaxWaitingMessages + 1 + kMaxIdsAhead + 1) std::abort();
    }
  }
  ch.close();
  return 0;
}
