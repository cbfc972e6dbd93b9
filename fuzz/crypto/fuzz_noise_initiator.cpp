// The initiator, after writing message 1, receives an arbitrary message 2: first through
// try_read_message (which must undo any failure), then through read_message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_keys.h"

namespace tkrtc_noise {
// The chaining key is secret; only this check may look at it.
struct HandshakeInspector {
  static const std::uint8_t *ck(const Handshake &hs) { return hs.ck_; }
};
}  // namespace tkrtc_noise

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const auto &k = fuzz_keys();
  const tkrtc_noise::Pattern pattern = (data[0] & 1) ? tkrtc_noise::IKpsk1 : tkrtc_noise::IK;
  ++data;
  --size;
  tkrtc_noise::Handshake ini;
  std::vector<std::uint8_t> m1, payload;
  if (!ini.initiate(pattern, kFuzzPrologue, sizeof kFuzzPrologue, k.i_priv, k.r_pub, k.psk, k.i_e)) __builtin_trap();
  if (!ini.write_message(nullptr, 0, m1)) __builtin_trap();

  std::uint8_t h_before[32], ck_before[32];
  using State = tkrtc_noise::Handshake::State;
  std::memcpy(h_before, ini.hash(), 32);
  std::memcpy(ck_before, tkrtc_noise::HandshakeInspector::ck(ini), 32);
  if (!ini.try_read_message(data, size, payload)) {
    if (ini.state() != State::Message1Done || !payload.empty()) __builtin_trap();
    if (std::memcmp(h_before, ini.hash(), 32) != 0 ||
        std::memcmp(ck_before, tkrtc_noise::HandshakeInspector::ck(ini), 32) != 0)
      __builtin_trap();
    if (ini.read_message(data, size, payload) || ini.state() != State::Dead) __builtin_trap();
    return 0;
  }
  tkrtc_noise::CipherState send, recv;
  if (!ini.split(send, recv)) __builtin_trap();
  return 0;
}
