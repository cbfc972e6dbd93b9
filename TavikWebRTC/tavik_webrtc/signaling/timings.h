// Every timing and engine limit of the signaling transport, in one place and one spelling
// each. Wire-format numbers (types, sizes, the record channel's own timers) are in limits.h;
// each LAN defence (CookieJar, ReplayGuard, HandshakeBudget, RateLimiter) keeps the constants of its own
// mechanism beside its code.
//
// Durations are compared on a nanosecond steady clock, so "at least kSilence" is the same rule
// as "more than kSilence less one nanosecond"; every rule here is written the first way.
#ifndef TKRTC_SIGNALING_TIMINGS_H
#define TKRTC_SIGNALING_TIMINGS_H

#include <chrono>
#include <cstddef>

namespace tkrtc_signaling::timings {

using namespace std::chrono_literals;

// ---- The viewer's dial ----
// One dial waits this long for the cookie and the answer together.
inline constexpr auto kDialTime = 4s;
// Cookie requests and message 1 go out again once their last send is this old.
inline constexpr auto kResendAfter = 500ms;
// The longest single receive of a dial: how soon a dial sees a stop.
inline constexpr auto kDialReceiveSlice = 100ms;
// A cookie younger than this is used again instead of asking for a new one.
inline constexpr auto kCookieReuse = 20s;
// A dial takes at most this many fresh cookies before it ignores further ones.
inline constexpr int kMaxRenewals = 3;

// ---- The viewer's dialing loop ----
inline constexpr auto kRedialPause = 300ms;
// Backoff after a refused or failed dial: kBackoffBase, doubling up to kBackoffMax.
inline constexpr auto kBackoffBase = 2000ms;
inline constexpr auto kBackoffMax = 16000ms;
inline constexpr int kBackoffMaxDoublings = 4;
// The first no-answer warning comes once the host has been silent this long since the loop
// began (or since the last handshake), then at most one per interval.
inline constexpr auto kFirstWarning = 4s;
inline constexpr auto kWarningInterval = 10s;

// ---- A session's read loop (both ends) ----
// Until the peer connection is connected, the session gives up after this long; a dial that
// enrolled allows for the application's decision on the host (up to kDecisionLimit) as well.
inline constexpr auto kConnectLimit = 15s;
inline constexpr auto kEnrollConnectLimit = 75s;
// A connected peer connection that stays disconnected this long has ended.
inline constexpr auto kDisconnectLimit = 6s;
// A channel without an authenticated datagram for this long (while its owner has not marked
// it connected) has lost its peer.
inline constexpr auto kSilence = 8s;
// Wait slices of the read loop: every timeout and a stop are noticed within one.
inline constexpr auto kSliceLan = 200ms;
inline constexpr auto kSliceRelay = 50ms;
// The longest single receive inside a viewer's slice: how soon its read loop sees a stop.
inline constexpr auto kStopCheck = 50ms;

// ---- The host's io thread ----
// Receive slices and service intervals: relayed datagrams come in bursts from the
// application and are bundled, so the relay is serviced twice as often.
inline constexpr auto kHostReceiveLan = 50ms;
inline constexpr auto kHostReceiveRelay = 25ms;
inline constexpr auto kServiceLan = 100ms;
inline constexpr auto kServiceRelay = 50ms;
// Remembered refusals are answered again for this long, and at most this many are kept.
inline constexpr auto kRefusalMemory = 10s;
inline constexpr size_t kMaxRefusals = 32;
// A viewer must send its offer this soon after message 2.
inline constexpr auto kConfirmWindow = 10s;
// The receive queue the host asks of its socket: room for a flood while the io thread is
// briefly descheduled.
inline constexpr int kReceiveQueueBytes = 4 << 20;

// ---- Enrollment decisions on the host ----
// How long the application has to answer, the slice in which a stop is seen, and how long a
// sealed refusal may take to be acknowledged before its connection is dropped anyway.
inline constexpr auto kDecisionLimit = 60s;
inline constexpr auto kDecisionSlice = 200ms;
inline constexpr auto kDrainTime = 3s;

// Whether a channel whose last authenticated datagram is `since` old has gone silent.
template <typename Duration>
constexpr bool silent_for(Duration since) {
  return since >= kSilence;
}

}  // namespace tkrtc_signaling::timings

#endif  // TKRTC_SIGNALING_TIMINGS_H
