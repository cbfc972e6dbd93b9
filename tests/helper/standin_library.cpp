/*
 * Answers the tkrtc_* C calls from a script, with no network or cryptography behind them. A call
 * normally goes into one shared log with its arguments copied, then returns a status the test
 * chose through setResults. Library holds that log, the statuses, the created sessions and the
 * live counts, and its mutex guards them because calls may come from several threads. Tests can
 * step into some calls with a hook, or replace the logging of media with an observer. Both run
 * with the mutex released.
 */
#include "standin_library.h"

#include <cstring>

// The body behind the opaque handle. Library::sessions() returns copies taken at creation, while
// callbacksOf reads this live record.
struct tkrtc_session {
  standin::Session record;
};

struct tkrtc_pake {
  int role = 0;
};

namespace standin {

// Live session and pake counts are deliberately not cleared here: a handle that outlives a reset
// still lowers its count when it is released, and zeroing first would make that count wrap.
void Library::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  results_ = Results{};
  calls_.clear();
  sessions_.clear();
  hook_ = nullptr;
  mediaObserver_ = nullptr;
}

Results Library::results() {
  std::lock_guard<std::mutex> lock(mutex_);
  return results_;
}

void Library::setResults(const Results& results) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_ = results;
}

std::vector<Call> Library::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> Library::callNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const Call& c : calls_) names.push_back(c.name);
  return names;
}

// Destroyed sessions stay in this list until reset; liveSessions tells how many still exist.
std::vector<Session> Library::sessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

size_t Library::liveSessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveSessions_;
}

size_t Library::livePakes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return livePakes_;
}

void Library::setHook(std::function<void(const std::string&, tkrtc_session*)> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(fn);
}

// An empty function stores null, which turns the normal logging of media calls back on.
void Library::setMediaObserver(MediaObserver fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  mediaObserver_ = fn ? std::make_shared<const MediaObserver>(std::move(fn)) : nullptr;
}

// Returns true when an observer took the call, and the caller then skips both the log entry and
// the payload copy. The shared pointer is copied under the lock, so an observer replaced by
// another thread meanwhile stays alive until this call ends.
bool Library::observeMedia(const char* call, size_t bytes) {
  std::shared_ptr<const MediaObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = mediaObserver_;
  }
  if (!observer) return false;
  (*observer)(call, bytes);
  return true;
}

void Library::record(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

// The hook is copied out and run after the lock is released, since std::mutex is not recursive: a
// hook that asks for calls() or uses setResults would otherwise deadlock.
void Library::callHook(const std::string& call, tkrtc_session* session) {
  std::function<void(const std::string&, tkrtc_session*)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(call, session);
}

void Library::addSession(const Session& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.push_back(session);
  ++liveSessions_;
}

void Library::sessionGone() {
  std::lock_guard<std::mutex> lock(mutex_);
  --liveSessions_;
}

void Library::pakeMade() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++livePakes_;
}

void Library::pakeGone() {
  std::lock_guard<std::mutex> lock(mutex_);
  --livePakes_;
}

// Allocated once and never deleted, so threads or static destructors that still make calls during
// process exit find it intact.
Library& library() {
  static Library* instance = new Library;
  return *instance;
}

// The reference points into the session itself and is valid only until tkrtc_session_destroy
// deletes it.
const tkrtc_callbacks& callbacksOf(tkrtc_session* session) { return session->record.callbacks; }

}  // namespace standin

namespace {

using standin::Call;
using standin::library;

// A null pointer gives an empty vector whatever n says, so a log entry alone can't tell null from
// zero length.
std::vector<uint8_t> copyOf(const void* p, size_t n) {
  if (p == nullptr) return {};
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

int simple(const char* name, tkrtc_session* s, int result) {
  Call c;
  c.name = name;
  c.handle = s;
  library().record(std::move(c));
  return result;
}

}  // namespace

extern "C" {

int tkrtc_config_default_sized(tkrtc_config* config, size_t size) {
  // The library's defaults, as far as the helper relies on them: everything 0 but the
  // signaling mode (LAN) and the audio and microphone bitrates.
  tkrtc_config defaults;
  std::memset(&defaults, 0, sizeof defaults);
  defaults.audio_bitrate_kbps = 64;
  defaults.mic_bitrate_kbps = 32;
  defaults.role = 0x5A5A;  // a value the helper must overwrite
  // Copies the smaller of the two sizes: a caller with a shorter struct is not overrun, and with a
  // longer one the tail keeps its old bytes.
  std::memcpy(config, &defaults, size < sizeof defaults ? size : sizeof defaults);
  Call c;
  c.name = "config_default_sized";
  c.number = static_cast<int64_t>(size);
  library().record(std::move(c));
  return 0;
}

int tkrtc_session_create_sized(const tkrtc_config* config, size_t config_size, const tkrtc_callbacks* callbacks,
                               size_t callbacks_size, tkrtc_session** out) {
  const standin::Results r = library().results();
  Call c;
  c.name = "session_create_sized";
  c.number = static_cast<int64_t>(config_size);
  c.extra = static_cast<int64_t>(callbacks_size);
  library().record(std::move(c));
  *out = nullptr;
  // With createGivesNoSession set and create at 0, the caller gets success together with a null
  // session.
  if (r.create != 0 || r.createGivesNoSession) return r.create;
  auto* s = new tkrtc_session;
  std::memcpy(&s->record.config, config, sizeof s->record.config);
  std::memcpy(&s->record.callbacks, callbacks, sizeof s->record.callbacks);
  for (size_t i = 0; i < config->ice_server_count; ++i) s->record.iceServers.emplace_back(config->ice_servers[i]);
  // The library keeps its own copies; the caller's strings may go once this returns.
  s->record.config.ice_servers = nullptr;
  // Stored only after the server strings are copied and the borrowed pointer is cleared, so the
  // kept copy never refers to the caller's memory. The hook then runs before the caller receives
  // the handle.
  library().addSession(s->record);
  library().callHook("session_create_sized", s);
  *out = s;
  return 0;
}

void tkrtc_session_destroy(tkrtc_session* s) {
  simple("session_destroy", s, 0);
  // The hook runs while the session is still valid, so its callbacks can still be reached. The
  // live count drops only after the delete.
  library().callHook("session_destroy", s);
  delete s;
  library().sessionGone();
}

int tkrtc_set_host_identity(tkrtc_session* s, const uint8_t private_key[32]) {
  Call c;
  c.name = "set_host_identity";
  c.handle = s;
  c.bytes = copyOf(private_key, 32);
  library().record(std::move(c));
  return library().results().hostIdentity;
}

int tkrtc_set_enrolled(tkrtc_session* s, const uint8_t (*keys)[32], size_t count) {
  Call c;
  c.name = "set_enrolled";
  c.handle = s;
  c.bytes = copyOf(keys, 32 * count);
  c.number = static_cast<int64_t>(count);
  // Kept apart because copyOf gives empty bytes both for a null list and for a count of 0. Three
  // keys would be logged as 96 bytes with number 3.
  c.nullPointer = keys == nullptr;
  library().record(std::move(c));
  return library().results().enrolled;
}

int tkrtc_set_signaling_endpoint(tkrtc_session* s, const char* ipv4, uint16_t port) {
  Call c;
  c.name = "set_signaling_endpoint";
  c.handle = s;
  c.text = ipv4 != nullptr ? ipv4 : "";
  c.number = port;
  library().record(std::move(c));
  return library().results().endpoint;
}

int tkrtc_start(tkrtc_session* s) {
  simple("start", s, 0);
  library().callHook("start", s);
  // Read after the hook, so a hook can change the status of the very call it is in.
  // tkrtc_feed_signal works the same way, whereas session creation reads its results first.
  return library().results().start;
}

int tkrtc_feed_signal(tkrtc_session* s, const uint8_t* datagram, size_t length) {
  Call c;
  c.name = "feed_signal";
  c.handle = s;
  c.bytes = copyOf(datagram, length);
  library().record(std::move(c));
  library().callHook("feed_signal", s);
  return library().results().feedSignal;
}

int tkrtc_set_enrollment(tkrtc_session* s, const uint8_t secret[32], int64_t expiry_unix_s) {
  Call c;
  c.name = "set_enrollment";
  c.handle = s;
  c.bytes = copyOf(secret, 32);
  c.number = expiry_unix_s;
  library().record(std::move(c));
  return library().results().setEnrollment;
}

int tkrtc_clear_enrollment(tkrtc_session* s) {
  return simple("clear_enrollment", s, library().results().clearEnrollment);
}

int tkrtc_resolve_enrollment(tkrtc_session* s, int accept) {
  Call c;
  c.name = "resolve_enrollment";
  c.handle = s;
  c.number = accept;
  library().record(std::move(c));
  return library().results().resolveEnrollment;
}

int tkrtc_send_video_frame(tkrtc_session* s, const uint8_t* data, size_t size, uint64_t timestamp_us, bool keyframe) {
  // An observed frame is neither copied nor logged, which keeps memory flat when a test streams
  // many large frames; the scripted status is still returned.
  if (library().observeMedia("send_video_frame", size)) return library().results().video;
  Call c;
  c.name = "send_video_frame";
  c.handle = s;
  c.bytes = copyOf(data, size);
  c.timestamp = timestamp_us;
  c.extra = keyframe ? 1 : 0;
  library().record(std::move(c));
  return library().results().video;
}

int tkrtc_send_audio_pcm(tkrtc_session* s, const int16_t* pcm, int frames, uint32_t sample_rate, int channels,
                         uint64_t timestamp_us) {
  // The observer is told 4 bytes per frame, two 16-bit samples: 480 frames give 1920. A negative
  // frame count becomes 0 before the cast, which would otherwise turn it into a huge size.
  if (library().observeMedia("send_audio_pcm", 4 * static_cast<size_t>(frames > 0 ? frames : 0))) {
    return library().results().audio;
  }
  Call c;
  c.name = "send_audio_pcm";
  c.handle = s;
  c.bytes =
      copyOf(pcm, frames > 0 && channels > 0 ? 2 * static_cast<size_t>(frames) * static_cast<size_t>(channels) : 0);
  c.number = frames;
  c.extra = sample_rate;
  c.channels = channels;
  c.timestamp = timestamp_us;
  library().record(std::move(c));
  return library().results().audio;
}

int tkrtc_send_data(tkrtc_session* s, const uint8_t* data, size_t size) {
  if (library().observeMedia("send_data", size)) return library().results().data;
  Call c;
  c.name = "send_data";
  c.handle = s;
  c.bytes = copyOf(data, size);
  library().record(std::move(c));
  return library().results().data;
}

tkrtc_pake* tkrtc_pake_start(int role, const char* code, const uint8_t binding[32], uint8_t own_share[65]) {
  Call c;
  c.name = "pake_start";
  c.number = role;
  // The code as the helper passed it, up to and with its NUL.
  c.bytes = copyOf(code, code != nullptr ? std::strlen(code) + 1 : 0);
  // The 32 raw binding bytes travel in the text field with an explicit length, so zero bytes among
  // them don't cut it short.
  c.text = std::string(reinterpret_cast<const char*>(binding), 32);
  const bool fails = library().results().pakeStartFails;
  auto* p = fails ? nullptr : new tkrtc_pake{role};
  c.handle = p;
  // Logged before the failure return, so a failed start still appears, with a null handle. It
  // leaves own_share unwritten and the live count unchanged.
  library().record(std::move(c));
  if (p == nullptr) return nullptr;
  // A fixed pattern from 0x40 to 0x80 that tests can recognise when it comes back through the
  // caller.
  for (int i = 0; i < 65; ++i) own_share[i] = static_cast<uint8_t>(0x40 + i);
  library().pakeMade();
  return p;
}

int tkrtc_pake_finish(tkrtc_pake* p, const uint8_t peer_share[65], uint8_t own_confirmation[32]) {
  Call c;
  c.name = "pake_finish";
  c.handle = p;
  c.bytes = copyOf(peer_share, 65);
  library().record(std::move(c));
  const int result = library().results().pakeFinish;
  // The confirmation, 0xC0 to 0xDF, is written only on success; after a scripted failure the
  // caller's buffer holds whatever it held before.
  if (result == 0) {
    for (int i = 0; i < 32; ++i) own_confirmation[i] = static_cast<uint8_t>(0xC0 + i);
  }
  return result;
}

int tkrtc_pake_verify(tkrtc_pake* p, const uint8_t peer_confirmation[32]) {
  Call c;
  c.name = "pake_verify";
  c.handle = p;
  c.bytes = copyOf(peer_confirmation, 32);
  library().record(std::move(c));
  return library().results().pakeVerify;
}

void tkrtc_pake_free(tkrtc_pake* p) {
  Call c;
  c.name = "pake_free";
  c.handle = p;
  library().record(std::move(c));
  // Freeing null is logged but leaves the live count alone, since no exchange was counted for it.
  if (p == nullptr) return;
  delete p;
  library().pakeGone();
}

}  // extern "C"
