// The host application's side of the helper's IPC: typed requests (the "op" dictionaries with
// their keys) sent on a platform client connection, their "r" statuses, and the event messages
// ("ev" dictionaries) decoded into values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairing.h"
#include "platform/ipc.h"

namespace tkrtc_cast {

using tkrtc_demo::Key32;

inline constexpr const char* kHelperService = "com.tavik.TavikWebRTCHelper";

// Not a helper status: the connection ended, or no reply came in time.
inline constexpr int64_t kNoReply = 1000;

// A helper reply status in words, for people reading the host application's output:
// "0 (done)", "3 (the library refused ...)"; kNoReply as "no reply: ..." alone.
std::string describe_status(int64_t status);

struct SessionSettings {
  bool h265 = false;
  bool audio = true;
  uint64_t kbps = 4000;
  uint64_t fps = 30;
};

struct HelperEvent {
  enum class Kind {
    state = 1,
    error = 2,
    data = 3,
    keyframe_request = 4,
    enroll = 5,
    signal = 6,
    sas = 7,
    ended = 100
  };
  Kind kind = Kind::ended;
  int64_t state = 0;           // state
  int64_t code = 0;            // error
  std::string message;         // error
  std::vector<uint8_t> bytes;  // data, signal
  Key32 peer{};                // enroll, sas
  Key32 sas{};                 // sas
};

class HelperLink {
 public:
  // The helper's socket (in the runtime folder, platform/ipc.h), or nothing with the reason when
  // that folder is missing or not this user's alone.
  static std::optional<std::string> socket_path(std::string* error);
  // Connects to the helper's socket at `path`. Fails at once when there is no socket file (no
  // helper has started with this runtime folder); while the file is there but nothing answers
  // (a helper still starting), tries again until `patience` has passed.
  static std::unique_ptr<HelperLink> connect(const std::string& path, std::chrono::milliseconds patience,
                                             std::string* error);

  // op 1: a host session with LAN signaling bound to address:port.
  int64_t listen(const SessionSettings& s, const std::string& bind, uint16_t port, const Key32& host_private,
                 const std::vector<Key32>& enrolled);
  // op 2: a host session whose signaling the application relays, admitting only `peer`.
  int64_t connect_external(const SessionSettings& s, const Key32& host_private, const Key32& peer,
                           const std::vector<std::string>& ice_servers);
  // op 3, sent without waiting for a reply: false when the connection has ended.
  bool feed_signal(const uint8_t* datagram, size_t size);
  int64_t set_enrollment(const Key32& secret, int64_t expires_unix);                       // op 4
  int64_t set_enrolled(const std::vector<Key32>& keys);                                    // op 6
  int64_t resolve_enrollment(bool allow);                                                  // op 7
  int64_t video(const std::vector<uint8_t>& access_unit, uint64_t pts_us, bool keyframe);  // op 8
  int64_t audio(const int16_t* stereo, int64_t frames, uint64_t rate, uint64_t pts_us);    // op 9
  int64_t data(const uint8_t* message, size_t size);                                       // op 10
  int64_t shutdown();                                                                      // op 11

  // The next event message; Kind::ended once the connection has ended; nothing when the
  // timeout passed. Event messages that do not carry their keys are skipped.
  std::optional<HelperEvent> next_event(std::chrono::milliseconds timeout);

  void close() { client_->close(); }

 private:
  explicit HelperLink(std::unique_ptr<tkrtc_platform::Client> client) : client_(std::move(client)) {}
  int64_t request(const tkrtc_platform::Value& message);

  std::unique_ptr<tkrtc_platform::Client> client_;
};

}  // namespace tkrtc_cast
