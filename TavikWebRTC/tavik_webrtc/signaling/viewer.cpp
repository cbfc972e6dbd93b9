// The viewer's side: the dialing loop with its pauses, backoff and warnings, and one dial:
// cookie exchange (LAN), Noise message 1 resent until message 2 or a signed refusal answers
// it, then the record channel.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "noise/noise.h"
#include "signaling/datagrams.h"
#include "signaling/dialer.h"
#include "signaling/limits.h"
#include "signaling/refusal_tag.h"
#include "signaling/reports.h"
#include "signaling/sas.h"
#include "signaling/timings.h"

using namespace std::chrono_literals;
using namespace tkrtc_signaling::timings;

namespace tkrtc_signaling {

namespace {

// Sends one datagram at once and again whenever its last send is kResendAfter old.
// Paced on the real clock, like every wait.
class Resender {
 public:
  // Meant to be called on every pass of a receive loop: the first call sends, and later ones do
  // nothing until 500 ms have passed. With 100 ms receive slices that means a resend about every
  // fifth quiet pass.
  void send_if_due(tkrtc_signaling::Wire& wire, const sockaddr_in& to, const Bytes& d) {
    const auto now = std::chrono::steady_clock::now();
    if (sent_ && now - last_ < kResendAfter) return;
    wire.send(to, d.data(), d.size());
    last_ = now;
    sent_ = true;
  }
  // For when the datagram itself has changed: the new bytes go out on the next pass instead of
  // waiting out the old one's 500 ms.
  void send_next_at_once() { sent_ = false; }

 private:
  bool sent_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

Dialer::Dialer(const SessionLink& link, const Clocks& clocks, bool relay, const std::shared_ptr<Wire>& wire,
               ReadLoop& session, std::atomic<uint64_t>& dials, Callbacks callbacks)
    : link_(link),
      clocks_(clocks),
      relay_(relay),
      wire_(wire),
      session_(session),
      dials_(dials),
      cb_(std::move(callbacks)) {}

// The transport calls this from open_viewer_socket, before start creates the main thread, so the
// dialing thread can read these fields without a lock. Relayed signaling opens no socket and never
// gets here.
void Dialer::aim(const sockaddr_in& addr, std::string host, uint16_t port) {
  host_addr_ = addr;
  host_ = std::move(host);
  port_ = port;
}

// Reached from a refusal during a dial (on_refusal) and from the read loop's callback during a
// session. The exchange lets only the first caller report; the flag stays set and makes
// run_offerer leave its loop.
void Dialer::enrollment_refused_once(bool denied) {
  if (!enrollment_refused_.exchange(true)) {
    report(TKRTC_ERR_ENROLLMENT_REFUSED, denied ? reports::kEnrollDenied : reports::kEnrollCodeRefused);
  }
}

// Body of the viewer's main thread. Each round needs a peer connection, makes one dial, runs the
// session if the dial connected, and ends the peer connection either way. A stop returns directly;
// only an enrollment refusal breaks out and reaches link_.failed().
void Dialer::run_offerer() {
  pacer_.begin(steady_now());
  bool first = true;
  if (!is_running()) return;
  if (relay_)
    link_.log(tkrtc::LogLevel::Info, "dialing the host over the relay (send_signal)");
  else
    link_.log(tkrtc::LogLevel::Info, "dialing %s:%u", host_.c_str(), static_cast<unsigned>(port_));

  for (;;) {
    // Only the first round may take over a peer connection that already exists. Every later round
    // builds one, because both branches below end the old one.
    if (!first || !link_.first_uses_existing_pc()) {
      if (first) link_.end_pc();
      while (!link_.build_pc()) {
        if (!pause(kRedialPause)) return;
      }
    }

    const DialResult result = run_handshake();
    if (result == DialResult::Connected) {
      pacer_.handshake_done(steady_now());
      link_.log(tkrtc::LogLevel::Info, "handshake done: the host is authenticated; sending the offer%s",
                enrolling_ ? " (enrolling: the host's application decides)" : "");
      // on_message2 has already opened the channel in session_, so the offer has a way out as soon
      // as it is created.
      link_.create_offer();
      session_.read_loop(enrolling_);
      session_.close_conn();
      link_.end_pc();
      // Tested before the pause, so a refusal received during the session ends the dialing at
      // once.
      if (enrollment_refused_.load()) break;
      if (is_running()) pause(kRedialPause);
      pacer_.session_ended();
    } else {
      link_.end_pc();
      if (enrollment_refused_.load()) break;
      std::chrono::milliseconds delay = kRedialPause;
      // A failed dial backs off through the pacer. An unanswered one keeps the flat 300 ms pause,
      // so a silent host is dialed about every 4.3 s (4 s of dial plus the pause), and the pacer
      // decides only whether a warning is due.
      if (result == DialResult::Failed) {
        delay = pacer_.failed();
      } else if (pacer_.unanswered(steady_now())) {
        if (relay_) {
          report(TKRTC_ERR_SIGNALING, "no answer from the Mac over the relay");
        } else {
          char text[160];
          // host_ has passed inet_pton by now, so it has at most 15 characters and the text fits
          // the buffer. The escapes are the UTF-8 bytes of a dash.
          std::snprintf(text, sizeof text,
                        "can't reach Mac at %s:%u \xE2\x80\x94 is it casting on this Wi-Fi, with a current app?",
                        host_.c_str(), static_cast<unsigned>(port_));
          report(TKRTC_ERR_SIGNALING, text);
        }
      }
      // Each dial is a line only at the debug level: a silent host means one every few
      // seconds, and on_error already warns (at most every kWarningInterval).
      link_.log(tkrtc::LogLevel::Debug, "dial %s; the next in %lld ms",
                result == DialResult::Failed ? "refused or failed" : "unanswered",
                static_cast<long long>(delay.count()));
      if (is_running()) pause(delay);
    }
    first = false;
    if (!is_running()) return;
  }

  // The host refused these glasses' enrollment: report the failed state and dial no more
  // until the application stops and starts the signaling again.
  link_.failed();
}

// One dial's own state; it lives as long as run_handshake, and its secrets wipe themselves.
struct Dialer::Dial {
  SecretKey priv{};
  SecretKey host_pub{};
  SecretKey psk{};
  uint32_t conn_id = 0;
  SecretKey nonce{};  // relayed signaling: committed to in message 1, revealed in the offer
  Key commitment{};
  // Set once per dial, so cookie renewals do not extend the deadline.
  SteadyTime start{};
  std::unique_ptr<tkrtc_noise::Handshake> hs;
  M1Header header{};
  Bytes m1;
  SecretKey es{};  // to check refusals
  int renewals = 0;
  // Turns a timeout into Failed instead of NoAnswer, which means backoff rather than a quick
  // redial.
  bool ignored_answer = false;
};

// The steps return an empty optional to go on and a result to end the dial. dials_ counts only
// dials that got as far as a built message 1, so one that never received a cookie is not counted.
DialResult Dialer::run_handshake() {
  session_.reset();
  Dial dial;
  if (auto ended = prepare_dial(dial)) return *ended;
  if (!relay_) {
    if (auto ended = fetch_cookie(dial)) return *ended;
  }
  if (!build_message1(dial)) return DialResult::Failed;
  dials_.fetch_add(1);
  return await_answer(dial);
}

std::optional<DialResult> Dialer::prepare_dial(Dial& dial) {
  if (!link_.viewer_identity(dial.priv, dial.host_pub, dial.psk, enrolling_)) {
    report(TKRTC_ERR_SIGNALING, "no viewer identity set");
    return DialResult::Failed;
  }
  uint8_t id_bytes[4];
  const bool drawn = RAND_bytes(id_bytes, sizeof id_bytes) == 1;
  // A failed draw leaves entries in OpenSSL's per-thread error queue; clearing them keeps later
  // calls on this thread from seeing stale errors.
  ERR_clear_error();
  if (!drawn) return DialResult::Failed;
  // Random for each dial, so late answers to an earlier dial are told apart by their id and
  // dropped.
  dial.conn_id = tkrtc::get32(id_bytes);

  // Relayed signaling: a nonce per dial, committed to in message 1 and revealed in the offer.
  if (relay_) {
    if (enrolling_) {
      report(TKRTC_ERR_SIGNALING,
             "enrollment codes are for built-in signaling; external signaling takes the host's key");
      return DialResult::Failed;
    }
    const bool nonce_ok = RAND_bytes(dial.nonce.data(), static_cast<int>(dial.nonce.size())) == 1;
    ERR_clear_error();
    if (!nonce_ok || !sas_commitment(dial.nonce.data(), dial.commitment.data())) return DialResult::Failed;
  }
  dial.start = steady_now();
  return std::nullopt;
}

// Checked between receives of at most 100 ms, which bounds how late a stop or the deadline is
// noticed.
bool Dialer::dial_open(const Dial& dial) const { return is_running() && steady_now() - dial.start < kDialTime; }

// LAN only. Reuse mostly follows a dial that was answered, since await_answer forgets the cookie
// when its time runs out.
std::optional<DialResult> Dialer::fetch_cookie(Dial& dial) {
  // Reused: the host accepts a cookie for the rest of its epoch and the next.
  if (has_cookie_ && steady_now() - cookie_time_ < kCookieReuse) return std::nullopt;
  has_cookie_ = false;
  const Bytes request = build_cookie_request(dial.conn_id);
  std::vector<uint8_t> buf(kMaxDatagram);
  Resender requests;
  while (!has_cookie_ && dial_open(dial)) {
    requests.send_if_due(*wire_, host_addr_, request);
    sockaddr_in from{};
    const ssize_t n = wire_->recv(buf.data(), buf.size(), static_cast<int>(kDialReceiveSlice.count()), from);
    // Zero means a quiet slice and leads back to the resend check; a negative value means the
    // socket is dead, so waiting out the dial would gain nothing.
    if (n < 0) return DialResult::NoAnswer;
    uint32_t got_id = 0;
    uint8_t got[kCookieLen];
    if (parse_cookie(buf.data(), static_cast<size_t>(n), got_id, got) && got_id == dial.conn_id &&
        same_endpoint(from, host_addr_)) {
      std::memcpy(cookie_.data(), got, kCookieLen);
      has_cookie_ = true;
      cookie_time_ = steady_now();
    }
  }
  if (!has_cookie_) return DialResult::NoAnswer;
  return std::nullopt;
}

// Message 1, rebuilt (new ephemeral key, fresh time) only when a new cookie arrives.
bool Dialer::build_message1(Dial& dial) {
  // The cookie travels in the header on the LAN; over the relay there is none, and the payload
  // carries the nonce commitment instead. The prologue is derived from this header and both ends
  // must hash the same one, so a changed cookie needs a whole new handshake, not a patched header.
  dial.header = build_m1_header(enrolling_ ? kDgM1Psk : kDgM1, dial.conn_id, relay_ ? nullptr : cookie_.data());
  const auto pro = prologue(dial.header.data());
  const Bytes payload =
      build_m1_payload(static_cast<uint64_t>(clocks_.wall_ms()), relay_ ? dial.commitment.data() : nullptr);
  // Replaces any earlier handshake of this dial; a message 2 answering the previous message 1 can
  // no longer be read.
  dial.hs = std::make_unique<tkrtc_noise::Handshake>();
  Bytes noise;
  if (!dial.hs->initiate(enrolling_ ? tkrtc_noise::IKpsk1 : tkrtc_noise::IK, pro.data(), pro.size(), dial.priv.data(),
                         dial.host_pub.data(), enrolling_ ? dial.psk.data() : nullptr, nullptr) ||
      !dial.hs->write_message(payload.data(), payload.size(), noise) || !dial.hs->initiator_es(dial.es.data())) {
    return false;
  }
  dial.m1 = build_m1(dial.header, noise.data(), noise.size());
  return true;
}

// Waits for the first answer that proves itself. The handlers return an empty optional for
// anything unauthenticated, so a forged datagram cannot end the dial while the real answer may
// still come.
DialResult Dialer::await_answer(Dial& dial) {
  std::vector<uint8_t> buf(kMaxDatagram);
  Resender sends;
  while (dial_open(dial)) {
    sends.send_if_due(*wire_, host_addr_, dial.m1);
    sockaddr_in from{};
    const ssize_t got = wire_->recv(buf.data(), buf.size(), static_cast<int>(kDialReceiveSlice.count()), from);
    if (got < 0) return DialResult::NoAnswer;
    const auto n = static_cast<size_t>(got);
    // The length test must come first, as get32 reads the four bytes after the type. It also drops
    // the zero of a quiet slice.
    if (n < kDgPrefixLen || tkrtc::get32(buf.data() + 1) != dial.conn_id) continue;
    if (!relay_ && !same_endpoint(from, host_addr_)) continue;

    switch (buf[0]) {
      case kDgM2:
        if (auto ended = on_message2(dial, buf.data(), n)) return *ended;
        break;
      case kDgRefusal:
        if (auto ended = on_refusal(dial, buf.data(), n)) return *ended;
        break;
      case kDgCookie: {
        uint8_t fresh[kCookieLen];
        uint32_t got_id = 0;
        // The id was already matched above. An identical cookie is a duplicate, and rebuilding for
        // it would discard a handshake whose answer may be on its way. After three renewals a
        // fourth cookie is ignored, which bounds the rebuilding.
        if (relay_ || !parse_cookie(buf.data(), n, got_id, fresh) || dial.renewals >= kMaxRenewals ||
            std::memcmp(fresh, cookie_.data(), kCookieLen) == 0) {
          break;
        }
        std::memcpy(cookie_.data(), fresh, kCookieLen);
        has_cookie_ = true;
        cookie_time_ = steady_now();
        if (!build_message1(dial)) return DialResult::Failed;
        ++dial.renewals;
        sends.send_next_at_once();  // the new message 1
        break;
      }
      default:
        break;
    }
  }

  // The next dial asks for a new cookie instead of repeating one that brought no valid answer.
  has_cookie_ = false;
  if (dial.ignored_answer) {
    report(TKRTC_ERR_SIGNALING, "ignored an answer this Mac didn't sign (a refusal or message 2); redialing");
    return DialResult::Failed;
  }
  return DialResult::NoAnswer;
}

std::optional<DialResult> Dialer::on_message2(Dial& dial, const uint8_t* d, size_t n) {
  std::vector<uint8_t> payload;
  // The same handshake object is tried again on the next message 2, so a failed read must leave
  // its state usable.
  if (!dial.hs->try_read_message(d + kDgPrefixLen, n - kDgPrefixLen, payload)) {
    dial.ignored_answer = true;  // not from the host we expect; its real answer may follow
    return std::nullopt;
  }
  // The message has been authenticated by now, so a wrong size is the host's own and ends the dial
  // instead of being ignored.
  if (payload.size() != m2_payload_len(relay_)) {
    report(TKRTC_ERR_SIGNALING, "pairing handshake failed (unexpected message 2)");
    return DialResult::Failed;
  }
  SecretKey sas{};
  if (relay_ && !sas_input(dial.hs->hash(), dial.nonce.data(), payload.data(), sas.data())) return DialResult::Failed;
  tkrtc_noise::CipherState send_cs;
  tkrtc_noise::CipherState recv_cs;
  if (!dial.hs->split(send_cs, recv_cs)) return DialResult::Failed;
  // Its ages (silence, give-up, keep-alive) follow the engine's clock, its resends real time.
  auto ch = std::make_shared<Channel>(wire_, host_addr_, dial.conn_id, std::move(send_cs), std::move(recv_cs), relay_,
                                      clocks_.steady, Clocks::real_now);
  session_.open(std::move(ch), dial.nonce.data());
  if (relay_) link_.sas(dial.host_pub, sas);
  return DialResult::Connected;
}

std::optional<DialResult> Dialer::on_refusal(Dial& dial, const uint8_t* d, size_t n) {
  // The check covers the current header and the Noise bytes behind it, so after a renewal a
  // refusal of the earlier message 1 no longer counts. The reason byte is read only once this has
  // passed.
  if (!tkrtc_lan::check_refusal(dial.es.data(), d, n, dial.header.data(), dial.m1.data() + kM1HeaderLen)) {
    dial.ignored_answer = true;  // untagged, or signed for another message 1: anyone could send it
    return std::nullopt;
  }
  const uint8_t reason = d[5];
  if (reason == kRefuseClock) {
    // Division drops the remainder: 120000 ms would read as 2 minutes, but 90000 ms would wrongly
    // read as 1.
    static_assert(kClockSkewMs % 60000 == 0, "the refusal names the clock tolerance in whole minutes");
    static const std::string text =
        std::string(reports::kClockRefusedPrefix) + std::to_string(kClockSkewMs / 60000) + " minutes";
    report(TKRTC_ERR_SIGNALING, text.c_str());
  } else if (reason == kRefuseUnknown) {
    report(TKRTC_ERR_SIGNALING, "pairing handshake failed (are these glasses enrolled on this Mac?)");
  } else if ((reason == kRefuseCode || reason == kRefuseDenied) && enrolling_) {
    // The one refusal that stops dialing for good. The same reasons outside enrollment fall to the
    // general report below, and the loop backs off and dials again.
    enrollment_refused_once(reason == kRefuseDenied);
  } else {
    report(TKRTC_ERR_SIGNALING, "the Mac refused the handshake");
  }
  return DialResult::Failed;
}

}  // namespace tkrtc_signaling
