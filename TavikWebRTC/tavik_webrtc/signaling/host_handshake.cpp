// The host's side of a viewer's arrival: the Noise responder answers a message 1 that passed
// the dispatcher's checks, the viewer's first channel message confirms the handshake, and a
// one-slot hand-over gives the confirmed viewer to the host main loop, which serves one viewer
// after another, each with a peer connection of its own.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "noise/noise.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"
#include "signaling/reports.h"
#include "signaling/transport.h"

using namespace std::chrono_literals;
using namespace tkrtc_signaling;

namespace {

// A viewer must send its offer this soon after message 2.
constexpr auto kConfirmWindow = 10s;

}  // namespace

void SignalingTransport::handshake(const uint8_t* msg1, size_t len, const sockaddr_in& from, uint32_t conn_id) {
  const bool enroll = msg1[0] == kDgM1Psk;
  Key host_key{};
  Key psk{};
  uint8_t es[32];
  const Wipe wipe_key(host_key.data(), host_key.size());
  const Wipe wipe_psk(psk.data(), psk.size());
  const Wipe wipe_es(es, sizeof es);

  bool has_psk = false;
  if (!link_.host_identity(host_key, enroll, psk, has_psk, clocks_.wall_seconds())) {
    report(TKRTC_ERR_SIGNALING, "no host identity set");
    return;
  }

  counters_.handshakes.fetch_add(1, std::memory_order_relaxed);
  const uint8_t* e = msg1 + kM1HeaderLen;
  if (!tkrtc_noise::dh(host_key.data(), e, es)) return;
  if (enroll && !has_psk) {
    report(TKRTC_ERR_SIGNALING, "enrollment refused: no current enrollment code");
    refuse(from, conn_id, kRefuseCode, msg1, len, es);
    return;
  }

  const auto pro = prologue(msg1);
  tkrtc_noise::Handshake hs;
  std::vector<uint8_t> payload;
  if (!hs.respond(enroll ? tkrtc_noise::IKpsk1 : tkrtc_noise::IK, pro.data(), pro.size(), host_key.data(),
                  enroll ? psk.data() : nullptr, nullptr) ||
      !hs.read_message(msg1 + kM1HeaderLen, len - kM1HeaderLen, payload)) {
    if (enroll) {
      report(TKRTC_ERR_SIGNALING, "enrollment refused: wrong code");
      refuse(from, conn_id, kRefuseCode, msg1, len, es);
    } else {
      report(TKRTC_ERR_SIGNALING, "pairing handshake failed");
      refuse(from, conn_id, kRefuseUnknown, msg1, len, es);
    }
    return;
  }

  uint64_t stamp = 0;
  Key commitment{};
  if (!parse_m1_payload(payload.data(), payload.size(), relay, stamp, commitment.data())) {
    report(TKRTC_ERR_SIGNALING, "pairing handshake failed (unexpected message 1)");
    return;
  }
  const int64_t now_ms = clocks_.wall_ms();
  // Exactly kClockSkewMs either way is still accepted.
  const bool in_window = stamp <= static_cast<uint64_t>(INT64_MAX) &&
                         static_cast<int64_t>(stamp) >= now_ms - kClockSkewMs &&
                         static_cast<int64_t>(stamp) <= now_ms + kClockSkewMs;
  if (!in_window) {
    report(TKRTC_ERR_SIGNALING,
           "refused a handshake whose time is more than 5 minutes from this Mac's (a replay, or a clock off)");
    refuse(from, conn_id, kRefuseClock, msg1, len, es);
    return;
  }
  replay.remember(e, static_cast<int64_t>(stamp), now_ms);

  auto conn = std::make_shared<HostConn>();
  std::memcpy(conn->peer_key.data(), hs.remote_static(), conn->peer_key.size());
  if (!enroll) {
    // Enrollment connections are judged against the list at confirmation instead.
    if (!is_enrolled(conn->peer_key)) {
      report(TKRTC_ERR_SIGNALING, "refused glasses that are not enrolled on this host");
      refuse(from, conn_id, kRefuseUnknown, msg1, len, es);
      return;
    }
    if (!relay) {
      budget.trust(from.sin_addr.s_addr,
                   std::chrono::duration_cast<std::chrono::milliseconds>(steady_now().time_since_epoch()).count());
    }
  }
  if (relay) {
    conn->commitment = commitment;
    const bool drawn = RAND_bytes(conn->host_nonce.data(), static_cast<int>(conn->host_nonce.size())) == 1;
    ERR_clear_error();
    if (!drawn) return;
  }

  std::vector<uint8_t> noise2;
  const uint8_t none = 0;
  if (!hs.write_message(relay ? conn->host_nonce.data() : &none, m2_payload_len(relay), noise2)) return;
  std::memcpy(conn->sas.data(), hs.hash(), conn->sas.size());
  tkrtc_noise::CipherState send_cs;
  tkrtc_noise::CipherState recv_cs;
  if (!hs.split(send_cs, recv_cs)) return;

  conn->addr = from;
  conn->conn_id = conn_id;
  conn->enrollment = enroll;
  if (enroll) conn->psk = psk;
  conn->msg2 = build_m2(conn_id, noise2.data(), noise2.size());
  conn->channel = std::make_shared<Channel>(wire, from, conn_id, std::move(send_cs), std::move(recv_cs), relay);
  conn->deadline.store(steady_now() + kConfirmWindow);

  // At most one connection awaits confirmation: the newest handshake wins.
  ChannelPtr older;
  {
    std::lock_guard<std::mutex> lock(conns_mutex);
    for (const auto& c : conns) {
      if (c->state.load() == AwaitingConfirm) {
        older = c->channel;
        break;
      }
    }
    conns.push_back(conn);
  }
  if (older) drop_conn(older);
  wire->send(from, conn->msg2.data(), conn->msg2.size());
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
      Key viewer_nonce{};
      Key expect{};
      Key sas{};
      const Wipe wipe_nonce(viewer_nonce.data(), viewer_nonce.size());
      const Wipe wipe_sas(sas.data(), sas.size());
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
    confirm_enrollment(std::move(v));
  else
    offer_vetted(std::move(v));
}

void SignalingTransport::offer_vetted(Vetted v) {
  ChannelPtr replaced;
  {
    std::lock_guard<std::mutex> lock(vetted_mutex);
    if (vetted_ready.load() && vetted.conn) replaced = vetted.conn->channel;
    v.conn->state.store(Offered);
    vetted.clear();
    vetted = std::move(v);
    vetted_ready.store(true);
  }
  // Also ends the read loop of the viewer being served: the newer one takes over.
  vetted_cv.notify_all();
  if (replaced) drop_conn(replaced);
}

bool SignalingTransport::take_vetted(Vetted& out) {
  std::unique_lock<std::mutex> lock(vetted_mutex);
  vetted_cv.wait(lock, [this] { return vetted_ready.load() || !is_running(); });
  if (!is_running() || !vetted_ready.load()) return false;
  out = std::move(vetted);
  vetted.clear();
  vetted_ready.store(false);
  return true;
}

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

    v.conn->state.store(Taken);
    {
      std::lock_guard<std::mutex> lock(channel_mutex);
      channel = v.conn->channel;
      channel_open = true;
    }

    // An enrolled key becomes the connected peer; the secret its key claimed is used up.
    if (link_.serve_peer(v.key)) {
      if (relay) link_.sas(v.key, v.conn->sas);
      pending_message.set = true;
      pending_message.type = kMsgOffer;
      pending_message.payload = std::move(v.offer);
      read_loop();
      pending_message = PendingMessage{};
      close_conn();
      link_.peer_gone();
    } else {
      report(TKRTC_ERR_SIGNALING, reports::kGlassesRemoved);
      close_conn();
    }
    link_.end_pc();
  }
  if (io_thread.joinable()) io_thread.join();
}
