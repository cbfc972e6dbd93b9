// The viewer's side: the dialing loop with its pauses, backoff and warnings, and one dial:
// cookie exchange (LAN), Noise message 1 resent until message 2 or a signed refusal answers
// it, then the record channel.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "noise/noise.h"
#include "base/byte_order.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"
#include "signaling/refusal_tag.h"
#include "signaling/reports.h"
#include "signaling/transport.h"

using namespace std::chrono_literals;
using namespace tkrtc_signaling;

namespace {

// One dial waits this long for the cookie and the answer together.
constexpr auto kDialTime = std::chrono::nanoseconds(4'000'000'000);
// Cookie requests and message 1 go out again while unanswered.
constexpr auto kResendAfter = std::chrono::nanoseconds(499'999'999);
constexpr int kReceiveSliceMs = 100;
// A cookie younger than this is used again instead of asking for a new one.
constexpr auto kCookieReuse = 20s;
// A dial may take at most this many fresh cookies before it gives up on them.
constexpr int kMaxRenewals = 3;

constexpr auto kRedialPause = 300ms;
// Backoff after a refused or failed dial: 2 s doubling to 16 s.
constexpr int kBackoffBaseMs = 2000;
constexpr int kBackoffMaxMs = 16000;
// The first warning comes once the host has been silent this long, then at most every 10 s.
constexpr auto kFirstWarning = std::chrono::nanoseconds(3'999'999'999);
constexpr auto kWarningInterval = 10s;

// Sends one datagram at once and again whenever its last send is older than kResendAfter.
// Paced on the real clock, like every wait.
class Resender {
 public:
  void send_if_due(tkrtc_signaling::Wire& wire, const sockaddr_in& to, const Bytes& d) {
    const auto now = std::chrono::steady_clock::now();
    if (sent_ && now - last_ <= kResendAfter) return;
    wire.send(to, d.data(), d.size());
    last_ = now;
    sent_ = true;
  }
  void send_next_at_once() { sent_ = false; }

 private:
  bool sent_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

void SignalingTransport::run_offerer() {
  SteadyTime reference = steady_now();
  SteadyTime last_warning = reference;
  bool warned = false;
  bool first = true;
  if (!is_running()) return;

  for (;;) {
    if (!first || !link_.first_uses_existing_pc()) {
      if (first) link_.end_pc();
      while (!link_.build_pc()) {
        if (!pause(kRedialPause)) return;
      }
    }

    const int result = run_handshake();
    if (result == 1) {
      failures = 0;
      reference = steady_now();
      link_.create_offer();
      read_loop();
      close_conn();
      link_.end_pc();
      if (enrollment_refused.load()) break;
      if (is_running()) pause(kRedialPause);
      warned = false;
    } else {
      link_.end_pc();
      if (enrollment_refused.load()) break;
      std::chrono::milliseconds delay = kRedialPause;
      if (result < 0) {
        delay = std::chrono::milliseconds(std::min(kBackoffBaseMs << std::min(failures, 4), kBackoffMaxMs));
        ++failures;
      } else {
        const SteadyTime now = steady_now();
        if ((!warned && now - reference > kFirstWarning) || (warned && now - last_warning >= kWarningInterval)) {
          if (relay) {
            report(TKRTC_ERR_SIGNALING, "no answer from the Mac over the relay");
          } else {
            char text[160];
            std::snprintf(text, sizeof text,
                          "can't reach Mac at %s:%u \xE2\x80\x94 is it casting on this Wi-Fi, with a current app?",
                          host.c_str(), static_cast<unsigned>(port));
            report(TKRTC_ERR_SIGNALING, text);
          }
          warned = true;
          last_warning = now;
        }
      }
      if (is_running()) pause(delay);
    }
    first = false;
    if (!is_running()) return;
  }

  // The host refused these glasses' enrollment: report the failed state and dial no more
  // until the application stops and starts the signaling again.
  link_.failed();
}

int SignalingTransport::run_handshake() {
  {
    std::lock_guard<std::mutex> lock(channel_mutex);
    channel.reset();
    channel_open = false;
    has_sas_nonce = false;
    OPENSSL_cleanse(sas_nonce.data(), sas_nonce.size());
  }

  Key priv{};
  Key host_pub{};
  Key psk{};
  const Wipe wipe_priv(priv.data(), priv.size());
  const Wipe wipe_host(host_pub.data(), host_pub.size());
  const Wipe wipe_psk(psk.data(), psk.size());
  if (!link_.viewer_identity(priv, host_pub, psk, enrolling)) {
    report(TKRTC_ERR_SIGNALING, "no viewer identity set");
    return -1;
  }

  uint8_t id_bytes[4];
  const bool drawn = RAND_bytes(id_bytes, sizeof id_bytes) == 1;
  ERR_clear_error();
  if (!drawn) return -1;
  const uint32_t conn_id = tkrtc::get32(id_bytes);

  // Relayed signaling: a nonce per dial, committed to in message 1 and revealed in the offer.
  Key nonce{};
  Key commitment{};
  const Wipe wipe_nonce(nonce.data(), nonce.size());
  if (relay) {
    if (enrolling) {
      report(TKRTC_ERR_SIGNALING, "enrollment codes are for built-in signaling; external signaling takes the host's key");
      return -1;
    }
    const bool nonce_ok = RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
    ERR_clear_error();
    if (!nonce_ok || !sas_commitment(nonce.data(), commitment.data())) return -1;
  }

  const SteadyTime start = steady_now();
  const auto dial_open = [&] { return is_running() && steady_now() - start < kDialTime; };
  std::vector<uint8_t> buf(kMaxDatagram);
  sockaddr_in from{};

  if (!relay) {
    if (has_cookie && steady_now() - cookie_time < kCookieReuse) {
      // Reused: the host accepts a cookie for the rest of its epoch and the next.
    } else {
      has_cookie = false;
      const Bytes request = build_cookie_request(conn_id);
      Resender requests;
      while (!has_cookie && dial_open()) {
        requests.send_if_due(*wire, host_addr, request);
        from = sockaddr_in{};
        const ssize_t n = wire->recv(buf.data(), buf.size(), kReceiveSliceMs, from);
        if (n < 0) return 0;
        uint32_t got_id = 0;
        uint8_t got[kCookieLen];
        if (parse_cookie(buf.data(), static_cast<size_t>(n), got_id, got) && got_id == conn_id &&
            same_endpoint(from, host_addr)) {
          std::memcpy(cookie.data(), got, kCookieLen);
          has_cookie = true;
          cookie_time = steady_now();
        }
      }
      if (!has_cookie) return 0;
    }
  }

  // Message 1, rebuilt (new ephemeral key, fresh time) only when a new cookie arrives.
  std::unique_ptr<tkrtc_noise::Handshake> hs;
  M1Header header{};
  Bytes m1;
  uint8_t es[32];
  const Wipe wipe_es(es, sizeof es);
  const auto build_m1_datagram = [&]() -> bool {
    header = build_m1_header(enrolling ? kDgM1Psk : kDgM1, conn_id, relay ? nullptr : cookie.data());
    const auto pro = prologue(header.data());
    const Bytes payload =
        build_m1_payload(static_cast<uint64_t>(clocks_.wall_ms()), relay ? commitment.data() : nullptr);
    hs = std::make_unique<tkrtc_noise::Handshake>();
    Bytes noise;
    if (!hs->initiate(enrolling ? tkrtc_noise::IKpsk1 : tkrtc_noise::IK, pro.data(), pro.size(), priv.data(),
                      host_pub.data(), enrolling ? psk.data() : nullptr, nullptr) ||
        !hs->write_message(payload.data(), payload.size(), noise) || !hs->initiator_es(es)) {
      return false;
    }
    m1 = build_m1(header, noise.data(), noise.size());
    return true;
  };
  if (!build_m1_datagram()) return -1;
  counters_.dials.fetch_add(1);

  Resender sends;
  int renewals = 0;
  bool ignored_answer = false;
  while (dial_open()) {
    sends.send_if_due(*wire, host_addr, m1);
    from = sockaddr_in{};
    const ssize_t got = wire->recv(buf.data(), buf.size(), kReceiveSliceMs, from);
    if (got < 0) return 0;
    const auto n = static_cast<size_t>(got);
    if (n < kDgPrefixLen || tkrtc::get32(buf.data() + 1) != conn_id) continue;
    if (!relay && !same_endpoint(from, host_addr)) continue;

    switch (buf[0]) {
      case kDgM2: {
        std::vector<uint8_t> payload;
        if (!hs->try_read_message(buf.data() + kDgPrefixLen, n - kDgPrefixLen, payload)) {
          ignored_answer = true;  // not from the host we expect; its real answer may follow
          break;
        }
        if (payload.size() != m2_payload_len(relay)) {
          report(TKRTC_ERR_SIGNALING, "pairing handshake failed (unexpected message 2)");
          return -1;
        }
        Key sas{};
        const Wipe wipe_sas(sas.data(), sas.size());
        if (relay && !sas_input(hs->hash(), nonce.data(), payload.data(), sas.data())) return -1;
        tkrtc_noise::CipherState send_cs;
        tkrtc_noise::CipherState recv_cs;
        if (!hs->split(send_cs, recv_cs)) return -1;
        auto ch = std::make_shared<Channel>(wire, host_addr, conn_id, std::move(send_cs), std::move(recv_cs), relay);
        {
          std::lock_guard<std::mutex> lock(channel_mutex);
          channel = std::move(ch);
          channel_open = true;
          sas_nonce = nonce;
          has_sas_nonce = relay;
        }
        if (relay) link_.sas(host_pub, sas);
        return 1;
      }
      case kDgRefusal: {
        if (!tkrtc_lan::check_refusal(es, buf.data(), n, header.data(), m1.data() + kM1HeaderLen)) {
          ignored_answer = true;  // untagged, or signed for another message 1: anyone could send it
          break;
        }
        const uint8_t reason = buf[5];
        if (reason == kRefuseClock) {
          report(TKRTC_ERR_SIGNALING,
                 "the Mac refused the handshake: its clock and the TAVIK' disagree by over 5 minutes");
        } else if (reason == kRefuseUnknown) {
          report(TKRTC_ERR_SIGNALING, "pairing handshake failed (are these glasses enrolled on this Mac?)");
        } else if ((reason == kRefuseCode || reason == kRefuseDenied) && enrolling) {
          if (!enrollment_refused.exchange(true)) {
            report(TKRTC_ERR_ENROLLMENT_REFUSED,
                   reason == kRefuseDenied ? reports::kEnrollDenied : reports::kEnrollCodeRefused);
          }
        } else {
          report(TKRTC_ERR_SIGNALING, "the Mac refused the handshake");
        }
        return -1;
      }
      case kDgCookie: {
        uint8_t fresh[kCookieLen];
        uint32_t got_id = 0;
        if (relay || !parse_cookie(buf.data(), n, got_id, fresh) || renewals >= kMaxRenewals ||
            std::memcmp(fresh, cookie.data(), kCookieLen) == 0) {
          break;
        }
        std::memcpy(cookie.data(), fresh, kCookieLen);
        has_cookie = true;
        cookie_time = steady_now();
        if (!build_m1_datagram()) return -1;
        ++renewals;
        sends.send_next_at_once();  // the new message 1
        break;
      }
      default:
        break;
    }
  }

  has_cookie = false;
  if (ignored_answer) {
    report(TKRTC_ERR_SIGNALING, "ignored an answer this Mac didn't sign (a refusal or message 2); redialing");
    return -1;
  }
  return 0;
}
