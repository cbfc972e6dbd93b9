/*
 * Turns the fields of each clear signaling datagram into bytes and back, and assembles the
 * prologue that ties a handshake to its message-1 header. Builders return buffers of their own or
 * fixed arrays. Parsers test pointer, length and type before they read a field, and return false
 * with the outputs untouched when a test fails. The views they fill point into the received
 * buffer, so they last only as long as it does.
 */
#include "signaling/datagrams.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/byte_order.h"
#include "protocol_labels.h"

namespace tkrtc_signaling {

// prologue() fills its array with two copies, label then header; equal sizes mean that they
// neither run past its end nor leave zero bytes there.
static_assert(tkrtc_labels::kPrologueLabelLen + kM1HeaderLen == kPrologueLen);

namespace {

Bytes prefixed(uint8_t type, uint32_t conn_id, size_t reserve) {
  Bytes d;
  d.reserve(reserve);
  d.push_back(type);
  tkrtc::put32(d, conn_id);
  return d;
}

}  // namespace

bool parse_prefix(const uint8_t* d, size_t len, DatagramPrefix& out) {
  if (d == nullptr || len < kDgPrefixLen) return false;
  out.type = d[0];
  out.conn_id = tkrtc::get32(d + 1);
  return true;
}

Bytes build_cookie_request(uint32_t conn_id) {
  Bytes d = prefixed(kDgCookieRequest, conn_id, kCookieDatagramLen);
  // The zeros bring the request to the length of the cookie datagram, so the answer is never
  // larger than the request that drew it.
  d.resize(kCookieDatagramLen, 0);
  return d;
}

bool parse_cookie_request(const uint8_t* d, size_t len, uint32_t& conn_id) {
  if (d == nullptr || len != kCookieDatagramLen || d[0] != kDgCookieRequest) return false;
  conn_id = tkrtc::get32(d + 1);
  return true;
}

Bytes build_cookie(uint32_t conn_id, const uint8_t cookie[kCookieLen]) {
  Bytes d = prefixed(kDgCookie, conn_id, kCookieDatagramLen);
  d.insert(d.end(), cookie, cookie + kCookieLen);
  return d;
}

bool parse_cookie(const uint8_t* d, size_t len, uint32_t& conn_id, uint8_t cookie[kCookieLen]) {
  if (d == nullptr || len != kCookieDatagramLen || d[0] != kDgCookie) return false;
  conn_id = tkrtc::get32(d + 1);
  std::memcpy(cookie, d + kDgPrefixLen, kCookieLen);
  return true;
}

M1Header build_m1_header(uint8_t type, uint32_t conn_id, const uint8_t* cookie) {
  M1Header h{};
  h[0] = type;
  tkrtc::store32(h.data() + 1, conn_id);
  if (cookie != nullptr) std::memcpy(h.data() + kDgPrefixLen, cookie, kCookieLen);
  return h;
}

Bytes build_m1(const M1Header& header, const uint8_t* noise, size_t noise_len) {
  Bytes d;
  d.reserve(header.size() + noise_len);
  d.insert(d.end(), header.begin(), header.end());
  if (noise_len > 0) d.insert(d.end(), noise, noise + noise_len);
  return d;
}

// The upper bound matters as much as the lower one, since noise_len is simply whatever follows the
// header. Both e and noise point to the same byte because the Noise message begins with the
// ephemeral key.
bool parse_m1(const uint8_t* d, size_t len, M1View& out) {
  if (d == nullptr || len < kM1MinLen || len > kM1MaxLen) return false;
  if (d[0] != kDgM1 && d[0] != kDgM1Psk) return false;
  out.type = d[0];
  out.conn_id = tkrtc::get32(d + 1);
  out.header = d;
  out.cookie = d + kDgPrefixLen;
  out.e = d + kM1HeaderLen;
  out.noise = d + kM1HeaderLen;
  out.noise_len = len - kM1HeaderLen;
  return true;
}

Bytes build_m1_payload(uint64_t unix_ms, const uint8_t* commitment) {
  Bytes p;
  p.reserve(kM1PayloadRelayLen);
  tkrtc::put64(p, unix_ms);
  if (commitment != nullptr) p.insert(p.end(), commitment, commitment + kKeyLen);
  return p;
}

bool parse_m1_payload(const uint8_t* p, size_t len, bool relay, uint64_t& unix_ms, uint8_t* commitment) {
  // The exact length for the mode is required, so a relayed payload is refused over the LAN and
  // the other way round; the commitment can then be copied without another length test.
  if (p == nullptr || len != (relay ? kM1PayloadRelayLen : kM1PayloadLanLen)) return false;
  unix_ms = tkrtc::get64(p);
  if (relay && commitment != nullptr) std::memcpy(commitment, p + 8, kKeyLen);
  return true;
}

Bytes build_m2(uint32_t conn_id, const uint8_t* noise, size_t noise_len) {
  Bytes d = prefixed(kDgM2, conn_id, kDgPrefixLen + noise_len);
  if (noise_len > 0) d.insert(d.end(), noise, noise + noise_len);
  return d;
}

bool parse_m2(const uint8_t* d, size_t len, bool relay, uint32_t& conn_id, const uint8_t*& noise, size_t& noise_len) {
  if (d == nullptr || len != (relay ? kM2RelayLen : kM2LanLen) || d[0] != kDgM2) return false;
  conn_id = tkrtc::get32(d + 1);
  noise = d + kDgPrefixLen;
  noise_len = len - kDgPrefixLen;
  return true;
}

std::array<uint8_t, kRefusalHeaderLen> build_refusal_header(uint32_t conn_id, uint8_t reason) {
  std::array<uint8_t, kRefusalHeaderLen> h{};
  h[0] = kDgRefusal;
  tkrtc::store32(h.data() + 1, conn_id);
  h[5] = reason;
  return h;
}

// The header comes from the same function that callers can use to compute the tag, so the bytes
// sent and the bytes covered agree.
Bytes build_refusal(uint32_t conn_id, uint8_t reason, const uint8_t tag[kRefusalTagLen]) {
  const auto h = build_refusal_header(conn_id, reason);
  Bytes d(kRefusalLen);
  std::memcpy(d.data(), h.data(), kRefusalHeaderLen);
  std::memcpy(d.data() + kRefusalHeaderLen, tag, kRefusalTagLen);
  return d;
}

Bytes build_untagged_refusal(uint32_t conn_id) {
  const auto h = build_refusal_header(conn_id, kRefuseUnknown);
  return Bytes(h.begin(), h.end());
}

bool parse_refusal(const uint8_t* d, size_t len, RefusalView& out) {
  if (d == nullptr || (len != kRefusalLen && len != kRefusalHeaderLen) || d[0] != kDgRefusal) {
    return false;
  }
  out.conn_id = tkrtc::get32(d + 1);
  out.reason = d[5];
  out.header = d;
  // The length alone tells the two forms apart. With a null tag nothing authenticates the reason,
  // so callers must test for it before they check a tag.
  out.tag = len == kRefusalLen ? d + kRefusalHeaderLen : nullptr;
  return true;
}

void write_data_header(uint8_t out[kDataHeaderLen], uint32_t conn_id, uint64_t seq) {
  out[0] = kDgData;
  tkrtc::store32(out + 1, conn_id);
  tkrtc::store64(out + kDgPrefixLen, seq);
}

// Both fields are only claims of the sender at this point: the header is associated data, so they
// are confirmed once the seal opens.
bool parse_data_header(const uint8_t* d, size_t len, uint32_t& conn_id, uint64_t& seq) {
  if (d == nullptr || len < kDataMinLen || d[0] != kDgData) return false;
  conn_id = tkrtc::get32(d + 1);
  seq = tkrtc::get64(d + kDgPrefixLen);
  return true;
}

// Both sides must pass the header exactly as it was sent. Noise mixes the prologue into the
// handshake hash, so one differing byte, even in the cookie, makes decryption fail.
std::array<uint8_t, kPrologueLen> prologue(const uint8_t header[kM1HeaderLen]) {
  std::array<uint8_t, kPrologueLen> p{};
  std::memcpy(p.data(), tkrtc_labels::kPrologue, tkrtc_labels::kPrologueLabelLen);
  std::memcpy(p.data() + tkrtc_labels::kPrologueLabelLen, header, kM1HeaderLen);
  return p;
}

bool is_lan_source(uint32_t ip_be) {
  const uint32_t ip = ntohl(ip_be);
  return (ip >> 24) == 10 ||                   // 10.0.0.0/8
         (ip >> 20) == ((172u << 4) | 1) ||    // 172.16.0.0/12
         (ip >> 16) == ((169u << 8) | 254) ||  // 169.254.0.0/16
         (ip >> 16) == ((192u << 8) | 168) ||  // 192.168.0.0/16
         (ip >> 24) == 127;                    // 127.0.0.0/8
}

}  // namespace tkrtc_signaling
