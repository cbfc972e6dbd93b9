// ICE over libnice: one stream with one component (everything is bundled and rtcp-muxed).
// The agent lives on the network thread; every libnice call except nice_agent_send (which is
// thread-safe and on the hot path) is made there, so all its signals arrive there too.
//
// Consent freshness (RFC 7675) is ours, not libnice's: libnice withdraws consent after 10 s
// without an answer to its checks and then refuses every send for good, which a few percent
// of random loss is enough to cause. Here consent expires only after 30 s in which nothing was
// heard from the peer: no datagram the layers above authenticated (DTLS records, SRTP and
// SRTCP packets) and no answered connectivity check. While we send, the peer's authenticated
// answers (SCTP acknowledgements and heartbeats, RTCP reports) are the evidence; while we send
// nothing, libnice's keepalive requests check the path and their failure counts too.
#pragma once

#include "datagram.hpp"
#include "hostresolver.hpp"
#include "netthread.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <sys/socket.h>
#include <string>
#include <vector>

typedef struct _NiceAgent NiceAgent;

namespace rtc::impl {

// One entry of the ICE server list: [stun|turn|turns:][user:pass@]host[:port][?transport=udp|tcp].
struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayType { TurnUdp, TurnTcp, TurnTls };
  Type type = Type::Stun;
  RelayType relayType = RelayType::TurnUdp;
  bool secure = false; // stuns: or turns:
  std::string hostname;
  uint16_t port = 3478;
  std::string username;
  std::string password;

  // Throws std::invalid_argument on a malformed URL. Credentials are percent-decoded.
  static IceServer parse(const std::string &url);
};

struct IceConfig {
  std::vector<IceServer> servers;
  bool enableTcp = false;
  bool relayOnly = false;
  uint16_t portRangeBegin = 0;
  uint16_t portRangeEnd = 0;
};

class IceTransport {
public:
  enum class State { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
  enum class GatheringState { New, InProgress, Complete };

  // All callbacks run on the network thread.
  struct Callbacks {
    std::function<void(const std::string &candidate)> candidate; // "candidate:..." (no a=)
    std::function<void(GatheringState)> gathering;
    std::function<void(State)> state;
    std::function<void(const uint8_t *data, size_t size)> receive;
    // When the layers above last authenticated a datagram as the peer's (steady clock, ms).
    std::function<int64_t()> lastAuthenticated;
  };

  // Consent expires after this long without anything heard from the peer (RFC 7675).
  static constexpr std::chrono::seconds kConsentExpiry{30};

  IceTransport(IceConfig config, std::string localUfrag, std::string localPwd, Callbacks callbacks);
  ~IceTransport();

  // Creates the agent with the given role and starts gathering. STUN and TURN servers given by
  // name are looked up off the network thread and handed to the agent as their answers come.
  void start(bool controlling);
  void setRemoteCredentials(const std::string &ufrag, const std::string &pwd);
  // Adds one "candidate:..." line; false when libnice cannot use it (hostname, bad syntax).
  bool addRemoteCandidate(const std::string &candidate);
  // The peer will send no more candidates: checks may now conclude in failure.
  void remoteGatheringDone();
  // Sends one datagram over the selected pair; false when not possible. Any thread.
  bool send(const uint8_t *data, size_t size);
  // Sends datagrams in order over the selected pair; false when any could not go. Any thread.
  bool send(const Datagram *datagrams, size_t count);
  void stop();

  bool started() const { return mStarted; }
  State state() const { return mState; }
  std::optional<std::string> selectedPair() const;

private:
  static void onCandidate(NiceAgent *agent, void *candidate, void *self);
  static void onGatheringDone(NiceAgent *agent, unsigned stream, void *self);
  static void onStateChanged(NiceAgent *agent, unsigned stream, unsigned component, unsigned state, void *self);
  static void onSelectedPair(NiceAgent *agent, unsigned stream, unsigned component, void *local, void *remote,
                             void *self);
  static void onReceive(NiceAgent *agent, unsigned stream, unsigned component, unsigned len, char *buf, void *self);

  void changeState(State state);
  // Network thread only, from here down to checkConsent().
  void startServers(); // numeric servers go to the agent now, names are looked up
  void serverResolved(size_t index, const std::optional<std::string> &address);
  void setStunServer(const std::string &ip, uint16_t port);
  void addTurnServer(const IceServer &server, const std::string &ip);
  void noteHostAddress(const std::string &ip);        // an address gathering starts from
  bool hasHostCandidate(const std::string &ip) const; // of the same address family as `ip`
  void startGathering();                              // unless it still waits for the STUN server's name
  void reportGatheringDone();                         // once libnice and every TURN lookup are done
  void startConsent();
  bool checkConsent(); // network thread; false once consent expired

  static int64_t nowMs();

  const IceConfig mConfig;
  const std::string mLocalUfrag, mLocalPwd;
  Callbacks mCallbacks;

  // Sends a batch over the selected pair's own UDP socket with sendmmsg; false when that is
  // not possible (no direct pair, socket error) and libnice must do it. Caller holds
  // mAgentMutex shared.
  bool sendDirect(const Datagram *datagrams, size_t count);
  void setDirectPath(void *local, void *remote, unsigned stream, unsigned component);
  void clearDirectPath();

  mutable std::shared_mutex mAgentMutex; // guards mAgent and the direct path against stop() during send()
  NiceAgent *mAgent = nullptr;
  // The selected pair when it is plain UDP between our host socket and the peer: our own
  // duplicate of libnice's socket (so its number cannot be reused under us) and the peer's
  // address. Batches then leave in one sendmmsg instead of a system call per datagram.
  int mDirectFd = -1;
  sockaddr_storage mDirectPeer{};
  socklen_t mDirectPeerLength = 0;
  unsigned mStreamId = 0;
  std::atomic<bool> mStarted = false;
  std::atomic<State> mState = State::New;
  bool mRemoteDone = false;
  // Gathering, network thread only.
  HostResolver mResolver;
  size_t mStunLookups = 0, mTurnLookups = 0; // names not answered yet
  bool mStunSet = false;
  bool mStunWaitOver = false;
  NetThread::Timer mStunWaitTimer;
  bool mGatheringStarted = false;
  bool mNiceGatheringDone = false; // since the last TURN server that makes libnice gather again
  bool mGatheringReported = false;
  bool mHostIpv4 = false, mHostIpv6 = false; // families of the addresses gathering uses
  size_t mTurnServers = 0;                   // TURN servers handed to libnice
  size_t mRelayCandidates = 0;               // relayed candidates they gave us
  size_t mReported = 0;                      // local candidates reported to the application
  NetThread::Timer mFailureHoldTimer;
  std::string mSelectedPair;

  // Consent state, network thread only unless atomic.
  NetThread::Timer mConsentTimer;
  int64_t mLastCheckAnswerMs = 0; // libnice last reported an answered check (connected/ready)
  bool mChecksFailing = false;    // libnice reported failure after being connected
  std::atomic<int64_t> mLastSendMs{0};
};

} // namespace rtc::impl
