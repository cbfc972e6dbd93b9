// Builders and parsers of the clear signaling datagrams, side by side, and the Noise
// prologue. Parsers check type and length only and return views into the caller's buffer;
// what the fields mean (cookies, keys, times) is judged by the handshake and the defences.
#ifndef TKRTC_SIGNALING_DATAGRAMS_H
#define TKRTC_SIGNALING_DATAGRAMS_H

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "signaling/limits.h"

namespace tkrtc_signaling {

using Bytes = std::vector<uint8_t>;
using M1Header = std::array<uint8_t, kM1HeaderLen>;

// Type byte and connection id of any datagram of at least kDgPrefixLen bytes.
struct DatagramPrefix {
  uint8_t type = 0;
  uint32_t conn_id = 0;
};
bool parse_prefix(const uint8_t* d, size_t len, DatagramPrefix& out);

// Cookie request (type 6): exactly kCookieDatagramLen bytes; the kCookieLen trailing bytes are sent as zeros and
// not examined on receipt.
Bytes build_cookie_request(uint32_t conn_id);
bool parse_cookie_request(const uint8_t* d, size_t len, uint32_t& conn_id);

// Cookie (type 7): exactly kCookieDatagramLen bytes.
Bytes build_cookie(uint32_t conn_id, const uint8_t cookie[kCookieLen]);
bool parse_cookie(const uint8_t* d, size_t len, uint32_t& conn_id, uint8_t cookie[kCookieLen]);

// Message 1 (types 8 and 9): the clear header (kM1HeaderLen bytes), then the Noise message. A null cookie
// writes the kCookieLen zero bytes of relayed signaling.
M1Header build_m1_header(uint8_t type, uint32_t conn_id, const uint8_t* cookie);
Bytes build_m1(const M1Header& header, const uint8_t* noise, size_t noise_len);

struct M1View {
  uint8_t type = 0;
  uint32_t conn_id = 0;
  const uint8_t* header = nullptr;  // the kM1HeaderLen clear bytes, bound into the prologue
  const uint8_t* cookie = nullptr;  // kCookieLen bytes
  const uint8_t* e = nullptr;       // the initiator's ephemeral public key, kKeyLen bytes
  const uint8_t* noise = nullptr;   // the Noise message, from e to the end
  size_t noise_len = 0;
};
// Types 8 and 9 of kM1MinLen..kM1MaxLen bytes.
bool parse_m1(const uint8_t* d, size_t len, M1View& out);

// Message-1 payload in clear: Unix milliseconds, plus the SAS commitment when relayed.
Bytes build_m1_payload(uint64_t unix_ms, const uint8_t* commitment /* null over the LAN */);
// Exactly kM1PayloadLanLen bytes over the LAN, kM1PayloadRelayLen relayed; commitment may be null when not wanted.
bool parse_m1_payload(const uint8_t* p, size_t len, bool relay, uint64_t& unix_ms, uint8_t* commitment);

// Message 2 (type 3): prefix and the Noise message (e, then the sealed payload).
Bytes build_m2(uint32_t conn_id, const uint8_t* noise, size_t noise_len);
// Exactly kM2LanLen bytes over the LAN, kM2RelayLen relayed.
bool parse_m2(const uint8_t* d, size_t len, bool relay, uint32_t& conn_id, const uint8_t*& noise, size_t& noise_len);
// The clear message-2 payload: empty over the LAN, the host's SAS nonce (kM2PayloadRelayLen
// bytes) relayed.
inline size_t m2_payload_len(bool relay) { return relay ? kM2PayloadRelayLen : kM2PayloadLanLen; }

// Refusal (type 4): [4][conn id][reason] followed by the tag (kRefusalTagLen bytes), or the untagged
// answer to types 1 and 2.
std::array<uint8_t, kRefusalHeaderLen> build_refusal_header(uint32_t conn_id, uint8_t reason);
Bytes build_refusal(uint32_t conn_id, uint8_t reason, const uint8_t tag[kRefusalTagLen]);
Bytes build_untagged_refusal(uint32_t conn_id);

struct RefusalView {
  uint32_t conn_id = 0;
  uint8_t reason = 0;
  const uint8_t* header = nullptr;  // the kRefusalHeaderLen bytes the tag covers
  const uint8_t* tag = nullptr;     // null for the untagged form
};
// Exactly kRefusalLen bytes (tagged) or kRefusalHeaderLen (untagged).
bool parse_refusal(const uint8_t* d, size_t len, RefusalView& out);

// Whether a type-1 or type-2 datagram of this length earns the untagged answer.
inline bool legacy_answer_due(size_t len) { return len >= kLegacyAnswerMinLen; }

// Data datagram (type 5): the header (kDataHeaderLen bytes) that is also the seal's associated data.
void write_data_header(uint8_t out[kDataHeaderLen], uint32_t conn_id, uint64_t seq);
// Type 5 of at least kDataMinLen bytes.
bool parse_data_header(const uint8_t* d, size_t len, uint32_t& conn_id, uint64_t& seq);

// The Noise prologue: the protocol label, then the message-1 header as sent.
std::array<uint8_t, kPrologueLen> prologue(const uint8_t header[kM1HeaderLen]);

// The LAN host answers only private, link-local and loopback IPv4 sources. ip_be is the
// address as it sits in sockaddr_in (network byte order).
bool is_lan_source(uint32_t ip_be);

// Same IPv4 address and port (the rest of sockaddr_in is padding).
inline bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_DATAGRAMS_H
