// A recording stand-in for the 18 library functions the helper calls, for the tests and the
// fuzz target that drive request execution without a network: every call is recorded with
// copies of its arguments, every result can be chosen, and the callback table of each session
// is kept so that a test can call it as the library would.
#ifndef TKRTC_TESTS_HELPER_STANDIN_LIBRARY_H
#define TKRTC_TESTS_HELPER_STANDIN_LIBRARY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavik_webrtc.h"

namespace standin {

// What the stand-in returns; 0 everywhere means every call succeeds.
struct Results {
  int create = 0;
  bool createGivesNoSession = false;
  int hostIdentity = 0;
  int enrolled = 0;
  int endpoint = 0;
  int start = 0;
  int feedSignal = 0;
  int setEnrollment = 0;
  int clearEnrollment = 0;
  int resolveEnrollment = 0;
  int video = 0;
  int audio = 0;
  int data = 0;
  bool pakeStartFails = false;
  int pakeFinish = 0;
  int pakeVerify = 0;
};

// One recorded call: the function's name without its "tkrtc_" prefix, the session (or pake
// handle) it was made on, and copies of its arguments.
struct Call {
  std::string name;
  const void* handle = nullptr;
  std::vector<uint8_t> bytes;  // keys, secrets, media or datagram bytes, the code with its NUL
  std::string text;            // the endpoint address
  int64_t number = 0;          // port, count, expiry, accept flag, frames, role
  uint64_t timestamp = 0;
  int64_t extra = 0;  // sample rate, keyframe flag
  int64_t channels = 0;
  bool nullPointer = false;  // the pointer argument was null
};

// A session as the stand-in made it: the configuration and ICE strings copied at creation
// (as the library copies them), and the callback table.
struct Session {
  tkrtc_config config{};
  std::vector<std::string> iceServers;
  tkrtc_callbacks callbacks{};
};

class Library {
 public:
  // Clears the record and the results; sessions and handles still alive stay counted.
  void reset();
  Results results();
  void setResults(const Results& results);
  std::vector<Call> calls();
  std::vector<std::string> callNames();
  // The sessions created so far (copies), in order.
  std::vector<Session> sessions();
  size_t liveSessions();
  size_t livePakes();
  // Runs fn while the stand-in makes one of its calls: at session creation (before it
  // returns, as the library may call back from then on), at start and on a fed datagram.
  void setHook(std::function<void(const std::string& call, tkrtc_session* session)> fn);
  // While an observer is set, the media calls (send_video_frame, send_audio_pcm, send_data)
  // are not recorded: the observer sees each one with its byte count instead, and no copy is
  // made (for benchmarks).
  using MediaObserver = std::function<void(const char* call, size_t bytes)>;
  void setMediaObserver(MediaObserver fn);

  // Used by the stand-in's functions.
  void record(Call call);
  void callHook(const std::string& call, tkrtc_session* session);
  // True when an observer took the call.
  bool observeMedia(const char* call, size_t bytes);
  void addSession(const Session& session);
  void sessionGone();
  void pakeMade();
  void pakeGone();

 private:
  std::mutex mutex_;
  Results results_;
  std::vector<Call> calls_;
  std::vector<Session> sessions_;
  size_t liveSessions_ = 0;
  size_t livePakes_ = 0;
  std::function<void(const std::string&, tkrtc_session*)> hook_;
  std::shared_ptr<const MediaObserver> mediaObserver_;
};

Library& library();

// The callback table a stand-in session holds.
const tkrtc_callbacks& callbacksOf(tkrtc_session* session);

}  // namespace standin

#endif  // TKRTC_TESTS_HELPER_STANDIN_LIBRARY_H
