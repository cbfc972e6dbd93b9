// Name lookups for STUN and TURN servers, off the network thread. A lookup may wait many
// seconds on a DNS server that does not answer; the network thread serves every connection
// of the process, so it only starts lookups (GIO's resolver runs getaddrinfo on its own worker
// threads) and takes their answers as they come. Every call and every callback is on the
// network thread.
#pragma once

#include "netthread.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

typedef struct _GCancellable GCancellable;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;

namespace rtc::impl {

class HostResolver {
public:
  // A name that has not resolved by then counts as unresolvable. Long enough for the C
  // library's own retry after a lost query (5 s by default), short enough that a connection
  // does not wait for ever on a DNS server that never answers.
  static constexpr std::chrono::seconds kTimeout{8};

  // An answer for the lookup `id`: a numeric address, or nothing when the name did not resolve
  // in time. Called once per lookup, never after cancel() or destruction.
  using Callback = std::function<void(size_t id, std::optional<std::string> address)>;

  explicit HostResolver(Callback callback);
  ~HostResolver();
  HostResolver(const HostResolver &) = delete;
  HostResolver &operator=(const HostResolver &) = delete;

  // The literal itself when `host` is a numeric address (no lookup needed), else nothing. An
  // IPv6 literal does not count when `ipv4Only`.
  static std::optional<std::string> numeric(const std::string &host, bool ipv4Only);

  // Starts looking `host` up; the answer prefers an IPv4 address. The wait is bounded by
  // kTimeout from the first lookup still pending.
  void lookup(size_t id, const std::string &host, bool ipv4Only);
  // Drops every pending lookup at once: no callback follows.
  void cancel();
  size_t pending() const { return mPending.size(); }

private:
  struct Lookup;
  static void onDone(GObject *source, GAsyncResult *result, void *data);
  void expire();
  void dropLookups();

  Callback mCallback;
  GCancellable *mCancellable = nullptr;   // one per generation of lookups; cancel() replaces it
  std::map<size_t, std::string> mPending; // id -> name
  NetThread::Timer mDeadline;
};

} // namespace rtc::impl
