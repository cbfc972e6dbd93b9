// The flat C interface for peer connections, data channels, logging and the functions shared
// with tracks. It only maps ids to objects, validates arguments and turns exceptions into
// result codes; the behaviour lives in impl/.
#include "capi_registry.hpp"
#include "impl/datachannel.hpp"
#include "impl/nicelog.hpp"
#include "impl/peerconnection.hpp"
#include "impl/track.hpp"
#include "log.hpp"
#include "rtc.h"
#include "testhooks.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

using namespace rtc;
using namespace rtc::capi;
using impl::DataChannel;
using impl::PeerConnection;

namespace {

// The bound applies to positive values: 576 passes and 575 is refused, while zero or a negative
// MTU selects the default in translate().
constexpr int kMinMtu = 576;
constexpr int kMaxIceServers = 64;

Registry &registry() { return Registry::instance(); }

// The template type and the Kind have to name the same class, because a slot stores its object
// without the concrete type.
std::shared_ptr<PeerConnection> getPc(int pc) { return registry().get<PeerConnection>(pc, Kind::PeerConnection); }
std::shared_ptr<DataChannel> getDc(int dc) { return registry().get<DataChannel>(dc, Kind::DataChannel); }

// Checks the caller's C struct field by field and throws std::invalid_argument on the first bad
// value. The caller has already ruled out a null pointer, since c is dereferenced at once.
impl::Configuration translate(const rtcConfiguration *c) {
  impl::Configuration config;
  // The count is checked before the list is read, so the loop below runs at most 64 times. A count
  // of zero is valid, and the list may then be null.
  if (c->iceServersCount < 0 || c->iceServersCount > kMaxIceServers)
    throw std::invalid_argument("bad ICE server count");
  if (c->iceServersCount > 0 && !c->iceServers)
    throw std::invalid_argument("NULL ICE server list");
  for (int i = 0; i < c->iceServersCount; ++i) {
    if (!c->iceServers[i])
      throw std::invalid_argument("NULL ICE server URL");
    config.ice.servers.push_back(impl::IceServer::parse(c->iceServers[i]));
  }
  if (c->proxyServer && *c->proxyServer)
    LOG_WARNING << "proxy servers are not supported; connecting directly";
  // A C caller can store any integer in an enum field, so values outside the three known ones are
  // refused here. Past this check, DEFAULT and ECDSA both end up as Ecdsa.
  if (c->certificateType != RTC_CERTIFICATE_DEFAULT && c->certificateType != RTC_CERTIFICATE_ECDSA &&
      c->certificateType != RTC_CERTIFICATE_RSA)
    throw std::invalid_argument("bad certificate type");
  config.certificateType =
      c->certificateType == RTC_CERTIFICATE_RSA ? impl::Certificate::Type::Rsa : impl::Certificate::Type::Ecdsa;
  // Converting both pointers to bool compares whether they are set, not what they point to: both
  // or neither passes, one alone throws.
  if (bool(c->certificatePemFile) != bool(c->keyPemFile))
    throw std::invalid_argument("certificate and key must be given together");
  if (c->certificatePemFile) {
    config.certificatePem = c->certificatePemFile;
    config.keyPem = c->keyPemFile;
    // The pass phrase counts only together with a certificate and key; given without them it is
    // ignored.
    if (c->keyPemPass)
      config.keyPemPass = c->keyPemPass;
  }
  if (c->iceTransportPolicy != RTC_TRANSPORT_POLICY_ALL && c->iceTransportPolicy != RTC_TRANSPORT_POLICY_RELAY)
    throw std::invalid_argument("bad transport policy");
  config.ice.relayOnly = c->iceTransportPolicy == RTC_TRANSPORT_POLICY_RELAY;
  config.ice.enableTcp = c->enableIceTcp;
  config.disableAutoNegotiation = c->disableAutoNegotiation;
  config.forceMediaTransport = c->forceMediaTransport;
  config.disableFingerprintVerification = c->disableFingerprintVerification;
  // One end may be left at zero and is then filled in: 0 to 5000 becomes 1024 to 5000, and 50000
  // to 0 becomes 50000 to 65535. With both at zero the defaults of the configuration stay.
  if (c->portRangeBegin > 0 || c->portRangeEnd > 0) {
    uint16_t begin = c->portRangeBegin ? c->portRangeBegin : 1024;
    uint16_t end = c->portRangeEnd ? c->portRangeEnd : 65535;
    // Compared after the zero ends are filled in, so an end of 80 with no begin is refused, as
    // 1024 is above 80.
    if (begin > end)
      throw std::invalid_argument("port range begins after it ends");
    config.ice.portRangeBegin = begin;
    config.ice.portRangeEnd = end;
  }
  if (c->mtu > 0 && c->mtu < kMinMtu)
    throw std::invalid_argument("MTU below 576");
  config.mtu = c->mtu > 0 ? c->mtu : RTC_DEFAULT_MTU;
  // A negative size is refused rather than applied.
  if (c->maxMessageSize < 0)
    throw std::invalid_argument("negative maximum message size");
  // Zero means no preference and becomes 262144 bytes (256 KiB). Negative values have already
  // thrown, so the cast to size_t cannot wrap.
  config.maxMessageSize = c->maxMessageSize > 0 ? size_t(c->maxMessageSize) : 262144;
  return config;
}

} // namespace

void rtc::logFlatFailure(rtcLogLevel level, const char *function, const char *what) noexcept {
  // The function is noexcept, so an exception that escaped the log statement would end the process
  // through std::terminate.
  try {
    RTC_LOG(level) << function << ": " << what;
  } catch (...) {
    // Out of memory while building the record: the result code still tells the caller.
  }
}

extern "C" {

// A level outside the enum is treated as verbose. The correction comes first so that both our
// logger and the libnice routing get the same valid level.
void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb) {
  if (level < RTC_LOG_NONE || level > RTC_LOG_VERBOSE)
    level = RTC_LOG_VERBOSE;
  log::init(level, cb);
  impl::routeLibniceLog(level);
}

void rtcSetUserPointer(int id, void *ptr) { registry().setUserPointer(id, ptr); }

int rtcCreatePeerConnection(const rtcConfiguration *config) {
  return wrap(__func__, [&] {
    if (!config)
      throw std::invalid_argument("NULL configuration");
    // translate() runs before the constructor, so a bad configuration throws before a connection
    // exists and no id is handed out.
    auto pc = std::make_shared<PeerConnection>(translate(config));
    return registry().add(Kind::PeerConnection, pc);
  });
}

// Closes the connection but leaves its id registered; rtcDeletePeerConnection is what removes it.
int rtcClosePeerConnection(int pc) {
  return wrap(__func__, [&] {
    getPc(pc)->close();
    return RTC_ERR_SUCCESS;
  });
}

int rtcDrainCallbacks(int pc) {
  return wrap(__func__, [&] {
    getPc(pc)->drainCallbacks();
    return RTC_ERR_SUCCESS;
  });
}

int rtcDeletePeerConnection(int pc) {
  return wrap(__func__, [&] {
    // This local reference keeps the connection alive after the registry lets go of it, so the
    // steps below can still use it.
    auto object = getPc(pc);
    object->close();       // CLOSED is reported here, on this thread
    registry().remove(pc); // waits for a callback in flight on another thread
    // The stored callbacks are dropped after the id is gone, which also frees what they captured.
    object->onLocalDescription(nullptr);
    object->onLocalCandidate(nullptr);
    object->onStateChange(nullptr);
    object->onDataChannel(nullptr);
    object->onTrack(nullptr);
    // The move gives up this function's own reference, so object must not be used after this line.
    PeerConnection::releaseAndWait(std::move(object));
    return RTC_ERR_SUCCESS;
  });
}

int rtcGetRemoteMaxMessageSize(int pc) {
  // The result is an int, so a limit above INT_MAX is capped. Without the cap, 3000000000 would
  // turn negative and read as an error code.
  return wrap(__func__, [&] { return int(std::min<size_t>(getPc(pc)->dataMessageLimit(), INT_MAX)); });
}

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
  return wrap(__func__, [&] {
    auto object = getPc(pc);
    if (!cb) {
      object->onLocalDescription(nullptr);
      return RTC_ERR_SUCCESS;
    }
    // The gate supplies the id and the user pointer, and the lambda puts them in the order the C
    // callback expects. The c_str() pointers belong to the strings of this call, so the callback
    // must copy text it wants to keep.
    auto gate = Registry::gated(registry().slotOf(pc, Kind::PeerConnection),
                                [cb](int id, void *user, const std::string &sdp, const std::string &type) {
                                  cb(id, sdp.c_str(), type.c_str(), user);
                                });
    object->onLocalDescription([gate](const std::string &sdp, const std::string &type) { gate(sdp, type); });
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) {
  return wrap(__func__, [&] {
    auto object = getPc(pc);
    if (!cb) {
      object->onLocalCandidate(nullptr);
      return RTC_ERR_SUCCESS;
    }
    auto gate = Registry::gated(registry().slotOf(pc, Kind::PeerConnection),
                                [cb](int id, void *user, const std::string &cand, const std::string &mid) {
                                  cb(id, cand.c_str(), mid.c_str(), user);
                                });
    object->onLocalCandidate([gate](const std::string &cand, const std::string &mid) { gate(cand, mid); });
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) {
  return wrap(__func__, [&] {
    auto object = getPc(pc);
    if (!cb) {
      object->onStateChange(nullptr);
      return RTC_ERR_SUCCESS;
    }
    // The cast carries the number over unchanged, so PeerConnection::State and rtcState must keep
    // matching values; reordering one of them would report wrong states.
    auto gate = Registry::gated(
        registry().slotOf(pc, Kind::PeerConnection),
        [cb](int id, void *user, PeerConnection::State state) { cb(id, static_cast<rtcState>(state), user); });
    object->onStateChange([gate](PeerConnection::State state) { gate(state); });
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) {
  return wrap(__func__, [&] {
    auto object = getPc(pc);
    if (!cb) {
      object->onDataChannel(nullptr);
      return RTC_ERR_SUCCESS;
    }
    auto slot = registry().slotOf(pc, Kind::PeerConnection);
    // The slot owns the connection and the connection owns this callback, so capturing the slot
    // strongly would form a cycle that keeps all of them alive. If the slot is gone when a channel
    // arrives, the callback returns without calling out.
    std::weak_ptr<Slot> weak = slot;
    object->onDataChannel([weak, cb](std::shared_ptr<DataChannel> dc) {
      auto s = weak.lock();
      if (!s)
        return;
      s->run([&](void *user) {
        // The channel gets its id (and the connection's user pointer) when it is announced.
        int id = registry().idOf(dc.get());
        // Zero means the channel has no id yet. One that is already registered keeps its id rather
        // than getting a second one.
        if (!id)
          id = registry().add(Kind::DataChannel, dc, user, dc);
        cb(s->id, id, user);
      });
    });
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetTrackCallback(int pc, rtcTrackCallbackFunc cb) {
  return wrap(__func__, [&] {
    auto object = getPc(pc);
    if (!cb) {
      object->onTrack(nullptr);
      return RTC_ERR_SUCCESS;
    }
    auto slot = registry().slotOf(pc, Kind::PeerConnection);
    // Held weakly for the same reason as in rtcSetDataChannelCallback: slot, connection and
    // callback would otherwise keep each other alive.
    std::weak_ptr<Slot> weak = slot;
    object->onTrack([weak, cb](std::shared_ptr<impl::Track> track) {
      auto s = weak.lock();
      if (!s)
        return;
      s->run([&](void *user) {
        // Tracks are registered by the media side when created; fall back to registering here.
        int id = registry().idOf(track.get());
        if (!id)
          id = registry().add(Kind::Track, track, user, track);
        cb(s->id, id, user);
      });
    });
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetLocalDescription(int pc, const char *type) {
  return wrap(__func__, [&] {
    // A null type is passed on as an empty string, so the connection does not have to deal with a
    // null pointer.
    getPc(pc)->setLocalDescription(type ? type : "");
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetRemoteDescription(int pc, const char *sdp, const char *type) {
  return wrap(__func__, [&] {
    auto object = getPc(pc);
    if (!sdp)
      throw std::invalid_argument("NULL description");
    object->setRemoteDescription(sdp, type ? type : "");
    return RTC_ERR_SUCCESS;
  });
}

int rtcAddRemoteCandidate(int pc, const char *cand, const char *mid) {
  return wrap(__func__, [&] {
    auto object = getPc(pc);
    if (!cand)
      throw std::invalid_argument("NULL candidate");
    object->addRemoteCandidate(cand, mid ? mid : "");
    return RTC_ERR_SUCCESS;
  });
}

int rtcGetLocalDescription(int pc, char *buffer, int size) {
  return wrap(__func__, [&] {
    auto sdp = getPc(pc)->localDescriptionSdp();
    // Having no local description yet gets its own result code, so the caller can tell it from a
    // failed copy.
    if (!sdp)
      return RTC_ERR_NOT_AVAIL;
    return copyOut(*sdp, buffer, size);
  });
}

// ---- Shared by data channels and tracks ------------------------------------------------------

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb) {
  return wrap(__func__, [&] {
    // The lookup goes by channel rather than by kind, which lets the same function serve data
    // channels and tracks. Passing a null callback clears the one set before.
    auto channel = registry().channel(id);
    if (!cb) {
      channel->onOpen(nullptr);
      return RTC_ERR_SUCCESS;
    }
    auto gate = Registry::gated(registry().slot(id), [cb](int i, void *user) { cb(i, user); });
    channel->onOpen([gate] { gate(); });
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb) {
  return wrap(__func__, [&] {
    auto channel = registry().channel(id);
    if (!cb) {
      channel->onClosed(nullptr);
      return RTC_ERR_SUCCESS;
    }
    auto gate = Registry::gated(registry().slot(id), [cb](int i, void *user) { cb(i, user); });
    channel->onClosed([gate] { gate(); });
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb) {
  return wrap(__func__, [&] {
    auto channel = registry().channel(id);
    if (!cb) {
      channel->onError(nullptr);
      return RTC_ERR_SUCCESS;
    }
    auto gate = Registry::gated(registry().slot(id),
                                [cb](int i, void *user, const std::string &error) { cb(i, error.c_str(), user); });
    // The gate passes the text by reference and the C callback sees its c_str(), valid until the
    // callback returns.
    channel->onError([gate](std::string error) { gate(error); });
    return RTC_ERR_SUCCESS;
  });
}

int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb) {
  return wrap(__func__, [&] {
    auto channel = registry().channel(id);
    if (!cb) {
      channel->onMessage(nullptr);
      return RTC_ERR_SUCCESS;
    }
    // The sign of the size tells the two message types apart: binary gives its length, zero
    // included, and text gives minus the length with its terminator.
    auto gate = Registry::gated(registry().slot(id), [cb](int i, void *user, const message_variant &message) {
      if (auto *bin = std::get_if<binary>(&message))
        cb(i, reinterpret_cast<const char *>(bin->data()), int(bin->size()), user);
      else {
        // The text "abc" is reported as -4 and an empty text as -1, so text cannot be mistaken for
        // an empty binary message, which is reported as 0.
        const auto &text = std::get<std::string>(message);
        cb(i, text.c_str(), -int(text.size() + 1), user);
      }
    });
    channel->onMessage([gate](message_variant message) { gate(message); });
    return RTC_ERR_SUCCESS;
  });
}

// A size of zero or more sends exactly that many bytes as binary. A negative size sends
// null-terminated text whose length comes from strlen, so -1 and -100 send the same message.
int rtcSendMessage(int id, const char *data, int size) {
  return wrap(__func__, [&] {
    auto channel = registry().channel(id);
    // Null data is accepted with size 0, which sends an empty binary message. Text needs a real
    // pointer, so null with a negative size is refused.
    if (!data && size != 0)
      throw std::invalid_argument("NULL data");
    // The cast yields null for a track, which then takes the path below that first copies the data
    // into a message of its own.
    if (auto dc = std::dynamic_pointer_cast<DataChannel>(channel)) {
      // Data channels send straight from the caller's buffer.
      if (size >= 0)
        dc->sendBytes(data, size_t(size), false);
      else
        dc->sendBytes(data ? data : "", data ? std::strlen(data) : 0, true);
      return RTC_ERR_SUCCESS;
    }
    if (size >= 0) {
      binary bin(static_cast<size_t>(size));
      // With size 0 the pointer may be null, and memcpy must not be given a null pointer even for
      // zero bytes.
      if (size > 0)
        std::memcpy(bin.data(), data, size_t(size));
      channel->send(std::move(bin));
    } else {
      channel->send(std::string(data ? data : ""));
    }
    return RTC_ERR_SUCCESS;
  });
}

// A bool has no room for a result code, so an unknown id, an id without a channel and an exception
// all read as not open.
bool rtcIsOpen(int id) {
  try {
    auto s = registry().slot(id);
    return s && s->channel && s->channel->isOpen();
  } catch (...) {
    return false;
  }
}

// ---- Data channels --------------------------------------------------------------------------

int rtcCreateDataChannel(int pc, const char *label) {
  return wrap(__func__, [&] {
    auto object = getPc(pc);
    auto dc = object->createDataChannel(label ? label : "");
    // The channel starts with the user pointer the connection has at this moment.
    return registry().add(Kind::DataChannel, dc, registry().userPointer(pc), dc);
  });
}

int rtcDeleteDataChannel(int dc) {
  return wrap(__func__, [&] {
    auto object = getDc(dc);
    // Closing comes before the removal so that the id is still registered while the closed
    // callback runs. The local reference then keeps the channel alive for resetCallbacks().
    object->close(); // the closed callback runs here, on the caller's thread
    registry().remove(dc);
    object->resetCallbacks();
    return RTC_ERR_SUCCESS;
  });
}

int rtcGetDataChannelLabel(int dc, char *buffer, int size) {
  return wrap(__func__, [&] { return copyOut(getDc(dc)->label(), buffer, size); });
}

} // extern "C"

// Returns false when the id is unknown or is not a peer connection, and in that case the filter is
// not installed.
bool rtc::testhooks::SetMediaSendFilter(int pc, std::function<bool(const binary &)> filter) {
  auto s = registry().slot(pc);
  if (!s || s->kind != Kind::PeerConnection)
    return false;
  // static_pointer_cast makes no run-time check, so it relies on the test of the kind above.
  std::static_pointer_cast<PeerConnection>(s->object)->setMediaSendFilter(std::move(filter));
  return true;
}
