// One look-up of a host name by the C library, on a thread of its own, shared by every resolver
// that asks for the same name while it runs.
//
// Why not GIO's resolver: it runs getaddrinfo on GLib's shared task pool, and cancelling a
// lookup frees nothing there. The C library cannot be interrupted, so a cancelled lookup keeps
// its worker for the whole resolver timeout, and GLib even moves cancelled tasks to the front of
// the queue. A viewer that re-dials while its DNS server is down rebuilds its peer connection,
// and so starts and cancels the same few lookups, every few seconds: the pool fills with them
// and a name that DNS answers at once waits behind them past its deadline.
//
// Here a stuck name costs one thread and never holds up another name:
// - lookups of the same name (and address family) in flight are one query, so re-dialing adds
//   no thread while the first is stuck;
// - a distinct name always gets its own thread, never a place in a queue.
// A query older than the age its joiner gives (the resolver's deadline) is not joined: its
// answer would come too late for the new lookup, and a DNS server that came back meanwhile
// should be asked again. So one name has at most the C library's timeout divided by that age
// threads (two or three with the default resolver options).
//
// The thread owns nothing but its copy of the name and a reference to its query: it cannot be
// stopped while the C library waits, and it may outlive every resolver that asked (and the
// process's static objects: it touches only the network thread, which is never destroyed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace rtc::impl {

class NameQuery {
public:
  // A numeric address, or nothing when the name did not resolve.
  using Listener = std::function<void(const std::optional<std::string> &address)>;

  // The query a new lookup of `host` joins: the one in flight for that name and family when it
  // began less than `maxAge` ago, else a new one on a thread of its own. The answer prefers an
  // IPv4 address; `ipv4Only` asks for nothing else. Network thread only.
  static std::shared_ptr<NameQuery> join(const std::string &host, bool ipv4Only, std::chrono::milliseconds maxAge);

  // Calls `listener` once with the answer, on the network thread, always later than this call.
  // Returns the ticket that forget() takes. Network thread only.
  uint64_t listen(Listener listener);
  // The listener with this ticket is never called. Network thread only.
  void forget(uint64_t ticket);

  NameQuery(std::string name, bool ipv4Only);
  NameQuery(const NameQuery &) = delete;
  NameQuery &operator=(const NameQuery &) = delete;

private:
  // The lookup thread's body: getaddrinfo, then the answer goes to the network thread.
  static void resolve(std::shared_ptr<NameQuery> query, std::string name, bool ipv4Only);
  // Network thread: the query leaves the table of joinable ones and tells its listeners.
  void finish(const std::optional<std::string> &address, const std::string &error);

  const std::string mName;
  const bool mIpv4Only;
  const std::chrono::steady_clock::time_point mStarted;
  // Network thread only.
  std::map<uint64_t, Listener> mListeners;
  uint64_t mNextTicket = 1;
};

} // namespace rtc::impl
