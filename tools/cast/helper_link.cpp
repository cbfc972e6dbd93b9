/*
 * Turns typed calls into dictionary messages for the helper process and turns its messages back
 * into statuses and events. Each request starts as a dictionary holding its operation number,
 * gains its arguments under short string names, and goes through request(), which blocks for the
 * reply; feed_signal() alone sends without one. Events are read separately by next_event(), which
 * filters and decodes them. The names and value types here are the wire format, so both ends must
 * change together.
 */
#include "helper_link.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tavik_webrtc.h"

namespace tkrtc_cast {

namespace {

using tkrtc_platform::Client;
using tkrtc_platform::Type;
using tkrtc_platform::Value;
using namespace std::chrono_literals;

// Long enough for a session start, which opens sockets and builds a peer connection.
constexpr auto kReplyTimeout = 20s;

Value op(int64_t n) {
  Value d = Value::dictionary();
  d.set_int64("op", n);
  return d;
}

void put_key(Value& d, std::string_view name, const Key32& key) {
  d.set_data(name, key.data(), key.data() + key.size());
}

// The keys are joined back to back with no count or separator, so the receiver has to work out
// their number from the length. An empty list becomes empty data under the same name, not a
// missing entry.
void put_keys(Value& d, std::string_view name, const std::vector<Key32>& keys) {
  std::vector<uint8_t> joined;
  for (const Key32& k : keys) joined.insert(joined.end(), k.begin(), k.end());
  d.set_data(name, std::move(joined));
}

void put_settings(Value& d, const SessionSettings& s) {
  d.set_uint64("kbps", s.kbps);
  d.set_uint64("fps", s.fps);
  d.set_bool("h265", s.h265);
  d.set_bool("audio", s.audio);
}

// Only data of exactly the key's size is accepted; a missing or differently sized entry returns
// false and leaves out untouched.
bool get_key(const Value& d, std::string_view name, Key32& out) {
  const std::vector<uint8_t>* bytes = d.get_data(name);
  if (bytes == nullptr || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

std::string describe_status(int64_t status) {
  // Not a status the helper sent, so no number: only what happened.
  if (status == kNoReply)
    return "no reply: the helper closed the connection (it serves only applications signed by its own team; "
           "its log says why: syslog, or its standard error without a syslog socket or with --log-stderr)";
  const char* words = nullptr;
  // The helper's own statuses and the library's TKRTC_ERR_ codes share this switch, so a new
  // helper status must not reuse a library value: two equal case labels do not compile.
  switch (status) {
    case 0:
      words = "done";
      break;
    case -1:
      words = "the helper found the request malformed";
      break;
    case -2:
      words = "no session on this connection";
      break;
    case 1:
      words = "the library did not create the session";
      break;
    case 2:
      words = "the library refused the host key or the enrolled keys";
      break;
    case 3:
      words = "the library refused the signaling endpoint or could not start (is the address in use?)";
      break;
    case 4:
      words = "this connection already has a session";
      break;
    case TKRTC_ERR_NOMEM:
      words = "library: out of memory";
      break;
    case TKRTC_ERR_SIGNALING:
      words = "library: a session description failed";
      break;
    case TKRTC_ERR_TRANSPORT:
      words = "library: a WebRTC-stack call failed";
      break;
    case TKRTC_ERR_NOT_CONNECTED:
      words = "library: not connected";
      break;
    case TKRTC_ERR_MISMATCH:
      words = "library: the codes differ";
      break;
    case TKRTC_ERR_CRYPTO:
      words = "library: a cryptographic failure";
      break;
    default:
      // The number is still printed in front of these words, so a status added on the helper's
      // side stays identifiable.
      words = "an unknown status";
      break;
  }
  return std::to_string(status) + " (" + words + ")";
}

std::optional<std::string> HelperLink::socket_path(std::string* error) {
  return tkrtc_platform::service_socket_path(kHelperService, false, error);
}

// Each round checks the path again before connecting, so a socket file that disappears during the
// wait ends it at once. The deadline is tested only after an attempt, so even a patience of zero
// makes one try.
std::unique_ptr<HelperLink> HelperLink::connect(const std::string& path, std::chrono::milliseconds patience,
                                                std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Waiting helps only a helper that has made its socket and is about to answer; without a
    // socket file nothing will answer however long this waits.
    struct stat st {};
    // lstat does not follow symbolic links, so a link that points to a socket is refused below as
    // not being a socket.
    if (::lstat(path.c_str(), &st) != 0) {
      if (error != nullptr) *error = path + ": " + std::strerror(errno) + ": no helper is listening there";
      return nullptr;
    }
    if (!S_ISSOCK(st.st_mode)) {
      if (error != nullptr) *error = path + ": not a socket";
      return nullptr;
    }
    std::unique_ptr<Client> client = Client::connect_path(path, error);
    if (client) return std::unique_ptr<HelperLink>(new HelperLink(std::move(client)));
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(50ms);
  }
}

// Blocks the caller for up to kReplyTimeout. A missing reply, a reply that is not a dictionary and
// one without "r" all become kNoReply, so that value does not tell whether the helper carried out
// the request.
int64_t HelperLink::request(const Value& message) {
  std::optional<Value> reply = client_->send_with_reply(message, kReplyTimeout);
  if (!reply || reply->type() != Type::dictionary) return kNoReply;
  return reply->get_int64("r").value_or(kNoReply);
}

int64_t HelperLink::listen(const SessionSettings& s, const std::string& bind, uint16_t port, const Key32& host_private,
                           const std::vector<Key32>& enrolled) {
  Value d = op(1);
  put_settings(d, s);
  d.set_string("bind", bind);
  d.set_uint64("port", port);
  put_key(d, "hkey", host_private);
  put_keys(d, "keys", enrolled);
  return request(d);
}

// Takes the single admitted key under "peer", where listen() sends a list under "keys". The ICE
// server addresses travel as an array of strings in the caller's order.
int64_t HelperLink::connect_external(const SessionSettings& s, const Key32& host_private, const Key32& peer,
                                     const std::vector<std::string>& ice_servers) {
  Value d = op(2);
  put_settings(d, s);
  Value ice = Value::array();
  for (const std::string& uri : ice_servers) ice.append(Value::string(uri));
  d.set("ice", std::move(ice));
  put_key(d, "hkey", host_private);
  put_key(d, "peer", peer);
  return request(d);
}

// True says only that the message was sent: no status comes back, so a datagram the helper rejects
// is not reported here.
bool HelperLink::feed_signal(const uint8_t* datagram, size_t size) {
  Value d = op(3);
  d.set_data("b", datagram, datagram + size);
  return client_->send(d);
}

int64_t HelperLink::set_enrollment(const Key32& secret, int64_t expires_unix) {
  Value d = op(4);
  put_key(d, "code", secret);
  d.set_int64("exp", expires_unix);
  return request(d);
}

int64_t HelperLink::set_enrolled(const std::vector<Key32>& keys) {
  Value d = op(6);
  put_keys(d, "keys", keys);
  return request(d);
}

int64_t HelperLink::resolve_enrollment(bool allow) {
  Value d = op(7);
  d.set_bool("allow", allow);
  return request(d);
}

// Waits for the helper's status like the other requests, so a caller sending frame after frame is
// held to the pace of the round trip.
int64_t HelperLink::video(const std::vector<uint8_t>& access_unit, uint64_t pts_us, bool keyframe) {
  Value d = op(8);
  d.set_data("b", access_unit.data(), access_unit.data() + access_unit.size());
  d.set_uint64("pts", pts_us);
  d.set_bool("kf", keyframe);
  return request(d);
}

// frames counts left and right pairs, so stereo must hold twice that many samples: 480 frames are
// 960 samples and 1920 bytes.
int64_t HelperLink::audio(const int16_t* stereo, int64_t frames, uint64_t rate, uint64_t pts_us) {
  Value d = op(9);
  d.set_int64("n", frames);
  d.set_uint64("rate", rate);
  // Two interleaved signed 16-bit little-endian samples a frame.
  std::vector<uint8_t> bytes(size_t(frames) * 4);
  for (size_t i = 0; i < size_t(frames) * 2; ++i) {
    // Going through the unsigned type keeps the bit pattern and makes the byte order independent
    // of the machine: -2 becomes 0xFFFE and is stored as FE, then FF.
    const auto v = uint16_t(stereo[i]);
    bytes[2 * i] = uint8_t(v);
    bytes[2 * i + 1] = uint8_t(v >> 8);
  }
  d.set_data("b", std::move(bytes));
  d.set_uint64("pts", pts_us);
  return request(d);
}

int64_t HelperLink::data(const uint8_t* message, size_t size) {
  Value d = op(10);
  d.set_data("b", message, message + size);
  return request(d);
}

int64_t HelperLink::shutdown() { return request(op(11)); }

// The timeout covers the whole call, not each message: every round waits only for what is left
// until the deadline, so skipped messages do not extend it.
std::optional<HelperEvent> HelperLink::next_event(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left can drop below zero between the deadline check and here, so it is clamped to a
    // plain poll.
    std::optional<Value> v = client_->next_event(std::max(left, 0ms));
    if (!v) return std::nullopt;
    HelperEvent ev;
    // A default HelperEvent already has Kind::ended, so returning it untouched reports the end.
    if (v->type() != Type::dictionary) return ev;  // the connection ended
    const std::optional<int64_t> kind = v->get_int64("ev");
    bool ok = kind.has_value();
    // The number is cast before it is known to be valid; an unknown one reaches the default case
    // below, and the event is dropped instead of returned.
    if (ok) ev.kind = HelperEvent::Kind(*kind);
    switch (kind.value_or(0)) {
      case 1:
        ok = v->get_int64("st").has_value();
        ev.state = v->get_int64("st").value_or(0);
        break;
      case 2:
        ok = v->get_int64("code").has_value() && v->get_string("msg") != nullptr;
        ev.code = v->get_int64("code").value_or(0);
        if (ok) ev.message = *v->get_string("msg");
        break;
      case 3:
      // Session data and outgoing signaling both carry their payload under "b"; the kind set above
      // tells them apart.
      case 6:
        ok = v->get_data("b") != nullptr;
        if (ok) ev.bytes = *v->get_data("b");
        break;
      case 4:
        break;
      case 5:
        ok = get_key(*v, "peer", ev.peer);
        break;
      case 7:
        // Both keys must be present and of the right size, so a caller never gets a pairing event
        // with one of them left at zero.
        ok = get_key(*v, "peer", ev.peer) && get_key(*v, "sas", ev.sas);
        break;
      default:
        ok = false;
    }
    if (ok) return ev;
    // Without this check, a steady run of malformed messages could hold the loop past the timeout,
    // because a zero wait can still return a message that is already queued.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace tkrtc_cast
