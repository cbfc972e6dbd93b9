// The responder reads an arbitrary message 1 (first byte picks the pattern); when it happens
// to be accepted, the responder answers and splits, as the host would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const auto &k = fuzz_keys();
  const tkrtc_noise::Pattern pattern = (data[0] & 1) ? tkrtc_noise::IKpsk1 : tkrtc_noise::IK;
  tkrtc_noise::Handshake res;
  if (!res.respond(pattern, kFuzzPrologue, sizeof kFuzzPrologue, k.r_priv, k.psk, nullptr)) __builtin_trap();
  std::vector<std::uint8_t> payload, m2;
  if (!res.read_message(data + 1, size - 1, payload)) {
    if (res.state() != tkrtc_noise::Handshake::State::Dead)
      __builtin_trap();  // a failed read must leave the handshake dead
    return 0;
  }
  if (payload.size() != size - 1 - 96) __builtin_trap();
  if (!res.write_message(payload.data(), payload.size(), m2)) return 0;
  tkrtc_noise::CipherState send, recv;
  res.split(send, recv);
  return 0;
}
