// Texts the signaling reports through on_error. The application shows them to the user, so
// they are part of the library's behaviour: the same text for the same cause everywhere.
#ifndef TKRTC_SIGNALING_REPORTS_H
#define TKRTC_SIGNALING_REPORTS_H

namespace tkrtc_signaling::reports {

// Enrollment refusals that stop a viewer (code -8), clear or sealed.
inline constexpr char kEnrollDenied[] = "enrollment denied on the host: these glasses are not allowed";
inline constexpr char kEnrollCodeRefused[] =
    "enrollment refused: the code is expired, used or replaced \xE2\x80\x94 scan a new one";

// Host: the viewer of the running session lost its place on the enrolled list.
inline constexpr char kGlassesRemoved[] = "these glasses were removed";

// The peer ended the session on purpose: its close record came.
inline constexpr char kPeerClosed[] = "the peer closed the signaling connection";

// Viewer: the host refused message 1 because its time stamp lies outside the host's tolerance
// (kClockSkewMs); the tolerance in whole minutes follows the text, then " minutes".
inline constexpr char kClockRefusedPrefix[] =
    "the Mac refused the handshake: this viewer's clock and the host's disagree by more than ";

// Host: a message 1 whose time stamp lies outside its tolerance (kClockSkewMs); the tolerance
// in whole minutes follows the prefix, then the suffix.
inline constexpr char kHandshakeTimeRefusedPrefix[] = "refused a handshake whose time is more than ";
inline constexpr char kHandshakeTimeRefusedSuffix[] = " minutes from this Mac's (a replay, or a clock off)";

// Every thread of a transport starts with std::thread; a failure leaves that role silent.
inline constexpr char kThreadFailed[] = "signaling thread could not start";

}  // namespace tkrtc_signaling::reports

#endif  // TKRTC_SIGNALING_REPORTS_H
