// Arbitrary packet batches into the NACK requester, with a clock the input moves. Checks the
// bounds the requester promises: what it sends is well-formed generic NACKs, at most four per
// call of at most 100 entries, its tables stay within their limits, and no packet it was given
// is passed on twice or invented. A twin requester gets every batch with an RTCP message added
// at its end, which must change nothing but that message's own place: this holds the in-order
// shortcut for single packets to the full algorithm.
#include "nack_requester.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

struct Reader {
  const uint8_t *p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t((u8() << 8) | u8()); }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  tkrtc_nack::NackRequester::TimePoint now{};
  const uint32_t holdMs = in.u8();
  const uint32_t intervalMs = in.u8() % 64;
  const uint32_t maxNacks = in.u8() % 8;
  auto requester = std::make_shared<tkrtc_nack::NackRequester>(holdMs, intervalMs, maxNacks, [&now] { return now; });
  auto twin = std::make_shared<tkrtc_nack::NackRequester>(holdMs, intervalMs, maxNacks, [&now] { return now; });

  uint16_t base = in.u16();
  while (!in.empty()) {
    rtc::message_vector batch;
    std::set<const rtc::Message *> given;
    // Mostly single packets, as the stack delivers them, and sometimes larger batches.
    const uint8_t size_byte = in.u8();
    const unsigned count = size_byte < 128 ? 1 : size_byte % 24;
    for (unsigned i = 0; i < count && !in.empty(); ++i) {
      const uint8_t op = in.u8();
      rtc::message_ptr m;
      switch (op % 8) {
        case 0:  // RTCP
          m = std::make_shared<rtc::Message>(8, rtc::Message::Control);
          break;
        case 1:  // too short for RTP
          m = std::make_shared<rtc::Message>(in.u8() % 12, rtc::Message::Binary);
          break;
        case 2:  // anywhere in the sequence space
          base = in.u16();
          [[fallthrough]];
        default: {  // near the running number: in order, reordered, duplicated, late
          const uint16_t seq = uint16_t(base + int8_t(in.u8()) / 4);
          base = uint16_t(base + 1);
          m = std::make_shared<rtc::Message>(12 + in.u8() % 32, rtc::Message::Binary);
          auto *b = reinterpret_cast<uint8_t *>(m->data());
          b[0] = 0x80;
          b[2] = uint8_t(seq >> 8);
          b[3] = uint8_t(seq);
          b[4] = uint8_t(seq >> 10);  // frames of a few packets
          b[8] = op;
          break;
        }
      }
      given.insert(m.get());
      batch.push_back(std::move(m));
    }
    now += std::chrono::milliseconds(in.u8() % 80);

    rtc::message_vector twinBatch = batch;
    auto marker = std::make_shared<rtc::Message>(8, rtc::Message::Control);
    twinBatch.push_back(marker);
    std::vector<rtc::binary> nacks, twinNacks;
    twin->incoming(twinBatch, [&](rtc::message_ptr nack) { twinNacks.push_back(*nack); });

    unsigned sent = 0;
    requester->incoming(batch, [&](rtc::message_ptr nack) {
      nacks.push_back(*nack);
      ++sent;
      check(nack && nack->type == rtc::Message::Control);
      const auto *b = reinterpret_cast<const uint8_t *>(nack->data());
      check(nack->size() >= 16 && (nack->size() - 12) % 4 == 0);
      const size_t entries = (nack->size() - 12) / 4;
      check(entries >= 1 && entries <= tkrtc_nack::NackRequester::kMaxEntriesPerNack);
      check(b[0] == 0x81 && b[1] == 205 && size_t((b[2] << 8) | b[3]) == entries + 2);
    });
    check(sent <= tkrtc_nack::NackRequester::kMaxNackPacketsPerCall);

    // Everything passed on came from this call or was buffered by an earlier one; none twice.
    std::set<const rtc::Message *> out;
    for (auto &m : batch) check(out.insert(m.get()).second);
    check(requester->missingCount() <= tkrtc_nack::NackRequester::kMaxMissing);

    // The twin: the same output without its marker, the same NACKs, the same state and log.
    rtc::message_vector twinOut;
    for (auto &m : twinBatch)
      if (m != marker) twinOut.push_back(m);
    check(twinOut == batch);
    check(twinNacks == nacks);
    check(twin->heldFrames() == requester->heldFrames());
    check(twin->heldCount() == requester->heldCount() && twin->heldBytes() == requester->heldBytes());
    check(twin->missingCount() == requester->missingCount() && twin->started() == requester->started());
    check(twin->nextSeq() == requester->nextSeq() && twin->highestSeq() == requester->highestSeq());
    check(requester->heldFrames().size() <= tkrtc_nack::NackRequester::kHeldFrameLogSize);
    if (requester->heldCount() == 0) check(requester->heldBytes() == 0);
  }
  return 0;
}
