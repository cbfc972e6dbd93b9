// The host's memory of its signed refusals (refusal_memory.h).
#include "signaling/refusal_memory.h"

#include <utility>

#include "signaling/datagrams.h"
#include "signaling/refusal_tag.h"
#include "signaling/timings.h"

namespace tkrtc_signaling {

using namespace timings;

void RefusalMemory::refuse(const sockaddr_in& to, uint32_t conn_id, uint8_t reason, const uint8_t* msg1,
                           size_t msg1_len, const uint8_t es[32]) {
  Refusal r;
  if (!tkrtc_lan::make_refusal(es, reason, msg1, msg1_len, r.datagram)) return;
  wire_->send(to, r.datagram.data(), r.datagram.size());
  r.addr = to;
  r.conn_id = conn_id;
  r.time = clocks_.steady_now();
  refusals_.push_back(std::move(r));
  while (refusals_.size() > kMaxRefusals) refusals_.pop_front();
}

bool RefusalMemory::resend_refusal(const sockaddr_in& to, uint32_t conn_id) {
  for (const Refusal& r : refusals_) {
    if (r.conn_id == conn_id && same_endpoint(r.addr, to)) {
      counters_.refusals_resent.fetch_add(1, std::memory_order_relaxed);
      wire_->send(to, r.datagram.data(), r.datagram.size());
      return true;
    }
  }
  return false;
}

void RefusalMemory::expire(Clocks::SteadyTime now) {
  while (!refusals_.empty() && now - refusals_.front().time >= kRefusalMemory) refusals_.pop_front();
}

}  // namespace tkrtc_signaling
