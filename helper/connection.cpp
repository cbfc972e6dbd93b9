#include "connection.h"

#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

#include "dispatch.h"
#include "platform/codesign.h"
#include "platform/uptime.h"
#include "wire.h"

namespace WebRTCHelper {

using tkrtc_platform::Connection;
using tkrtc_platform::Type;
using tkrtc_platform::Value;

// Process-wide values live until the process ends; exit() may run while other threads still
// use them, so none of them has a destructor that does anything.
double launchUptime = 0.0;
bool helperLogMirrorsStderr = false;
int64_t liveConnections = 0;
std::mutex liveLock;
bool exitRequested = false;
double minimumRunSeconds = kMinimumRunSeconds;
double refusalSummarySeconds = kRefusalSummarySeconds;

const tkrtc_platform::Log& helperLog() {
  static const tkrtc_platform::Log* log =
      new tkrtc_platform::Log(std::string(kHelperIdentifier), std::string(kLogCategory), helperLogMirrorsStderr);
  return *log;
}

RefusalLog& refusalLog() {
  static RefusalLog* log = new RefusalLog(
      refusalSummarySeconds, [](std::string_view line) { helperLog().error(line); },
      [] { return tkrtc_platform::system_uptime(); });
  return *log;
}

ProcessHooks& processHooks() {
  static ProcessHooks* hooks = new ProcessHooks{tkrtc_platform::system_uptime, tkrtc_platform::service_exit};
  return *hooks;
}

bool isUsableTeamIdentifier(std::string_view team) {
  if (team.empty() || !WebRTCHelperWire::isWellFormedUtf8(team)) return false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(team.data());
  const auto n = static_cast<utf8proc_ssize_t>(team.size());
  for (utf8proc_ssize_t pos = 0; pos < n;) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(p + pos, n - pos, &cp);
    if (len <= 0) return false;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
        break;
      default:
        return false;
    }
    pos += len;
  }
  return true;
}

std::optional<std::string> ownTeamIdentifier() {
  std::optional<tkrtc_platform::Code> self = tkrtc_platform::code_copy_self();
  if (!self) return std::nullopt;
  std::optional<tkrtc_platform::StaticCode> staticCode = tkrtc_platform::code_copy_static_code(*self);
  if (!staticCode) return std::nullopt;
  std::optional<Value> info = tkrtc_platform::code_copy_signing_information(*staticCode);
  if (!info || info->type() != Type::dictionary) return std::nullopt;
  const std::string* team = info->get_string(tkrtc_platform::kCodeInfoTeamIdentifier);
  if (team == nullptr || !isUsableTeamIdentifier(*team)) return std::nullopt;
  return *team;
}

std::string requirementForTeam(std::string_view team) {
  std::string requirement(tkrtc_platform::kTeamRequirementPrefix);
  requirement += '"';
  requirement += team;
  requirement += '"';
  return requirement;
}

std::optional<std::string> peerRequirement() {
  // Reading the team means hashing the helper's whole program: never once per connection.
  static const std::optional<std::string> requirement = []() -> std::optional<std::string> {
    std::optional<std::string> team = ownTeamIdentifier();
    if (!team) return std::nullopt;
    return requirementForTeam(*team);
  }();
  return requirement;
}

void connectionHandler(std::shared_ptr<Connection> connection) { acceptConnection(connection); }

std::string loggable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string describePeer(const tkrtc_platform::PeerCredentials& peer, std::string_view checkedExecutable) {
  std::string out = peer.pid > 0 ? "pid " + std::to_string(peer.pid) : std::string("pid unknown");
  std::optional<std::string> executable;
  if (!checkedExecutable.empty()) {
    executable = std::string(checkedExecutable);
  } else {
    executable = tkrtc_platform::peer_executable(peer);
  }
  out += ", ";
  out += executable ? loggable(*executable) : std::string("executable unknown");
  return out;
}

namespace {

// Logs a signature refusal: counted by its reason, written with the peer and the specifics.
void logSignatureRefusal(const Connection& connection, const tkrtc_platform::PeerCheck& why, std::string_view reason) {
  const std::string kind = std::string(kRefusedConnectionLine) + ": " + std::string(reason);
  std::string line = std::string(kRefusedConnectionLine) + ": " + describePeer(connection.peer(), why.executable) +
                     ": " + std::string(reason);
  if (!why.detail.empty()) line += " (" + loggable(why.detail) + ")";
  refusalLog().refused(kind, line);
}

}  // namespace

void acceptConnection(const std::shared_ptr<Connection>& connection) {
  std::optional<std::string> requirement = peerRequirement();
  tkrtc_platform::PeerCheck why;
  if (!requirement) {
    logSignatureRefusal(*connection, why, kNoOwnTeamReason);
    connection->cancel();
    return;
  }
  if (connection->set_peer_code_signing_requirement(*requirement, &why) != 0) {
    logSignatureRefusal(*connection, why, tkrtc_platform::peer_refusal_text(why.refusal));
    connection->cancel();
    return;
  }
  admitConnection(connection);
}

void admitConnection(const std::shared_ptr<Connection>& connection) {
  auto sink = std::make_shared<HelperConnection::EventSink>(connection);
  auto helperConnection =
      std::make_shared<HelperConnection>(HelperConnection::State{connection, sink, nullptr, nullptr});
  // Made before the count goes up, so that nothing can fail between counting the connection
  // and installing the handler that will count it out.
  tkrtc_platform::Connection::EventHandler handler = [helperConnection](const Value& event) {
    eventHandler(event, *helperConnection);
  };
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(liveLock);
    if (exitRequested) {
      // The process is ending; the application will start it again.
      connection->cancel();
      return;
    }
    full = liveConnections >= kMaxLiveConnections;
    if (!full) ++liveConnections;
  }
  if (full) {
    refusalLog().refused(kTooManyConnectionsLine,
                         std::string(kTooManyConnectionsLine) + ": " + describePeer(connection->peer(), {}));
    connection->cancel();
    return;
  }
  connection->set_event_handler(std::move(handler));
  connection->activate();
}

void eventHandler(const Value& event, HelperConnection& connection) {
  if (handleEvent(event, connection.state)) connectionEnded();
}

bool handleEvent(const Value& event, HelperConnection::State& state) {
  if (event.type() != Type::dictionary) {
    // The field is cleared before the object goes, so nothing can reach a freed handle.
    if (tkrtc_session* session = state.session) {
      state.session = nullptr;
      tkrtc_session_destroy(session);
    }
    if (tkrtc_pake* pake = state.pake) {
      state.pake = nullptr;
      tkrtc_pake_free(pake);
    }
    return true;
  }

  int32_t status = -1;
  std::optional<std::vector<uint8_t>> payload;
  try {
    WebRTCHelperWire::HelperRequest request = WebRTCHelperWire::decodeRequest(event);
    if (std::optional<PakeResult> pake = performPake(request, state)) {
      status = pake->status;
      payload = std::move(pake->payload);
    } else {
      status = performRequest(request, state);
    }
  } catch (const WebRTCHelperWire::WireError& error) {
    helperLog().error(std::string(kMalformedRequestPrefix) + error.text());
    status = -1;
    payload.reset();
  }

  std::optional<Value> reply = tkrtc_platform::create_reply(event);
  if (!reply) return false;  // sent without expecting a reply: executed, nothing goes back
  reply->set_int64(WebRTCHelperWire::kReplyStatusKey, static_cast<int64_t>(status));
  if (payload) WebRTCHelperWire::setData(*reply, WebRTCHelperWire::kReplyBytesKey, std::span<const uint8_t>(*payload));
  state.peer->send_message(*reply);
  return false;
}

void connectionEnded() {
  std::lock_guard<std::mutex> lock(liveLock);
  --liveConnections;
  if (liveConnections == 0 && !exitRequested) {
    const double now = processHooks().uptime();
    if (now - launchUptime >= minimumRunSeconds) {
      // From here nothing is admitted. The process does not end on this thread: other
      // threads may still be checking a peer's signature, and the exit handlers would tear
      // down the cryptographic library under them. The service ends it once they are done.
      exitRequested = true;
      processHooks().exitProcess(0);
    }
  }
}

}  // namespace WebRTCHelper
