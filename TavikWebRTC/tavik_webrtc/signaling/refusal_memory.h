// The host's signed refusals of the last seconds, so that a repeated message 1 gets the same
// bytes again instead of another Diffie-Hellman. Io thread only.
#ifndef TKRTC_SIGNALING_REFUSAL_MEMORY_H
#define TKRTC_SIGNALING_REFUSAL_MEMORY_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "signaling/clocks.h"
#include "signaling/counters.h"
#include "signaling/wire.h"

namespace tkrtc_signaling {

class RefusalMemory {
 public:
  // A signed refusal kept so that a repeated message 1 gets the same bytes again.
  struct Refusal {
    sockaddr_in addr{};
    uint32_t conn_id = 0;
    std::vector<uint8_t> datagram;
    Clocks::SteadyTime time{};
  };

  // `wire` is the transport's own, set by its start.
  RefusalMemory(const std::shared_ptr<Wire>& wire, const Clocks& clocks, Counters& counters)
      : wire_(wire), clocks_(clocks), counters_(counters) {}

  // Signs a refusal of message 1 with the Diffie-Hellman `es`, sends it and keeps it.
  void refuse(const sockaddr_in& to, uint32_t conn_id, uint8_t reason, const uint8_t* msg1, size_t msg1_len,
              const uint8_t es[32]);
  // Sends the kept refusal of this connection id and source again, if there is one.
  bool resend_refusal(const sockaddr_in& to, uint32_t conn_id);
  // Forgets the refusals older than their memory.
  void expire(Clocks::SteadyTime now);
  size_t size() const { return refusals_.size(); }

 private:
  const std::shared_ptr<Wire>& wire_;
  const Clocks& clocks_;
  Counters& counters_;
  std::deque<Refusal> refusals_;
};

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_REFUSAL_MEMORY_H
