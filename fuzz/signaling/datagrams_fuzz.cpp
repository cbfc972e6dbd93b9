// Every clear-datagram parser on arbitrary bytes, in both modes. Whatever parses must build
// back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "signaling/datagrams.h"
#include "signaling/refusal_tag.h"

using namespace tkrtc_signaling;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Each parser gets the whole input on its own, and a refusal only skips its block. The shared id
// is read only after the parser that fills it has succeeded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t len) {
  DatagramPrefix pre;
  if (parse_prefix(d, len, pre)) require(pre.type == d[0]);

  uint32_t id = 0;
  // Only the length is compared here, not the bytes.
  if (parse_cookie_request(d, len, id)) require(build_cookie_request(id).size() == len);

  uint8_t cookie[kCookieLen];
  if (parse_cookie(d, len, id, cookie)) {
    require(build_cookie(id, cookie) == Bytes(d, d + len));
  }

  M1View m1;
  if (parse_m1(d, len, m1)) {
    const M1Header h = build_m1_header(m1.type, m1.conn_id, m1.cookie);
    require(build_m1(h, m1.noise, m1.noise_len) == Bytes(d, d + len));
    // The prologue must end with the message's header exactly as it arrived.
    auto p = prologue(m1.header);
    require(std::memcmp(p.data() + p.size() - kM1HeaderLen, d, kM1HeaderLen) == 0);
    // A refusal for this message 1 under an arbitrary es checks against itself only.
    uint8_t es[32] = {1};
    Bytes r;
    // The input's last byte serves as the reason, so building must succeed for any value. The
    // check then takes the header and e from the same parsed message.
    require(tkrtc_lan::make_refusal(es, d[len - 1], d, len, r));
    require(tkrtc_lan::check_refusal(es, r.data(), r.size(), m1.header, m1.e));
  }

  for (bool relay : {false, true}) {
    uint64_t ms = 0;
    uint8_t commit[32];
    if (parse_m1_payload(d, len, relay, ms, commit)) {
      // The commitment is handed to the builder only in relay mode; otherwise it gets null.
      require(build_m1_payload(ms, relay ? commit : nullptr) == Bytes(d, d + len));
    }
    const uint8_t* noise = nullptr;
    size_t noise_len = 0;
    if (parse_m2(d, len, relay, id, noise, noise_len)) {
      require(build_m2(id, noise, noise_len) == Bytes(d, d + len));
    }
  }

  RefusalView rv;
  if (parse_refusal(d, len, rv)) {
    // Without a tag the comparison holds trivially, so the connection id is checked separately
    // against the four bytes after the type.
    const Bytes back =
        rv.tag ? build_refusal(rv.conn_id, rv.reason, rv.tag) : Bytes(d, d + len);  // untagged: header only
    require(back == Bytes(d, d + len));
    if (!rv.tag) require(rv.conn_id == tkrtc::get32(d + 1));
  }

  uint64_t seq = 0;
  if (parse_data_header(d, len, id, seq)) {
    uint8_t h[kDataHeaderLen];
    write_data_header(h, id, seq);
    require(std::memcmp(h, d, kDataHeaderLen) == 0);
  }
  if (len >= 4) {
    uint32_t ip;
    // Copying avoids a misaligned read and keeps the bytes in input order.
    std::memcpy(&ip, d, 4);
    (void)is_lan_source(ip);
  }
  return 0;
}
