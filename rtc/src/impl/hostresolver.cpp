#include "hostresolver.hpp"

#include "log.hpp"

#include <gio/gio.h>

namespace rtc::impl {

// What one lookup's callback needs. It holds its own reference to the cancellable: when that
// is cancelled the resolver may be gone, and the callback touches nothing else.
struct HostResolver::Lookup {
  HostResolver *owner;
  GCancellable *cancellable;
  size_t id;
};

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
  if (!mCancellable)
    mCancellable = g_cancellable_new();
  mPending[id] = host;
  if (!mDeadline.active())
    NetThread::instance().schedule(mDeadline, kTimeout, [this] {
      expire();
      return false;
    });
  auto *lookup = new Lookup{this, G_CANCELLABLE(g_object_ref(mCancellable)), id};
  GResolver *resolver = g_resolver_get_default();
  // The answer comes back on the thread-default main context of the caller: the network
  // thread's.
  g_resolver_lookup_by_name_with_flags_async(
      resolver, host.c_str(), ipv4Only ? G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY : G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT,
      mCancellable, onDone, lookup);
  g_object_unref(resolver);
}

void HostResolver::onDone(GObject *source, GAsyncResult *result, void *data) {
  auto *lookup = static_cast<Lookup *>(data);
  GError *error = nullptr;
  GList *addresses = g_resolver_lookup_by_name_with_flags_finish(G_RESOLVER(source), result, &error);
  const bool dropped = g_cancellable_is_cancelled(lookup->cancellable);
  g_object_unref(lookup->cancellable);
  HostResolver *self = dropped ? nullptr : lookup->owner;
  const size_t id = lookup->id;
  delete lookup;

  std::optional<std::string> answer;
  GInetAddress *chosen = nullptr;
  for (GList *a = addresses; a; a = a->next) {
    auto *address = G_INET_ADDRESS(a->data);
    if (!chosen || (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4 &&
                    g_inet_address_get_family(chosen) != G_SOCKET_FAMILY_IPV4))
      chosen = address;
  }
  if (chosen) {
    gchar *text = g_inet_address_to_string(chosen);
    answer = text;
    g_free(text);
  }
  g_resolver_free_addresses(addresses);
  if (!self) {
    if (error)
      g_error_free(error);
    return;
  }
  auto it = self->mPending.find(id);
  if (it == self->mPending.end()) {
    if (error)
      g_error_free(error);
    return;
  }
  if (error) {
    LOG_DEBUG << "lookup of " << it->second << " failed: " << error->message;
    g_error_free(error);
  }
  self->mPending.erase(it);
  if (self->mPending.empty())
    self->mDeadline.cancel();
  self->mCallback(id, std::move(answer));
}

void HostResolver::expire() {
  // Drop the lookups still running (their worker threads finish on their own and the answers
  // go nowhere), then report each of their names as unresolvable. A callback may cancel() the
  // rest.
  mDeadline.cancel();
  dropLookups();
  while (!mPending.empty()) {
    auto first = mPending.begin();
    const size_t id = first->first;
    LOG_WARNING << "no DNS answer for " << first->second << " within " << kTimeout.count() << " s";
    mPending.erase(first);
    mCallback(id, std::nullopt);
  }
}

void HostResolver::dropLookups() {
  if (!mCancellable)
    return;
  // Cancelling may run the callbacks right here; they see the cancellation and return.
  GCancellable *cancellable = mCancellable;
  mCancellable = nullptr;
  g_cancellable_cancel(cancellable);
  g_object_unref(cancellable);
}

void HostResolver::cancel() {
  mDeadline.cancel();
  mPending.clear();
  dropLookups();
}

} // namespace rtc::impl
