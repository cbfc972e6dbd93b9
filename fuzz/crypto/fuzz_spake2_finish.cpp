// Arbitrary bytes as the peer's share (first byte picks the role), then the rest as the
// peer's confirmation MAC.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "spake2/spake2.h"

// Drives one exchange with fixed secrets through create, finish and verify, trapping if creation
// fails or a refused share leaves any state but Poisoned.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const tkrtc_spake2::Role role = (data[0] & 1) ? tkrtc_spake2::B : tkrtc_spake2::A;
  ++data;
  --size;
  std::uint8_t w[48], x[32];
  std::memset(w, 0x33, sizeof w);
  std::memset(x, 0x44, sizeof x);
  const std::uint8_t aad[4] = {1, 2, 3, 4};
  auto run = tkrtc_spake2::Spake2::create(role, w, sizeof w, x, nullptr, 0, nullptr, 0, aad, sizeof aad);
  if (!run) __builtin_trap();

  std::uint8_t share[65] = {}, mac[32];
  // Input shorter than 65 bytes leaves the rest of the share zero.
  std::memcpy(share, data, size < 65 ? size : 65);
  const tkrtc_spake2::Result r = run->finish(share, mac);
  if (r != tkrtc_spake2::Result::Ok) {
    if (run->state() != tkrtc_spake2::Spake2::Poisoned) __builtin_trap();
    return 0;
  }
  std::uint8_t peer_mac[32] = {};
  // The guard keeps size - 65 from wrapping; at size 70, five bytes are copied and 27 stay zero.
  if (size > 65) std::memcpy(peer_mac, data + 65, size - 65 < 32 ? size - 65 : 32);
  // Either verdict ends the run normally.
  run->verify(peer_mac);
  return 0;
}
