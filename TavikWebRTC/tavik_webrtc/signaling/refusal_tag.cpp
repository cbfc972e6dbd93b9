#include "signaling/refusal_tag.h"

#include <cstring>

#include "base/byte_order.h"
#include "noise/noise.h"
#include "protocol_labels.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"

namespace tkrtc_lan {

using namespace tkrtc_signaling;

bool refusal_tag(const uint8_t es[32], const uint8_t refusal[6], const uint8_t* msg1_header, size_t header_len,
                 const uint8_t e[32], uint8_t out[kRefusalTagLen]) {
  if (es == nullptr || refusal == nullptr || msg1_header == nullptr || e == nullptr || out == nullptr ||
      header_len != kM1HeaderLen) {
    return false;
  }
  uint8_t ikm[kRefusalHeaderLen + kM1HeaderLen + kKeyLen];
  std::memcpy(ikm, refusal, kRefusalHeaderLen);
  std::memcpy(ikm + kRefusalHeaderLen, msg1_header, kM1HeaderLen);
  std::memcpy(ikm + kRefusalHeaderLen + kM1HeaderLen, e, kKeyLen);
  return tkrtc_noise::hkdf_sha256(es, kKeyLen, ikm, sizeof(ikm),
                                  reinterpret_cast<const uint8_t*>(tkrtc_labels::kRefusalTag),
                                  tkrtc_labels::kRefusalTagLabelLen, out, kRefusalTagLen);
}

bool make_refusal(const uint8_t es[32], uint8_t reason, const uint8_t* msg1, size_t msg1_len,
                  std::vector<uint8_t>& out) {
  if (msg1 == nullptr || msg1_len < kM1MinLen) return false;
  const uint32_t conn_id = tkrtc::get32(msg1 + 1);
  const auto header = build_refusal_header(conn_id, reason);
  uint8_t tag[kRefusalTagLen];
  if (!refusal_tag(es, header.data(), msg1, kM1HeaderLen, msg1 + kM1HeaderLen, tag)) return false;
  out = build_refusal(conn_id, reason, tag);
  return true;
}

bool check_refusal(const uint8_t es[32], const uint8_t* refusal, size_t refusal_len, const uint8_t msg1_header[21],
                   const uint8_t e[32]) {
  RefusalView v;
  if (!parse_refusal(refusal, refusal_len, v) || v.tag == nullptr) return false;
  // The refusal must name the connection of the message it answers; the tag covers both.
  if (v.conn_id != tkrtc::get32(msg1_header + 1)) return false;
  uint8_t expect[kRefusalTagLen];
  if (!refusal_tag(es, v.header, msg1_header, kM1HeaderLen, e, expect)) return false;
  return tkrtc_noise::equal(expect, v.tag, kRefusalTagLen);
}

}  // namespace tkrtc_lan
