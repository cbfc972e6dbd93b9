#include "hostresolver.hpp"

#include "log.hpp"

#include <gio/gio.h>

namespace rtc::impl {

HostResolver::HostResolver(Callback callback) : mCallback(std::move(callback)) {}

HostResolver::~HostResolver() { cancel(); }

std::optional<std::string> HostResolver::numeric(const std::string &host, bool ipv4Only) {
  GInetAddress *address = g_inet_address_new_from_string(host.c_str());
  if (!address)
    return std::nullopt;
  const bool usable = !ipv4Only || g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4;
  g_object_unref(address);
  if (!usable)
    return std::nullopt;
  return host;
}

void HostResolver::lookup(size_t id, const std::string &host, bool ipv4Only) {
  if (auto previous = mPending.find(id); previous != mPending.end()) {
    previous->second.query->forget(previous->second.ticket);
    mPending.erase(previous);
  }
  // A query older than our deadline would answer too late for us: join only younger ones.
  auto query = NameQuery::join(host, ipv4Only, kTimeout);
  const uint64_t ticket =
      query->listen([this, id](const std::optional<std::string> &address) { answered(id, address); });
  mPending[id] = Pending{host, std::move(query), ticket};
  if (!mDeadline.active())
    NetThread::instance().schedule(mDeadline, kTimeout, [this] {
      expire();
      return false;
    });
}

void HostResolver::answered(size_t id, const std::optional<std::string> &address) {
  if (mPending.erase(id) == 0)
    return;
  if (mPending.empty())
    mDeadline.cancel();
  mCallback(id, address);
}

void HostResolver::expire() {
  // Stop listening to the lookups still running, then report each of their names as
  // unresolvable. A callback may cancel() the rest.
  mDeadline.cancel();
  for (auto &[id, pending] : mPending)
    pending.query->forget(pending.ticket);
  while (!mPending.empty()) {
    auto first = mPending.begin();
    const size_t id = first->first;
    LOG_WARNING << "no DNS answer for " << first->second.host << " within " << kTimeout.count() << " s";
    mPending.erase(first);
    mCallback(id, std::nullopt);
  }
}

void HostResolver::cancel() {
  // The queries are the network thread's; a resolver destroyed elsewhere with lookups still
  // pending lets go of them there.
  if (!mPending.empty() && !NetThread::instance().onThread()) {
    NetThread::instance().run([this] { cancel(); });
    return;
  }
  mDeadline.cancel();
  for (auto &[id, pending] : mPending)
    pending.query->forget(pending.ticket);
  mPending.clear();
}

} // namespace rtc::impl
