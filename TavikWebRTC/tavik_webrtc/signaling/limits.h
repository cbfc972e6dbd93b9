// Numbers that shape the signaling wire: datagram and record types, sizes and the limits a
// receiver enforces. Both ends must agree on every value here, so none of them is tunable.
#ifndef TKRTC_SIGNALING_LIMITS_H
#define TKRTC_SIGNALING_LIMITS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tkrtc_signaling {

// Datagram type bytes (byte 0 of every signaling datagram).
inline constexpr uint8_t kDgLegacy1 = 1;  // never sent; answered with an untagged refusal
inline constexpr uint8_t kDgLegacy2 = 2;  // never sent; answered with an untagged refusal
inline constexpr uint8_t kDgM2 = 3;
inline constexpr uint8_t kDgRefusal = 4;
inline constexpr uint8_t kDgData = 5;
inline constexpr uint8_t kDgCookieRequest = 6;
inline constexpr uint8_t kDgCookie = 7;
inline constexpr uint8_t kDgM1Psk = 8;
inline constexpr uint8_t kDgM1 = 9;

// Signaling messages carried by the record channel: one type byte, then the payload.
inline constexpr uint8_t kMsgOffer = 1;      // viewer to host: the SDP offer
inline constexpr uint8_t kMsgAnswer = 2;     // host to viewer: the SDP answer
inline constexpr uint8_t kMsgCandidate = 3;  // both: mid length (u16), mid, candidate
inline constexpr uint8_t kMsgRefusal = 4;    // host to viewer: a sealed enrollment refusal

// Refusal reasons carried in byte 5 of a refusal.
inline constexpr uint8_t kRefuseCode = 1;
inline constexpr uint8_t kRefuseDenied = 2;
inline constexpr uint8_t kRefuseUnknown = 3;
inline constexpr uint8_t kRefuseClock = 5;

// Every datagram starts with the type byte and the viewer's 32-bit connection id.
inline constexpr size_t kDgPrefixLen = 5;
inline constexpr size_t kCookieLen = 16;
inline constexpr size_t kKeyLen = 32;  // X25519 keys, DH results, nonces, commitments
inline constexpr size_t kAeadTagLen = 16;

// Clear datagrams.
inline constexpr size_t kCookieDatagramLen = kDgPrefixLen + kCookieLen;  // types 6 and 7: 21
inline constexpr size_t kM1HeaderLen = kDgPrefixLen + kCookieLen;        // 21
// A message 1 must at least carry its header and the initiator's ephemeral key; a bound on
// its Noise part keeps a new handshake's work bounded.
inline constexpr size_t kM1MinLen = kM1HeaderLen + kKeyLen;  // 53
inline constexpr size_t kM1MaxNoiseLen = 1024;
inline constexpr size_t kM1MaxLen = kM1HeaderLen + kM1MaxNoiseLen;  // 1045
inline constexpr size_t kM1PayloadLanLen = 8;                       // Unix milliseconds
inline constexpr size_t kM1PayloadRelayLen = 8 + kKeyLen;           // plus the SAS commitment
// e, encrypted s (32 + 16), encrypted payload (+16).
inline constexpr size_t kM1LanLen =
    kM1HeaderLen + kKeyLen + kKeyLen + kAeadTagLen + kM1PayloadLanLen + kAeadTagLen;  // 125
inline constexpr size_t kM1RelayLen = kM1LanLen + kKeyLen;                            // 157
inline constexpr size_t kM2PayloadLanLen = 0;
inline constexpr size_t kM2PayloadRelayLen = kKeyLen;                      // the host's SAS nonce
inline constexpr size_t kM2LanLen = kDgPrefixLen + kKeyLen + kAeadTagLen;  // 53
inline constexpr size_t kM2RelayLen = kM2LanLen + kM2PayloadRelayLen;      // 85
inline constexpr size_t kRefusalHeaderLen = kDgPrefixLen + 1;              // 6
inline constexpr size_t kRefusalTagLen = 16;
inline constexpr size_t kRefusalLen = kRefusalHeaderLen + kRefusalTagLen;  // 22
// Types 1 and 2 are answered only when they are at least this long, so that a short probe
// cannot make the host send anything.
inline constexpr size_t kLegacyAnswerMinLen = 101;
inline constexpr size_t kPrologueLen = 19 + kM1HeaderLen;  // label + message-1 header: 40
// Largest age difference the host tolerates between a message 1 and its own clock.
inline constexpr int64_t kClockSkewMs = 300000;

// Receive buffers: no datagram of the protocol is larger.
inline constexpr size_t kMaxDatagram = 16384;

// Sealed data datagrams.
inline constexpr size_t kDataHeaderLen = kDgPrefixLen + 8;           // + 64-bit sequence number: 13
inline constexpr size_t kDataMinLen = kDataHeaderLen + kAeadTagLen;  // 29

// Record types inside a data datagram.
inline constexpr uint8_t kRecFragment = 16;
inline constexpr uint8_t kRecAck = 17;
inline constexpr uint8_t kRecPing = 18;
inline constexpr uint8_t kRecClose = 19;
inline constexpr uint8_t kRecBundle = 20;
inline constexpr size_t kFragmentHeaderLen = 9;  // type, id u32, index u16, count u16
inline constexpr size_t kAckLen = 7;             // type, id u32, index u16

// Channel limits.
inline constexpr size_t kFragSizeLan = 1000;    // keeps LAN datagrams at kMaxLanDatagram
inline constexpr size_t kFragSizeRelay = 7000;  // fills a bundle with one fragment
inline constexpr uint32_t kMaxPayload = 524288;
inline constexpr size_t kMaxMessage = kMaxPayload + 1;  // with the type byte
inline constexpr uint16_t kMaxFragments = 525;          // kMaxMessage in LAN fragments
inline constexpr size_t kWindow = 64;                   // fragments in flight
inline constexpr size_t kBundleLimit = 7600;
inline constexpr size_t kMaxRelayDatagram = kDataHeaderLen + kBundleLimit + kAeadTagLen;                     // 7629
inline constexpr size_t kMaxLanDatagram = kDataHeaderLen + kFragmentHeaderLen + kFragSizeLan + kAeadTagLen;  // 1038
inline constexpr size_t kMaxWaitingMessages = 127;
inline constexpr uint64_t kMaxWaitingBytes = 1048576;
inline constexpr uint32_t kMaxIdsAhead = 15;
inline constexpr std::chrono::milliseconds kResendInterval{250};
inline constexpr std::chrono::seconds kGiveUp{10};
inline constexpr std::chrono::seconds kKeepAlive{1};

// Relay wire limits.
inline constexpr size_t kMaxRelayInbound = 16384;
inline constexpr size_t kMaxRelayQueue = 512;

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_LIMITS_H
