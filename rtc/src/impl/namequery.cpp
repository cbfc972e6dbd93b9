#include "namequery.hpp"

#include "log.hpp"
#include "netthread.hpp"

#include <glib.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace rtc::impl {

namespace {

using Key = std::pair<std::string, bool>; // name, IPv4 only

// The queries a new lookup may join, by name and family. Network thread only. Never destroyed:
// a lookup thread may hand its answer to the network thread while the process exits.
std::map<Key, std::shared_ptr<NameQuery>> &joinable() {
  static auto *table = new std::map<Key, std::shared_ptr<NameQuery>>();
  return *table;
}

// The name as DNS is asked for it: internationalised names in their ASCII form, letters in
// lower case so that spellings of one name share a query. Nothing when it is no host name.
std::optional<std::string> dnsName(const std::string &host) {
  gchar *ascii = g_hostname_to_ascii(host.c_str());
  if (!ascii)
    return std::nullopt;
  gchar *lower = g_ascii_strdown(ascii, -1);
  std::string name = lower;
  g_free(lower);
  g_free(ascii);
  if (name.empty())
    return std::nullopt;
  return name;
}

std::string numericText(const sockaddr *address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void *bytes = address->sa_family == AF_INET
                          ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(address)->sin_addr)
                          : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
  if (!inet_ntop(address->sa_family, bytes, text, sizeof text))
    return {};
  return text;
}

} // namespace

NameQuery::NameQuery(std::string name, bool ipv4Only)
    : mName(std::move(name)), mIpv4Only(ipv4Only), mStarted(std::chrono::steady_clock::now()) {}

std::shared_ptr<NameQuery> NameQuery::join(const std::string &host, bool ipv4Only, std::chrono::milliseconds maxAge) {
  const auto name = dnsName(host);
  if (!name) {
    // Answered like a failed lookup, and later, as every answer is.
    auto query = std::make_shared<NameQuery>(host, ipv4Only);
    NetThread::instance().post([query] { query->finish(std::nullopt, "not a host name"); });
    return query;
  }
  auto &table = joinable();
  const Key key{*name, ipv4Only};
  if (auto it = table.find(key); it != table.end() && std::chrono::steady_clock::now() - it->second->mStarted < maxAge)
    return it->second;

  auto query = std::make_shared<NameQuery>(*name, ipv4Only);
  table[key] = query;
  try {
    std::thread(resolve, query, *name, ipv4Only).detach();
  } catch (const std::system_error &e) {
    LOG_WARNING << "cannot start looking up " << *name << ": " << e.what();
    NetThread::instance().post([query] { query->finish(std::nullopt, "no thread for the lookup"); });
  }
  return query;
}

void NameQuery::resolve(std::shared_ptr<NameQuery> query, std::string name, bool ipv4Only) {
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM; // one entry per address
  // No IPv6 addresses asked for on a machine that has none to reach them from.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo *list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  std::optional<std::string> answer;
  std::string error;
  if (rc == 0) {
    const addrinfo *chosen = nullptr;
    for (const addrinfo *a = list; a; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
        continue;
      if (!chosen || (a->ai_family == AF_INET && chosen->ai_family != AF_INET))
        chosen = a;
    }
    if (chosen) {
      std::string text = numericText(chosen->ai_addr);
      if (!text.empty())
        answer = std::move(text);
    }
    freeaddrinfo(list);
    if (!answer)
      error = "no usable address";
  } else {
    error = rc == EAI_SYSTEM ? std::error_code(errno, std::generic_category()).message() : gai_strerror(rc);
  }
  NetThread::instance().post([query = std::move(query), answer = std::move(answer), error = std::move(error)] {
    query->finish(answer, error);
  });
}

void NameQuery::finish(const std::optional<std::string> &address, const std::string &error) {
  auto &table = joinable();
  if (auto it = table.find(Key{mName, mIpv4Only}); it != table.end() && it->second.get() == this)
    table.erase(it);
  if (!error.empty())
    LOG_DEBUG << "lookup of " << mName << " failed: " << error;
  // One at a time from the live table: a listener may make others forget theirs (a transport
  // that stops another).
  while (!mListeners.empty()) {
    auto listener = std::move(mListeners.begin()->second);
    mListeners.erase(mListeners.begin());
    listener(address);
  }
}

uint64_t NameQuery::listen(Listener listener) {
  const uint64_t ticket = mNextTicket++;
  mListeners.emplace(ticket, std::move(listener));
  return ticket;
}

void NameQuery::forget(uint64_t ticket) { mListeners.erase(ticket); }

} // namespace rtc::impl
