// The registry behind the flat C interface: one global id counter and table shared by peer
// connections, data channels and tracks, each id's user pointer, and the gate that keeps a
// callback from running after its id was deleted.
//
// Ids start at 1 and count up, so an id is not handed out again until the counter has passed
// INT_MAX; it then starts over at 1, skipping every id still in use. Ids stay positive (results
// below 0 are error codes) and the counter never overflows.
//
// Gate contract: every callback that reaches the application goes through Registry::gated()
// (or a Slot's run()), which takes the id's recursive callback mutex, checks the id is still
// alive and only then calls out. remove() takes the same mutex, so deleting an id waits for a
// callback in flight on another thread, is allowed from inside that id's own callback (the
// mutex is recursive), and no callback for the id starts afterwards.
#pragma once

#include "flatcall.hpp"
#include "impl/channel.hpp"
#include "rtc.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace rtc::capi {

enum class Kind { PeerConnection, DataChannel, Track };

struct Slot {
  Slot(int id_, Kind kind_, std::shared_ptr<void> object_, std::shared_ptr<impl::Channel> channel_, void *user_)
      : id(id_), kind(kind_), object(std::move(object_)), channel(std::move(channel_)), user(user_) {}

  const int id;
  const Kind kind;
  const std::shared_ptr<void> object;
  const std::shared_ptr<impl::Channel> channel; // data channels and tracks
  std::atomic<void *> user;
  std::recursive_mutex callbackMutex; // held while one of this id's callbacks runs
  bool alive = true;                  // guarded by callbackMutex

  // Runs fn(userPointer) unless the id was deleted; exceptions from the callback are swallowed.
  template <typename F> void run(F &&fn) {
    std::lock_guard lock(callbackMutex);
    if (!alive)
      return;
    try {
      fn(user.load());
    } catch (...) {
    }
  }
};

class Registry {
public:
  static Registry &instance() {
    static Registry *registry = new Registry(); // outlives every worker thread
    return *registry;
  }

  // Registers an object and returns its new id. Data channels and tracks also pass
  // themselves as a Channel so the shared flat functions (rtcSendMessage, ...) reach them.
  int add(Kind kind, std::shared_ptr<void> object, void *user = nullptr,
          std::shared_ptr<impl::Channel> channel = nullptr) {
    std::lock_guard lock(mMutex);
    if (mSlots.size() >= size_t(std::numeric_limits<int>::max()))
      throw std::runtime_error("no id left");
    int id = mLastId;
    do
      id = id == std::numeric_limits<int>::max() ? 1 : id + 1;
    while (mSlots.count(id));
    mLastId = id;
    mSlots.emplace(id, std::make_shared<Slot>(id, kind, std::move(object), std::move(channel), user));
    return id;
  }

  // Tests: the next id handed out is the first free one after `id`.
  void setLastIdForTesting(int id) {
    std::lock_guard lock(mMutex);
    mLastId = id;
  }

  // The id under which `object` is registered, or 0.
  int idOf(const void *object) const {
    std::lock_guard lock(mMutex);
    for (const auto &[id, s] : mSlots)
      if (s->object.get() == object)
        return id;
    return 0;
  }

  // The Channel behind a data-channel or track id; throws std::invalid_argument otherwise.
  std::shared_ptr<impl::Channel> channel(int id) const {
    auto s = slot(id);
    if (!s || !s->channel)
      throw std::invalid_argument("unknown data channel or track id " + std::to_string(id));
    return s->channel;
  }

  // The slot of a live id, or null.
  std::shared_ptr<Slot> slot(int id) const {
    std::lock_guard lock(mMutex);
    auto it = mSlots.find(id);
    return it != mSlots.end() ? it->second : nullptr;
  }

  // The object behind `id` when it is of `kind`; throws std::invalid_argument otherwise.
  template <typename T> std::shared_ptr<T> get(int id, Kind kind) const {
    auto s = slot(id);
    if (!s || s->kind != kind)
      throw std::invalid_argument("unknown id " + std::to_string(id));
    return std::static_pointer_cast<T>(s->object);
  }

  std::shared_ptr<Slot> slotOf(int id, Kind kind) const {
    auto s = slot(id);
    if (!s || s->kind != kind)
      throw std::invalid_argument("unknown id " + std::to_string(id));
    return s;
  }

  bool has(int id, Kind kind) const {
    auto s = slot(id);
    return s && s->kind == kind;
  }

  void setUserPointer(int id, void *ptr) {
    if (auto s = slot(id))
      s->user = ptr;
  }

  void *userPointer(int id) const {
    auto s = slot(id);
    return s ? s->user.load() : nullptr;
  }

  // Removes the id once no callback of it runs on another thread. Returns the slot (so the
  // caller can finish tearing the object down) or null when the id was unknown.
  std::shared_ptr<Slot> remove(int id) {
    auto s = slot(id);
    if (!s)
      return nullptr;
    {
      std::lock_guard cb(s->callbackMutex);
      s->alive = false;
    }
    std::lock_guard lock(mMutex);
    mSlots.erase(id);
    return s;
  }

  // Wraps a callback so it runs through the id's gate; a weak reference lets the slot go.
  template <typename F> static auto gated(const std::shared_ptr<Slot> &s, F fn) {
    return [weak = std::weak_ptr<Slot>(s), fn = std::move(fn)](auto &&...args) {
      if (auto locked = weak.lock())
        locked->run([&](void *user) { fn(locked->id, user, args...); });
    };
  }

private:
  Registry() = default;
  mutable std::mutex mMutex;
  int mLastId = 0;
  std::unordered_map<int, std::shared_ptr<Slot>> mSlots;
};

// Maps exceptions to the flat result codes (see flatcall.hpp).
using rtc::wrap;

// The (buffer, size) string rule: NULL buffer returns len+1; a buffer smaller than len+1
// returns RTC_ERR_TOO_SMALL and writes nothing; otherwise copies with the NUL and returns len+1.
inline int copyOut(const std::string &value, char *buffer, int size) {
  int needed = int(value.size()) + 1;
  if (!buffer)
    return needed;
  if (size < needed)
    return RTC_ERR_TOO_SMALL;
  std::copy(value.begin(), value.end(), buffer);
  buffer[value.size()] = '\0';
  return needed;
}

} // namespace rtc::capi
