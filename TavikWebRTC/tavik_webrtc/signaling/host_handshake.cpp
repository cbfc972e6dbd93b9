// The host's side of a viewer's arrival: the Noise responder answers a message 1 that passed
// the dispatcher's checks, the viewer's first channel message confirms the handshake, and a
// one-slot hand-over gives the confirmed viewer to the host main loop, which serves one viewer
// after another, each with a peer connection of its own.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>
#include <vector>

#include "noise/noise.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"
#include "signaling/reports.h"
#include "signaling/timings.h"
#include "signaling/transport.h"

using namespace std::chrono_literals;
using namespace tkrtc_signaling;
using namespace tkrtc_signaling::timings;

// One message 1 being answered; its secrets wipe themselves on every way out.
struct SignalingTransport::Answer {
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
  Key commitment{};
  std::shared_ptr<HostConn> conn;
};

SignalingTransport::HandshakeResult SignalingTransport::handshake(const uint8_t* msg1, size_t len,
                                                                  const sockaddr_in& from, uint32_t conn_id) {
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
std::optional<SignalingTransport::HandshakeResult> SignalingTransport::responder_keys(Answer& a) {
  if (!link_.host_identity(a.host_key, a.enroll, a.psk, a.has_psk, clocks_.wall_seconds())) {
    report(TKRTC_ERR_SIGNALING, "no host identity set");
    return HandshakeResult::Dropped;
  }
  counters_.handshakes.fetch_add(1, std::memory_order_relaxed);
  if (!tkrtc_noise::dh(a.host_key.data(), a.msg1 + kM1HeaderLen, a.es.data())) return HandshakeResult::Dropped;
  if (a.enroll && !a.has_psk) {
    report(TKRTC_ERR_SIGNALING, "enrollment refused: no current enrollment code");
    refuse(a.from, a.conn_id, kRefuseCode, a.msg1, a.len, a.es.data());
    return HandshakeResult::Refused;
  }
  return std::nullopt;
}

// The Noise responder reads message 1; its payload must have the right size and a time
// within the skew this host accepts.
std::optional<SignalingTransport::HandshakeResult> SignalingTransport::read_message1(Answer& a) {
  const auto pro = prologue(a.msg1);
  std::vector<uint8_t> payload;
  if (!a.hs.respond(a.enroll ? tkrtc_noise::IKpsk1 : tkrtc_noise::IK, pro.data(), pro.size(), a.host_key.data(),
                    a.enroll ? a.psk.data() : nullptr, nullptr) ||
      !a.hs.read_message(a.msg1 + kM1HeaderLen, a.len - kM1HeaderLen, payload)) {
    if (a.enroll) {
      report(TKRTC_ERR_SIGNALING, "enrollment refused: wrong code");
      refuse(a.from, a.conn_id, kRefuseCode, a.msg1, a.len, a.es.data());
    } else {
      report(TKRTC_ERR_SIGNALING, "pairing handshake failed");
      refuse(a.from, a.conn_id, kRefuseUnknown, a.msg1, a.len, a.es.data());
    }
    return HandshakeResult::Refused;
  }
  if (!parse_m1_payload(payload.data(), payload.size(), relay, a.stamp, a.commitment.data())) {
    report(TKRTC_ERR_SIGNALING, "pairing handshake failed (unexpected message 1)");
    return HandshakeResult::Dropped;
  }
  const int64_t now_ms = clocks_.wall_ms();
  // Exactly kClockSkewMs either way is still accepted.
  const bool in_window = a.stamp <= static_cast<uint64_t>(INT64_MAX) &&
                         static_cast<int64_t>(a.stamp) >= now_ms - kClockSkewMs &&
                         static_cast<int64_t>(a.stamp) <= now_ms + kClockSkewMs;
  if (!in_window) {
    report(TKRTC_ERR_SIGNALING,
           "refused a handshake whose time is more than 5 minutes from this Mac's (a replay, or a clock off)");
    refuse(a.from, a.conn_id, kRefuseClock, a.msg1, a.len, a.es.data());
    return HandshakeResult::Refused;
  }
  replay.remember(a.msg1 + kM1HeaderLen, static_cast<int64_t>(a.stamp), now_ms);
  return std::nullopt;
}

// A plain handshake must come from an enrolled key; an enrollment is judged at confirmation.
std::optional<SignalingTransport::HandshakeResult> SignalingTransport::admit_viewer(Answer& a) {
  a.conn = std::make_shared<HostConn>();
  std::memcpy(a.conn->peer_key.data(), a.hs.remote_static(), a.conn->peer_key.size());
  if (!a.enroll) {
    if (!enrollment.is_enrolled(a.conn->peer_key)) {
      report(TKRTC_ERR_SIGNALING, "refused glasses that are not enrolled on this host");
      refuse(a.from, a.conn_id, kRefuseUnknown, a.msg1, a.len, a.es.data());
      return HandshakeResult::Refused;
    }
    if (!relay) {
      budget.trust(a.from.sin_addr.s_addr,
                   std::chrono::duration_cast<std::chrono::milliseconds>(steady_now().time_since_epoch()).count());
    }
  }
  if (relay) {
    a.conn->commitment = a.commitment;
    const bool drawn = RAND_bytes(a.conn->host_nonce.data(), static_cast<int>(a.conn->host_nonce.size())) == 1;
    ERR_clear_error();
    if (!drawn) return HandshakeResult::Dropped;
  }
  return std::nullopt;
}

// Message 2, the channel, and the new connection in the table (the newest unconfirmed one
// wins).
SignalingTransport::HandshakeResult SignalingTransport::answer_message2(Answer& a) {
  HostConn& conn = *a.conn;
  std::vector<uint8_t> noise2;
  const uint8_t none = 0;
  if (!a.hs.write_message(relay ? conn.host_nonce.data() : &none, m2_payload_len(relay), noise2)) {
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
  conn.channel = std::make_shared<Channel>(wire, a.from, a.conn_id, std::move(send_cs), std::move(recv_cs), relay);
  conn.deadline.store(steady_now() + kConfirmWindow);

  // At most one connection awaits confirmation: the newest handshake wins.
  const ChannelPtr older = conns.add(a.conn);
  if (older) drop_conn(older);
  wire->send(a.from, conn.msg2.data(), conn.msg2.size());
  return HandshakeResult::Answered;
}

void SignalingTransport::confirm(const std::shared_ptr<HostConn>& conn) {
  uint8_t type = 0;
  std::string payload;
  if (!conn->channel->pop_message(type, payload)) return;  // not complete yet
  if (type != kMsgOffer || payload.empty()) {
    report(TKRTC_ERR_SIGNALING, "a signaling peer did not confirm the handshake");
    drop_conn(conn->channel);
    return;
  }
  if (relay) {
    // The offer opens the commitment of message 1; only then is the SAS input derived.
    bool opened = payload.size() > kKeyLen;
    if (opened) {
      SecretKey viewer_nonce{};
      Key expect{};
      SecretKey sas{};
      std::memcpy(viewer_nonce.data(), payload.data(), kKeyLen);
      opened = sas_commitment(viewer_nonce.data(), expect.data()) &&
               CRYPTO_memcmp(expect.data(), conn->commitment.data(), kKeyLen) == 0 &&
               sas_input(conn->sas.data(), viewer_nonce.data(), conn->host_nonce.data(), sas.data());
      if (opened) conn->sas = sas;
    }
    if (!opened) {
      report(TKRTC_ERR_SIGNALING, "a signaling peer's offer did not open its commitment");
      drop_conn(conn->channel);
      return;
    }
    payload.erase(0, kKeyLen);
  }

  Vetted v;
  v.conn = conn;
  v.key = conn->peer_key;
  v.offer = std::move(payload);
  if (conn->enrollment)
    enrollment.confirm_enrollment(std::move(v));
  else
    offer_vetted(std::move(v));
}

void SignalingTransport::offer_vetted(Vetted v) {
  // Confirmed directly, or after the application's decision.
  v.conn->move_to(Offered, {AwaitingConfirm, AwaitingDecision});
  // Also ends the read loop of the viewer being served: the newer one takes over.
  const ChannelPtr replaced = handover.offer(std::move(v));
  if (replaced) drop_conn(replaced);
}

bool SignalingTransport::take_vetted(Vetted& out) { return handover.take(out); }

void SignalingTransport::run_answerer() {
  try {
    io_thread = std::thread([this] {
      try {
        io_loop();
      } catch (...) {
        // An allocation failure ends the io thread; stop() still joins it.
      }
    });
  } catch (...) {
    report(TKRTC_ERR_SIGNALING, reports::kThreadFailed);
    return;
  }

  bool first = true;
  while (is_running()) {
    Vetted v;
    if (!take_vetted(v)) break;

    if (!first || !link_.first_uses_existing_pc()) {
      if (first) link_.end_pc();
      if (!link_.build_pc()) {
        first = false;
        drop_conn(v.conn->channel);
        continue;
      }
    }
    first = false;

    v.conn->move_to(Taken, {Offered});
    session_.open(v.conn->channel);

    // An enrolled key becomes the connected peer; the secret its key claimed is used up.
    if (link_.serve_peer(v.key)) {
      if (relay) link_.sas(v.key, v.conn->sas);
      session_.set_pending(kMsgOffer, std::move(v.offer));
      session_.read_loop();
      session_.clear_pending();
      session_.close_conn();
      link_.peer_gone();
    } else {
      report(TKRTC_ERR_SIGNALING, reports::kGlassesRemoved);
      session_.close_conn();
    }
    link_.end_pc();
  }
  if (io_thread.joinable()) io_thread.join();
}
