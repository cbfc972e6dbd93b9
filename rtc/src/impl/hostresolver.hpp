// Name lookups for STUN and TURN servers, off the network thread. A lookup may wait many
// seconds on a DNS server that does not answer; the network thread serves every connection
// of the process, so it only starts lookups (each name on a thread of its own, shared with
// every other connection that asks for it meanwhile: namequery.hpp) and takes their answers as
// they come. Every call and every callback is on the network thread.
#pragma once

#include "namequery.hpp"
#include "netthread.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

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

  // Starts looking `host` up; the answer prefers an IPv4 address and comes later, never from
  // within this call. The wait is bounded by kTimeout from the first lookup still pending.
  void lookup(size_t id, const std::string &host, bool ipv4Only);
  // Drops every pending lookup at once: no callback follows. The lookups themselves go on
  // (the C library cannot be interrupted) and serve whoever asks for the same names next.
  void cancel();
  size_t pending() const { return mPending.size(); }

private:
  struct Pending {
    std::string host;
    std::shared_ptr<NameQuery> query;
    uint64_t ticket = 0;
  };
  void answered(size_t id, const std::optional<std::string> &address);
  void expire();

  Callback mCallback;
  std::map<size_t, Pending> mPending; // by lookup id
  NetThread::Timer mDeadline;
};

} // namespace rtc::impl
