/*
 * Stands in for the flat C interface of a WebRTC stack: calls are recorded in shared tables
 * instead of reaching a network. Peer connections, tracks and channels are entries in one map
 * under integer ids, and deleting one marks it, so a test can still inspect it until reset. Tests
 * set knobs to choose results, call the library, read copies of the records, and play the remote
 * end through functions that fire the registered callbacks. Two locks order all this: the callback
 * lock comes first, then the table lock, which is released before a callback runs.
 */
#include "fake_rtc.h"

#include <cstring>

#include "alloc_hooks.h"

namespace fake_rtc {
namespace {

// Guards the tables below. It is not recursive, so code that holds it must not call a function
// that takes it again.
std::mutex g_mtx;
// Held while a callback runs and by every call that changes callbacks, user pointers or
// deletes: like the real stack, resetting a callback waits for a call in flight. The PLI
// handler alone runs without it, as a chained handler may fire while its track is torn down.
std::recursive_mutex g_cb_mtx;
std::map<int, Entity> g_entities;
// reset leaves this counter alone, so an id kept from before a reset is not handed out again to a
// new object.
int g_next_id = 1;
Knobs g_knobs;
std::vector<RemoteCandidate> g_candidates;
std::vector<std::pair<std::string, std::string>> g_remote_descs;
std::vector<std::string> g_local_requests;
std::optional<rtcLogLevel> g_log_level;
std::vector<Sent> g_sent;
std::vector<int> g_keyframe_requests;
std::vector<std::pair<int, unsigned>> g_bitrate_requests;
std::vector<std::pair<int, uint32_t>> g_held_queries;

// The caller holds g_mtx, and the pointer is for use under that lock. A deleted object gives null
// like an unknown one, which is how calls on a deleted id come to return RTC_ERR_INVALID.
Entity *find(int id) {
  auto it = g_entities.find(id);
  if (it == g_entities.end() || it->second.deleted) return nullptr;
  return &it->second;
}

// Sizes include the terminator: a string of five letters needs 6. A null buffer asks for that
// size, and a buffer of 5 gets RTC_ERR_TOO_SMALL with nothing written.
int string_out(const std::string &s, char *buf, int size) {
  const int need = static_cast<int>(s.size()) + 1;
  if (buf == nullptr) return need;
  if (size < need) return RTC_ERR_TOO_SMALL;
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return need;
}

// Like the real stack's flat functions, the stand-in reports failures as results and never
// throws: every entry point that records anything holds an alloc_failure::Pause, so a test
// that makes allocations fail reaches only the library's own.
template <typename F>
int with(int id, F &&f) {
  const alloc_failure::Pause pause;
  std::lock_guard<std::recursive_mutex> cb_lock(g_cb_mtx);
  std::lock_guard<std::mutex> lock(g_mtx);
  Entity *e = find(id);
  if (e == nullptr) return RTC_ERR_INVALID;
  // The function runs with both locks held, so it works on the tables directly and must not call
  // an accessor that locks g_mtx.
  f(*e);
  return RTC_ERR_SUCCESS;
}

int add_chain(int tr, const std::string &name) {
  return with(tr, [&](Entity &e) { e.chain.push_back(name); });
}

int set_packetizer(int tr, const rtcPacketizerInit *init, const char *name) {
  if (init == nullptr || init->cname == nullptr) return RTC_ERR_INVALID;
  return with(tr, [&](Entity &e) {
    // Setting a packetizer starts the chain afresh, while the chaining calls append. Setting it
    // after a reporter was chained would therefore erase the reporter from the record.
    e.chain.clear();
    e.chain.push_back(name);
    e.packetizer = *init;
    // The init structure is copied by value, but its name still points into the caller's memory.
    // The text is kept in a string of its own and the copied pointer is cleared, so no record
    // refers to memory the caller may free.
    e.packetizer_cname = init->cname;
    e.packetizer.cname = nullptr;
  });
}

int set_depacketizer(int tr, const char *name) {
  return with(tr, [&](Entity &e) {
    e.chain.clear();
    e.chain.push_back(name);
  });
}

// The caller holds g_mtx, which keeps the id and the stored entry in step.
int new_id(Entity e) {
  const int id = g_next_id++;
  g_entities[id] = std::move(e);
  return id;
}

}  // namespace

void reset() {
  std::lock_guard<std::mutex> lock(g_mtx);
  g_entities.clear();
  g_knobs = Knobs{};
  g_candidates.clear();
  g_remote_descs.clear();
  g_local_requests.clear();
  g_log_level.reset();
  g_sent.clear();
  g_keyframe_requests.clear();
  g_bitrate_requests.clear();
  g_held_queries.clear();
}

// Enters an object under an id the caller chose, replacing whatever had that id. The counter is
// moved past it so that new_id cannot overwrite it: adopting 40 while the counter is at 7 makes
// the next new id 41.
void adopt(int id, Kind kind, int pc) {
  std::lock_guard<std::mutex> lock(g_mtx);
  Entity e;
  e.kind = kind;
  e.pc = pc;
  g_entities[id] = std::move(e);
  if (g_next_id <= id) g_next_id = id + 1;
}

// Forgets candidates and descriptions but keeps objects, knobs, sent messages and the keyframe and
// bitrate requests, so a test can look at one negotiation step at a time.
void clear_records() {
  std::lock_guard<std::mutex> lock(g_mtx);
  g_candidates.clear();
  g_remote_descs.clear();
  g_local_requests.clear();
}

Knobs &knobs() { return g_knobs; }

// Returned by value, like the other records, so a test can walk the result while other threads go
// on changing the table.
std::map<int, Entity> entities() {
  std::lock_guard<std::mutex> lock(g_mtx);
  return g_entities;
}

Entity entity(int id) {
  std::lock_guard<std::mutex> lock(g_mtx);
  auto it = g_entities.find(id);
  // A deleted object is still returned, with its deleted flag set. An unknown id gives a default
  // Entity.
  return it == g_entities.end() ? Entity{} : it->second;
}

std::vector<int> live_tracks(int pc) {
  std::lock_guard<std::mutex> lock(g_mtx);
  std::vector<int> out;
  // The map is ordered by id, so tracks made by new_id come out in the order they were created.
  for (auto &[id, e] : g_entities)
    if (e.kind == Kind::Track && e.pc == pc && !e.deleted) out.push_back(id);
  return out;
}

std::vector<int> live_channels(int pc) {
  std::lock_guard<std::mutex> lock(g_mtx);
  std::vector<int> out;
  for (auto &[id, e] : g_entities)
    if (e.kind == Kind::DataChannel && e.pc == pc && !e.deleted) out.push_back(id);
  return out;
}

std::vector<RemoteCandidate> remote_candidates() {
  std::lock_guard<std::mutex> lock(g_mtx);
  return g_candidates;
}

std::vector<std::pair<std::string, std::string>> remote_descriptions() {
  std::lock_guard<std::mutex> lock(g_mtx);
  return g_remote_descs;
}

std::vector<std::string> local_description_requests() {
  std::lock_guard<std::mutex> lock(g_mtx);
  return g_local_requests;
}

std::optional<rtcLogLevel> last_log_level() {
  // The value is empty until rtcInitLogger has been called since the last reset.
  std::lock_guard<std::mutex> lock(g_mtx);
  return g_log_level;
}

std::vector<Sent> sent() {
  std::lock_guard<std::mutex> lock(g_mtx);
  return g_sent;
}

void clear_sent() {
  std::lock_guard<std::mutex> lock(g_mtx);
  g_sent.clear();
}

std::vector<int> keyframe_requests() {
  std::lock_guard<std::mutex> lock(g_mtx);
  return g_keyframe_requests;
}

std::vector<std::pair<int, unsigned>> bitrate_requests() {
  std::lock_guard<std::mutex> lock(g_mtx);
  return g_bitrate_requests;
}

std::vector<std::pair<int, uint32_t>> held_queries() {
  std::lock_guard<std::mutex> lock(g_mtx);
  return g_held_queries;
}

int live_peer_connections() {
  std::lock_guard<std::mutex> lock(g_mtx);
  int n = 0;
  for (auto &[id, e] : g_entities)
    if (e.kind == Kind::PeerConnection && !e.deleted) ++n;
  return n;
}

namespace {

// Calls object id's callback `field` as the stack would: under the callback lock, with the
// stand-in's own lock released. Nothing happens for an unknown or deleted object.
template <typename Cb, typename... Args>
void fire(int id, Cb Entity::*field, Args... args) {
  // Held until the callback has returned, so another thread that replaces the callback or deletes
  // the object waits in with() and cannot pull the user pointer away in the middle of the call.
  std::lock_guard<std::recursive_mutex> cb_lock(g_cb_mtx);
  Cb cb = nullptr;
  void *user = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mtx);
    Entity *e = find(id);
    if (e == nullptr) return;
    // Callback and user pointer are copied together under the lock and used after it is released.
    // A callback that calls a function such as rtcSendMessage would otherwise block on a lock its
    // own thread holds.
    cb = e->*field;
    user = e->user;
  }
  if (cb != nullptr) cb(id, args..., user);
}

// A track or channel the remote end opened: made under the peer connection, then announced
// through the peer connection's callback `field`. -1 for an unknown peer connection.
template <typename Cb>
int remote_child(int pc, Entity child, Cb Entity::*field) {
  std::lock_guard<std::recursive_mutex> cb_lock(g_cb_mtx);
  Cb cb = nullptr;
  void *user = nullptr;
  int id = -1;
  {
    std::lock_guard<std::mutex> lock(g_mtx);
    Entity *p = find(pc);
    if (p == nullptr) return -1;
    cb = p->*field;
    user = p->user;
    child.pc = pc;
    // The child inherits the user pointer set on its peer connection at this moment, as locally
    // created tracks and channels do. A later change on the peer connection does not reach it.
    child.user = p->user;
    // The child is stored before it is announced, so the callback can ask for its mid or label and
    // set callbacks on it at once.
    id = new_id(std::move(child));
  }
  if (cb != nullptr) cb(pc, id, user);
  // The id is returned even if no callback was registered to hear of the child.
  return id;
}

}  // namespace

int remote_track(int pc, const std::string &mid) {
  Entity t;
  t.kind = Kind::Track;
  t.mid = mid;
  t.direction = RTC_DIRECTION_RECVONLY;
  return remote_child(pc, std::move(t), &Entity::track_cb);
}

int remote_channel(int pc, const std::string &label) {
  Entity d;
  d.kind = Kind::DataChannel;
  d.label = label;
  return remote_child(pc, std::move(d), &Entity::dc_cb);
}

void message(int dc, const char *data, int size) { fire(dc, &Entity::message_cb, data, size); }

void pli(int tr) {
  rtcPliHandlerCallbackFunc cb = nullptr;
  void *user = nullptr;
  {
    // The callback lock is left out here on purpose, so this can run while another thread is
    // inside a callback or waits to delete the track. The map is searched directly rather than
    // through find, so a track already marked deleted still has its handler called.
    std::lock_guard<std::mutex> lock(g_mtx);
    auto it = g_entities.find(tr);  // a chained handler outlives nothing but its track
    if (it == g_entities.end()) return;
    cb = it->second.pli_cb;
    user = it->second.user;
  }
  if (cb != nullptr) cb(tr, user);
}

void state(int pc, int st) { fire(pc, &Entity::state_cb, static_cast<rtcState>(st)); }

void local_description(int pc, const char *sdp, const char *type) { fire(pc, &Entity::desc_cb, sdp, type); }

void local_candidate(int pc, const char *cand, const char *mid) { fire(pc, &Entity::cand_cb, cand, mid); }

}  // namespace fake_rtc

using namespace fake_rtc;

extern "C" {

void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc) {
  std::lock_guard<std::mutex> lock(g_mtx);
  g_log_level = level;
}

void rtcSetUserPointer(int id, void *ptr) {
  // The new pointer is used from the next callback on; children created earlier keep the one they
  // copied.
  with(id, [&](Entity &e) { e.user = ptr; });
}

int rtcCreatePeerConnection(const rtcConfiguration *config) {
  const alloc_failure::Pause pause;
  if (config == nullptr) return RTC_ERR_INVALID;
  std::lock_guard<std::mutex> lock(g_mtx);
  if (g_knobs.fail_create_pc) return RTC_ERR_FAILURE;
  Entity e;
  e.kind = Kind::PeerConnection;
  e.config = *config;
  // The server list belongs to the caller, so each entry is copied into a string and the pointer
  // in the stored configuration is cleared below.
  for (int i = 0; i < config->iceServersCount; ++i) e.ice_servers.emplace_back(config->iceServers[i]);
  e.config.iceServers = nullptr;
  return new_id(std::move(e));
}

int rtcClosePeerConnection(int pc) {
  // Closing keeps the object live: later calls on it still succeed and it still counts in
  // live_peer_connections until it is deleted.
  return with(pc, [](Entity &e) { e.closed = true; });
}

int rtcDeletePeerConnection(int pc) {
  // Only the peer connection itself is marked. Its tracks and channels stay live until deleted one
  // by one, so live_tracks and live_channels show any the library left behind.
  return with(pc, [](Entity &e) {
    e.closed = true;
    e.deleted = true;
  });
}

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
  // Because with() takes the callback lock, clearing a callback returns only after a call in
  // flight on another thread has ended. The other setters rely on the same wait.
  return with(pc, [&](Entity &e) { e.desc_cb = cb; });
}
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) {
  return with(pc, [&](Entity &e) { e.cand_cb = cb; });
}
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) {
  return with(pc, [&](Entity &e) { e.state_cb = cb; });
}
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) {
  return with(pc, [&](Entity &e) { e.dc_cb = cb; });
}
int rtcSetTrackCallback(int pc, rtcTrackCallbackFunc cb) {
  return with(pc, [&](Entity &e) { e.track_cb = cb; });
}

int rtcSetLocalDescription(int pc, const char *type) {
  const alloc_failure::Pause pause;
  int result = 0;
  bool emit = false;
  const std::string t = type != nullptr ? type : "";
  {
    std::lock_guard<std::mutex> lock(g_mtx);
    if (find(pc) == nullptr) return RTC_ERR_INVALID;
    // The request is recorded before the knob decides the result, so a test also sees attempts
    // that were made to fail.
    g_local_requests.push_back(t);
    // Any type other than "answer", a null one included, takes the offer result and produces the
    // offer text.
    result = t == "answer" ? g_knobs.local_answer_result : g_knobs.local_offer_result;
    emit = result >= 0 && g_knobs.emit_descriptions;
  }
  // The description callback runs on the caller's thread before this function returns, so the
  // library must be ready for it before it makes the call. The table lock is released by then, as
  // firing takes both locks in their own order.
  if (emit) local_description(pc, t == "answer" ? "v=0\r\nfake-answer\r\n" : "v=0\r\nfake-offer\r\n", t.c_str());
  return result;
}

int rtcSetRemoteDescription(int pc, const char *sdp, const char *type) {
  const alloc_failure::Pause pause;
  if (sdp == nullptr) return RTC_ERR_INVALID;
  std::lock_guard<std::mutex> lock(g_mtx);
  if (find(pc) == nullptr) return RTC_ERR_INVALID;
  // A refusal comes before the record, so remote_descriptions lists the accepted ones alone.
  if (g_knobs.remote_description_result < 0) return g_knobs.remote_description_result;
  g_remote_descs.emplace_back(type != nullptr ? type : "", sdp);
  return RTC_ERR_SUCCESS;
}

int rtcAddRemoteCandidate(int pc, const char *cand, const char *mid) {
  const alloc_failure::Pause pause;
  std::lock_guard<std::mutex> lock(g_mtx);
  if (find(pc) == nullptr || cand == nullptr) return RTC_ERR_INVALID;
  RemoteCandidate c{pc, cand, std::nullopt};
  // A null mid stays an absent value in the record, which lets a test tell it from a mid that was
  // passed but empty.
  if (mid != nullptr) c.mid = mid;
  g_candidates.push_back(std::move(c));
  return RTC_ERR_SUCCESS;
}

int rtcGetLocalDescription(int pc, char *buffer, int size) { return string_out("", buffer, size); }

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc) {
  // The callback is accepted and dropped, since nothing here fires it. The result still tells a
  // live id from an unknown or deleted one.
  return with(id, [](Entity &) {});
}
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc) {
  return with(id, [](Entity &) {});
}
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc) {
  return with(id, [](Entity &) {});
}
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb) {
  return with(id, [&](Entity &e) { e.message_cb = cb; });
}
int rtcSendMessage(int id, const char *data, int size) {
  const alloc_failure::Pause pause;
  std::function<void()> after_send;
  {
    std::lock_guard<std::mutex> lock(g_mtx);
    // A refused send leaves no record and does not run the hook. This check precedes the id
    // lookup, so a negative knob also decides the result for an unknown id.
    if (g_knobs.send_result < 0) return g_knobs.send_result;
    after_send = g_knobs.after_send;
  }
  const int rc = with(id, [&](Entity &e) {
    const auto *b = reinterpret_cast<const uint8_t *>(data);
    std::vector<uint8_t> bytes;
    if (b != nullptr && size > 0) bytes.assign(b, b + size);
    // A track message is recorded with the timestamp last set on that track, so a test can match
    // each frame to its time. A data channel has none and records 0.
    g_sent.push_back(Sent{id, e.kind == Kind::Track ? e.rtp_timestamp : 0u, std::move(bytes)});
  });
  if (rc == RTC_ERR_SUCCESS && after_send) after_send();
  return rc;
}
int rtcGetRemoteMaxMessageSize(int pc) {
  std::lock_guard<std::mutex> lock(g_mtx);
  const Entity *e = find(pc);
  // The id must name a peer connection; a track or channel id is refused even though it is live.
  if (e == nullptr || e->kind != Kind::PeerConnection) return RTC_ERR_INVALID;
  return g_knobs.max_message_size;
}
bool rtcIsOpen(int id) {
  std::lock_guard<std::mutex> lock(g_mtx);
  // One knob decides for every live object, whatever its kind. A deleted one counts as closed
  // regardless of the knob.
  return find(id) != nullptr && g_knobs.channel_open;
}

int rtcCreateDataChannel(int pc, const char *label) {
  const alloc_failure::Pause pause;
  std::lock_guard<std::mutex> lock(g_mtx);
  Entity *p = find(pc);
  if (p == nullptr || label == nullptr) return RTC_ERR_INVALID;
  if (g_knobs.fail_data_channel) return RTC_ERR_FAILURE;
  Entity d;
  d.kind = Kind::DataChannel;
  d.pc = pc;
  d.user = p->user;
  d.label = label;
  return new_id(std::move(d));
}

int rtcDeleteDataChannel(int dc) {
  return with(dc, [](Entity &e) { e.deleted = true; });
}

int rtcGetDataChannelLabel(int dc, char *buffer, int size) {
  std::lock_guard<std::mutex> lock(g_mtx);
  Entity *e = find(dc);
  if (e == nullptr) return RTC_ERR_INVALID;
  return string_out(e->label, buffer, size);
}

int rtcAddTrackEx(int pc, const rtcTrackInit *init) {
  const alloc_failure::Pause pause;
  std::lock_guard<std::mutex> lock(g_mtx);
  Entity *p = find(pc);
  if (p == nullptr || init == nullptr) return RTC_ERR_INVALID;
  // Fails just the track whose mid matches the knob, so a test can let one track succeed and the
  // next fail. An init without a mid is never matched.
  if (init->mid != nullptr && g_knobs.fail_track_mid == init->mid) return RTC_ERR_FAILURE;
  Entity t;
  t.kind = Kind::Track;
  t.pc = pc;
  t.user = p->user;
  t.direction = init->direction;
  t.codec = init->codec;
  t.payload_type = init->payloadType;
  t.ssrc = init->ssrc;
  // The strings in init are the caller's, so they are copied, with null stored as empty text. Of
  // the profile, only its presence is kept.
  t.mid = init->mid != nullptr ? init->mid : "";
  t.name = init->name != nullptr ? init->name : "";
  t.msid = init->msid != nullptr ? init->msid : "";
  t.track_id = init->trackId != nullptr ? init->trackId : "";
  t.has_profile = init->profile != nullptr;
  return new_id(std::move(t));
}

int rtcDeleteTrack(int tr) {
  return with(tr, [](Entity &e) { e.deleted = true; });
}

int rtcGetTrackMid(int tr, char *buffer, int size) {
  std::lock_guard<std::mutex> lock(g_mtx);
  Entity *e = find(tr);
  if (e == nullptr) return RTC_ERR_INVALID;
  return string_out(e->mid, buffer, size);
}

int rtcSetFrameCallback(int tr, rtcFrameCallbackFunc cb) {
  return with(tr, [&](Entity &e) { e.frame_cb = cb; });
}
int rtcRequestKeyframe(int tr) {
  int result = RTC_ERR_SUCCESS;
  const int rc = with(tr, [&](Entity &) {
    g_keyframe_requests.push_back(tr);
    // The request is recorded even when the knob reports a failure. For an unknown track nothing
    // is recorded and the error from the lookup is returned instead.
    result = g_knobs.request_result;
  });
  return rc == RTC_ERR_SUCCESS ? result : rc;
}
int rtcRequestBitrate(int tr, unsigned int bitrate) {
  int result = RTC_ERR_SUCCESS;
  const int rc = with(tr, [&](Entity &) {
    // Track and rate are stored as a pair, one entry per call, so repeated requests for the same
    // rate remain visible.
    g_bitrate_requests.emplace_back(tr, bitrate);
    result = g_knobs.request_result;
  });
  return rc == RTC_ERR_SUCCESS ? result : rc;
}

int rtcSetH264Packetizer(int tr, const rtcPacketizerInit *init) { return set_packetizer(tr, init, "H264Packetizer"); }
int rtcSetH265Packetizer(int tr, const rtcPacketizerInit *init) { return set_packetizer(tr, init, "H265Packetizer"); }
int rtcSetOpusPacketizer(int tr, const rtcPacketizerInit *init) { return set_packetizer(tr, init, "OpusPacketizer"); }
int rtcSetH264Depacketizer(int tr, rtcNalUnitSeparator sep) {
  // Another separator is recorded under a different name, so a test that compares the chain
  // notices a wrong choice although the call succeeds.
  return sep == RTC_NAL_SEPARATOR_START_SEQUENCE ? set_depacketizer(tr, "H264Depacketizer")
                                                 : set_depacketizer(tr, "H264Depacketizer(other separator)");
}
int rtcSetH265Depacketizer(int tr, rtcNalUnitSeparator sep) {
  return sep == RTC_NAL_SEPARATOR_START_SEQUENCE ? set_depacketizer(tr, "H265Depacketizer")
                                                 : set_depacketizer(tr, "H265Depacketizer(other separator)");
}
int rtcSetOpusDepacketizer(int tr) { return set_depacketizer(tr, "OpusDepacketizer"); }
int rtcChainRtcpSrReporter(int tr) { return add_chain(tr, "SrReporter"); }
int rtcChainRtcpNackResponder(int tr, unsigned int count) {
  return with(tr, [&](Entity &e) {
    e.chain.push_back("NackResponder");
    // The count is kept apart from the chain, so the chain compares by names alone.
    e.nack_responder_count = count;
  });
}
int rtcChainPliHandler(int tr, rtcPliHandlerCallbackFunc cb) {
  if (cb == nullptr) return RTC_ERR_INVALID;
  return with(tr, [&](Entity &e) {
    e.chain.push_back("PliHandler");
    // There is one handler per track: chaining a second replaces the first, although both appear
    // in the chain.
    e.pli_cb = cb;
  });
}
int rtcChainRtcpReceivingSession(int tr) { return add_chain(tr, "ReceivingSession"); }
int rtcSetTrackRtpTimestamp(int id, uint32_t timestamp) {
  int refused = 0;
  const int rc = with(id, [&](Entity &e) {
    refused = g_knobs.timestamp_result;
    // A negative knob refuses the change, and the track keeps its previous timestamp, which the
    // next message sent on it will carry.
    if (refused >= 0) e.rtp_timestamp = timestamp;
  });
  // For an unknown id the function above never runs, so refused stays 0 and the lookup error is
  // returned.
  return refused < 0 ? refused : rc;
}

// The NACK requester's chaining and query, in the same recording manner.
int rtcChainRtcpNackRequester(int tr, unsigned int holdMs, unsigned int nackIntervalMs, int maxNacks) {
  return with(tr, [&](Entity &e) {
    e.chain.push_back("NackRequester");
    e.nack_hold = holdMs;
    e.nack_interval = nackIntervalMs;
    e.nack_max = maxNacks;
  });
}
// Answers for any track id: the receive path asks with the id the frame came on.
int rtcIsFrameHeldForResend(int tr, uint32_t rtpTimestamp) {
  const alloc_failure::Pause pause;
  std::lock_guard<std::mutex> lock(g_mtx);
  // Each query is recorded before it is answered, including those for ids that name no object. The
  // held result is given for the one timestamp set in the knob, and any other gets 0, meaning not
  // held.
  g_held_queries.emplace_back(tr, rtpTimestamp);
  return rtpTimestamp == g_knobs.held_timestamp ? g_knobs.held_result : 0;
}

}  // extern "C"
