// The host's side of a viewer's arrival (responder.h): the Noise responder answers a message 1
// that passed the listener's checks, and the viewer's first channel message confirms the
// handshake.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "noise/noise.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"
#include "signaling/reports.h"
#include "signaling/responder.h"
#include "signaling/sas.h"
#include "signaling/timings.h"

using namespace std::chrono_literals;
using namespace tkrtc_signaling::timings;

namespace tkrtc_signaling {

Responder::Responder(const SessionLink& link, const Clocks& clocks, bool relay, const std::shared_ptr<Wire>& wire,
                     Counters& counters, ConnTable& conns, tkrtc_lan::ReplayGuard& replay, RefusalMemory& refusals,
                     EnrollmentGate& enrollment, Callbacks callbacks)
    : link_(link),
      clocks_(clocks),
      relay_(relay),
      wire_(wire),
      counters_(counters),
      conns_(conns),
      replay_(replay),
      refusals_(refusals),
      enrollment_(enrollment),
      cb_(std::move(callbacks)) {}

// One message 1 being answered; its secrets wipe themselves on every way out.
struct Responder::Answer {
  const uint8_t* msg1 = nullptr;
  size_t len = 0;
  sockaddr_in from{};
  uint32_t conn_id = 0;
  bool enroll = false;
  SecretKey host_key{};
  SecretKey psk{};
  bool has_psk = false;
  SecretKey es{};
  tkrtc_noise::Handshake hs;
  uint64_t stamp = 0;
  HostConn::Key commitment{};
  std::shared_ptr<HostConn> conn;
};

HandshakeResult Responder::handshake(const uint8_t* msg1, size_t len, const sockaddr_in& from, uint32_t conn_id) {
  Answer a;
  a.msg1 = msg1;
  a.len = len;
  a.from = from;
  a.conn_id = conn_id;
  a.enroll = msg1[0] == kDgM1Psk;
  if (auto ended = responder_keys(a)) return *ended;
  if (auto ended = read_message1(a)) return *ended;
  if (auto ended = admit_viewer(a)) return *ended;
  return answer_message2(a);
}

// The host key, the Diffie-Hellman with the viewer's ephemeral key (which also keys the
// refusal tag) and, for an enrollment, the secret that must still serve.
std::optional<HandshakeResult> Responder::responder_keys(Answer& a) {
  if (!link_.host_identity(a.host_key, a.enroll, a.psk, a.has_psk, clocks_.wall_seconds())) {
    report(TKRTC_ERR_SIGNALING, "no host identity set");
    return HandshakeResult::Dropped;
  }
  counters_.handshakes.fetch_add(1, std::memory_order_relaxed);
  if (!tkrtc_noise::dh(a.host_key.data(), a.msg1 + kM1HeaderLen, a.es.data())) return HandshakeResult::Dropped;
  if (a.enroll && !a.has_psk) {
    report(TKRTC_ERR_SIGNALING, "enrollment refused: no current enrollment code");
    refusals_.refuse(a.from, a.conn_id, kRefuseCode, a.msg1, a.len, a.es.data());
    return HandshakeResult::Refused;
  }
  return std::nullopt;
}

// The Noise responder reads message 1; its payload must have the right size and a time
// within the skew this host accepts.
std::optional<HandshakeResult> Responder::read_message1(Answer& a) {
  const auto pro = prologue(a.msg1);
  std::vector<uint8_t> payload;
  if (!a.hs.respond(a.enroll ? tkrtc_noise::IKpsk1 : tkrtc_noise::IK, pro.data(), pro.size(), a.host_key.data(),
                    a.enroll ? a.psk.data() : nullptr, nullptr) ||
      !a.hs.read_message(a.msg1 + kM1HeaderLen, a.len - kM1HeaderLen, payload)) {
    if (a.enroll) {
      report(TKRTC_ERR_SIGNALING, "enrollment refused: wrong code");
      refusals_.refuse(a.from, a.conn_id, kRefuseCode, a.msg1, a.len, a.es.data());
    } else {
      report(TKRTC_ERR_SIGNALING, "pairing handshake failed");
      refusals_.refuse(a.from, a.conn_id, kRefuseUnknown, a.msg1, a.len, a.es.data());
    }
    return HandshakeResult::Refused;
  }
  if (!parse_m1_payload(payload.data(), payload.size(), relay_, a.stamp, a.commitment.data())) {
    report(TKRTC_ERR_SIGNALING, "pairing handshake failed (unexpected message 1)");
    return HandshakeResult::Dropped;
  }
  const int64_t now_ms = clocks_.wall_ms();
  // Exactly kClockSkewMs either way is still accepted.
  const bool in_window = a.stamp <= static_cast<uint64_t>(INT64_MAX) &&
                         static_cast<int64_t>(a.stamp) >= now_ms - kClockSkewMs &&
                         static_cast<int64_t>(a.stamp) <= now_ms + kClockSkewMs;
  if (!in_window) {
    static_assert(kClockSkewMs % 60000 == 0, "the report names the clock tolerance in whole minutes");
    static const std::string text = std::string(reports::kHandshakeTimeRefusedPrefix) +
                                    std::to_string(kClockSkewMs / 60000) + reports::kHandshakeTimeRefusedSuffix;
    report(TKRTC_ERR_SIGNALING, text.c_str());
    refusals_.refuse(a.from, a.conn_id, kRefuseClock, a.msg1, a.len, a.es.data());
    return HandshakeResult::Refused;
  }
  replay_.remember(a.msg1 + kM1HeaderLen, static_cast<int64_t>(a.stamp), now_ms);
  return std::nullopt;
}

// A plain handshake must come from an enrolled key; an enrollment is judged at confirmation.
std::optional<HandshakeResult> Responder::admit_viewer(Answer& a) {
  a.conn = std::make_shared<HostConn>();
  std::memcpy(a.conn->peer_key.data(), a.hs.remote_static(), a.conn->peer_key.size());
  if (!a.enroll) {
    if (!enrollment_.is_enrolled(a.conn->peer_key)) {
      report(TKRTC_ERR_SIGNALING, "refused glasses that are not enrolled on this host");
      refusals_.refuse(a.from, a.conn_id, kRefuseUnknown, a.msg1, a.len, a.es.data());
      return HandshakeResult::Refused;
    }
    if (!relay_) {
      cb_.trust(a.from);
    }
  }
  if (relay_) {
    a.conn->commitment = a.commitment;
    const bool drawn = RAND_bytes(a.conn->host_nonce.data(), static_cast<int>(a.conn->host_nonce.size())) == 1;
    ERR_clear_error();
    if (!drawn) return HandshakeResult::Dropped;
  }
  return std::nullopt;
}

// Message 2, the channel, and the new connection in the table (the newest unconfirmed one
// wins).
HandshakeResult Responder::answer_message2(Answer& a) {
  HostConn& conn = *a.conn;
  std::vector<uint8_t> noise2;
  const uint8_t none = 0;
  if (!a.hs.write_message(relay_ ? conn.host_nonce.data() : &none, m2_payload_len(relay_), noise2)) {
    return HandshakeResult::Dropped;
  }
  std::memcpy(conn.sas.data(), a.hs.hash(), conn.sas.size());
  tkrtc_noise::CipherState send_cs;
  tkrtc_noise::CipherState recv_cs;
  if (!a.hs.split(send_cs, recv_cs)) return HandshakeResult::Dropped;

  conn.addr = a.from;
  conn.conn_id = a.conn_id;
  conn.enrollment = a.enroll;
  if (a.enroll) conn.psk = a.psk;
  conn.msg2 = build_m2(a.conn_id, noise2.data(), noise2.size());
  // Its ages (silence, give-up, keep-alive) follow the engine's clock, its resends real time.
  conn.channel = std::make_shared<Channel>(wire_, a.from, a.conn_id, std::move(send_cs), std::move(recv_cs), relay_,
                                           clocks_.steady, Clocks::real_now);
  conn.deadline.store(steady_now() + kConfirmWindow);

  // At most one connection awaits confirmation: the newest handshake wins.
  const std::shared_ptr<Channel> older = conns_.add(a.conn);
  if (older) conns_.drop_conn(older);
  wire_->send(a.from, conn.msg2.data(), conn.msg2.size());
  // At most a few a second pass the handshake budget, and only at the debug level.
  link_.log(tkrtc::LogLevel::Debug, "answered the handshake of glasses %s; waiting for their offer",
            tkrtc::short_public_key(conn.peer_key.data()).c_str());
  return HandshakeResult::Answered;
}

void Responder::confirm(const std::shared_ptr<HostConn>& conn) {
  uint8_t type = 0;
  std::string payload;
  if (!conn->channel->pop_message(type, payload)) return;  // not complete yet
  if (type != kMsgOffer || payload.empty()) {
    report(TKRTC_ERR_SIGNALING, "a signaling peer did not confirm the handshake");
    conns_.drop_conn(conn->channel);
    return;
  }
  if (relay_) {
    // The offer opens the commitment of message 1; only then is the SAS input derived.
    bool opened = payload.size() > kKeyLen;
    if (opened) {
      SecretKey viewer_nonce{};
      HostConn::Key expect{};
      SecretKey sas{};
      std::memcpy(viewer_nonce.data(), payload.data(), kKeyLen);
      opened = sas_commitment(viewer_nonce.data(), expect.data()) &&
               CRYPTO_memcmp(expect.data(), conn->commitment.data(), kKeyLen) == 0 &&
               sas_input(conn->sas.data(), viewer_nonce.data(), conn->host_nonce.data(), sas.data());
      if (opened) conn->sas = sas;
    }
    if (!opened) {
      report(TKRTC_ERR_SIGNALING, "a signaling peer's offer did not open its commitment");
      conns_.drop_conn(conn->channel);
      return;
    }
    payload.erase(0, kKeyLen);
  }

  link_.log(tkrtc::LogLevel::Info, "handshake done: glasses %s confirmed%s",
            tkrtc::short_public_key(conn->peer_key.data()).c_str(),
            conn->enrollment ? " with the enrollment secret" : "");
  Vetted v;
  v.conn = conn;
  v.key = conn->peer_key;
  v.offer = std::move(payload);
  if (conn->enrollment)
    enrollment_.confirm_enrollment(std::move(v));
  else
    cb_.offer_vetted(std::move(v));
}

}  // namespace tkrtc_signaling
