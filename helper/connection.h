// The helper's service life cycle and peer admission: one HelperConnection per admitted
// application connection, the count of live connections and the exit rule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc.h"
#include "platform/log.h"
#include "platform/value.h"
#include "repeated_line.h"
#include "tavik_webrtc.h"

namespace WebRTCHelper {

// The helper's identifier: its service name, and the name its log lines carry.
inline constexpr std::string_view kHelperIdentifier = "com.tavik.TavikWebRTCHelper";
inline constexpr std::string_view kLogCategory = "helper";
// How long the helper stays up at least, so that an application that reconnects at once
// does not have to start it again.
inline constexpr double kMinimumRunSeconds = 11.0;

// Connections admitted at once. The application needs one or two; each may hold a session
// and the memory of its frames and replies, and the cap keeps the helper's whole footprint
// bounded whatever signed peers do.
inline constexpr int64_t kMaxLiveConnections = 8;

// A refusal line names the peer and, for a signature refusal, why:
// "<line>: pid 1234, /path/to/app: not signed".
inline constexpr std::string_view kRefusedConnectionLine =
    "Couldn't require the app's signature; refusing the connection";
inline constexpr std::string_view kTooManyConnectionsLine = "Too many connections; refusing the connection";
// Why every peer is refused when the helper's own team is unusable.
inline constexpr std::string_view kNoOwnTeamReason = "this helper's own signature gives no usable team";
inline constexpr std::string_view kRefusedAnchorPrefix = "Refused the trust anchor: ";
inline constexpr std::string_view kMalformedRequestPrefix = "Refused a malformed request: ";

class HelperConnection {
 public:
  // The library's callbacks receive the sink as a plain pointer and take a reference of
  // their own for the length of a call (shared_from_this).
  class EventSink : public std::enable_shared_from_this<EventSink> {
   public:
    explicit EventSink(std::shared_ptr<tkrtc_platform::Connection> connection) : peer(std::move(connection)) {}
    const std::shared_ptr<tkrtc_platform::Connection> peer;
  };

  struct State {
    std::shared_ptr<tkrtc_platform::Connection> peer;
    std::shared_ptr<EventSink> sink;
    tkrtc_session* session = nullptr;
    tkrtc_pake* pake = nullptr;
  };

  explicit HelperConnection(State initial) : state(std::move(initial)) {}
  State state;
};

// Process-wide values.
extern double launchUptime;
// Set by test builds of the program, where no syslog daemon may be listening; read once,
// when the first line is logged.
extern bool helperLogMirrorsStderr;
extern int64_t liveConnections;
extern std::mutex liveLock;
// Set under liveLock once the exit rule has decided to end the process: nothing is admitted
// from then on.
extern bool exitRequested;
// kMinimumRunSeconds, except in test builds of the program that shorten it.
extern double minimumRunSeconds;
const tkrtc_platform::Log& helperLog();
// kRefusalSummarySeconds, except in test builds of the program that write every refusal.
extern double refusalSummarySeconds;
// The refusal lines of connections (kRefusedConnectionLine, kTooManyConnectionsLine), which a
// peer can cause as often as it connects, summarised through helperLog (see repeated_line.h).
RefusalLog& refusalLog();

// What the service reads from and does to the process, replaceable by tests so that the exit
// rule can be driven without waiting or ending the test. exitProcess asks for the end of the
// process and returns; the service then ends it from an orderly point, once no connection is
// being admitted or served (tkrtc_platform::service_exit).
struct ProcessHooks {
  std::function<double()> uptime;
  std::function<void(int)> exitProcess;
};
ProcessHooks& processHooks();

void connectionHandler(std::shared_ptr<tkrtc_platform::Connection> connection);
void acceptConnection(const std::shared_ptr<tkrtc_platform::Connection>& connection);
std::optional<std::string> ownTeamIdentifier();
// Built from the helper's own team, which is read once (its signature does not change while it
// runs); main reads it at start.
std::optional<std::string> peerRequirement();
// The rest of admission once the peer passed its checks: the HelperConnection, the count, the
// handler and activation.
// Refuses (cancels) the connection instead when kMaxLiveConnections are live or the process
// is ending.
void admitConnection(const std::shared_ptr<tkrtc_platform::Connection>& connection);
void eventHandler(const tkrtc_platform::Value& event, HelperConnection& connection);
bool handleEvent(const tkrtc_platform::Value& event, HelperConnection::State& state);
void connectionEnded();

// The requirement text that admits peers signed by team.
std::string requirementForTeam(std::string_view team);
// A team identifier is usable when it is non-empty and made of Unicode letters and numbers.
bool isUsableTeamIdentifier(std::string_view team);

// Who a refused peer is, for its log line: "pid 1234, /path/to/app". The executable is the one
// the check read when there is one, else the one the kernel names now. Control characters and
// backslashes in it are written as \xNN, so that a file name cannot forge a line of the log.
std::string describePeer(const tkrtc_platform::PeerCredentials& peer, std::string_view checkedExecutable);
// Text from outside (a path, a certificate's team) as it may stand in a log line.
std::string loggable(std::string_view text);

}  // namespace WebRTCHelper
