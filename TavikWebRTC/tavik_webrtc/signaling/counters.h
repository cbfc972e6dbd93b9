// What the engine's threads did, counted for tests and benchmarks. Each count is raised before
// the answer it stands for is sent.
#ifndef TKRTC_SIGNALING_COUNTERS_H
#define TKRTC_SIGNALING_COUNTERS_H

#include <atomic>
#include <cstdint>

namespace tkrtc_signaling {

struct Counters {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> dropped_short{0};
  std::atomic<uint64_t> dropped_source{0};
  std::atomic<uint64_t> cookies_sent{0};
  std::atomic<uint64_t> cookies_limited{0};  // cookie answers held back by their limits
  std::atomic<uint64_t> legacy_limited{0};   // refusals of legacy datagrams held back by the same limits
  std::atomic<uint64_t> dropped_checks{0};   // message 1s of an address over its check rate
  std::atomic<uint64_t> msg2_resent{0};
  std::atomic<uint64_t> refusals_resent{0};
  std::atomic<uint64_t> dropped_size{0};
  std::atomic<uint64_t> dropped_replay{0};
  std::atomic<uint64_t> dropped_budget{0};
  std::atomic<uint64_t> handshakes{0};  // message 1s that cost a Diffie-Hellman
  std::atomic<uint64_t> dials{0};       // viewer: dials that sent a message 1
  std::atomic<uint64_t> read_loops{0};  // read loops begun (their start time taken)
  // A read loop saw its peer connection end and began to wait for the peer's close record.
  std::atomic<uint64_t> goodbye_waits{0};
  // A read loop saw its peer connection, once connected, report disconnected, and began to time
  // how long it stays so.
  std::atomic<uint64_t> disconnections{0};
  std::atomic<uint64_t> main_ended{0};  // the main thread's loop returned: no dial or session follows
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_COUNTERS_H
