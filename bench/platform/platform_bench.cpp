// What the hardened platform costs: admitting a peer (signature, tracer, environment and
// memory map of a live signed process), refusing one whose signature does not verify (with the
// second look that tells a changed file from a foreign certificate), the check repeated before
// every message, decoding a
// video request frame in pieces under a budget, refusing a 16 MiB frame of booleans, a
// request round trip through a service with the sender check on every read, and encoding the
// frames that wait in send queues (with what each holds and is counted as).
//   build/release/bench/platform/platform_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frame_stream.h"
#include "platform/codesign.h"
#include "platform/frame.h"
#include "platform/ipc.h"
#include "platform/signing.h"

extern char** environ;

namespace {

using namespace tkrtc_platform;

// How the peer's copy of /bin/sleep is signed: under the anchor, under the anchor and then
// changed, or under another anchor.
enum class PeerSigning { team, changed, foreign };

// A signed copy of /bin/sleep running as the peer, under a throwaway anchor.
class SignedPeer {
 public:
  explicit SignedPeer(PeerSigning how = PeerSigning::team) {
    char tmpl[] = "/tmp/tkrtc-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string error;
    signing::make_anchor("Bench Anchor", dir_ + "/anchor.pem", dir_ + "/anchor.key", &error);
    signing::make_team_certificate(dir_ + "/anchor.pem", dir_ + "/anchor.key", "BENCH1", "Bench", dir_ + "/team.pem",
                                   dir_ + "/team.key", &error);
    const std::string app = dir_ + "/app";
    std::filesystem::copy_file("/bin/sleep", app);
    ::chmod(app.c_str(), 0755);
    if (how == PeerSigning::foreign) {
      signing::make_anchor("Other Anchor", dir_ + "/other.pem", dir_ + "/other.key", &error);
      signing::make_team_certificate(dir_ + "/other.pem", dir_ + "/other.key", "BENCH1", "Bench", dir_ + "/team.pem",
                                     dir_ + "/team.key", &error);
    }
    signing::sign_file(app, dir_ + "/team.pem", dir_ + "/team.key", "", &error);
    if (how == PeerSigning::changed) {
      const int fd = ::open(app.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      [[maybe_unused]] const ssize_t n = ::write(fd, "x", 1);
      ::close(fd);
    }
    anchor_ = TrustAnchor::load(dir_ + "/anchor.pem", true, &error);
    char* argv[] = {const_cast<char*>(app.c_str()), const_cast<char*>("600"), nullptr};
    ::posix_spawn(&pid_, app.c_str(), nullptr, nullptr, argv, environ);
    peer_.pid = pid_;
    peer_.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    peer_.procfd = ::open(("/proc/" + std::to_string(pid_)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~SignedPeer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(peer_.pidfd);
    ::close(peer_.procfd);
    std::filesystem::remove_all(dir_);
  }
  const PeerCredentials& peer() const { return peer_; }
  const TrustAnchor* anchor() const { return anchor_.get(); }

 private:
  std::string dir_;
  std::shared_ptr<const TrustAnchor> anchor_;
  pid_t pid_ = -1;
  PeerCredentials peer_;
};

void BM_AdmitASignedPeer(benchmark::State& state) {
  SignedPeer peer;
  const std::string requirement = std::string(kTeamRequirementPrefix) + "\"BENCH1\"";
  for (auto _ : state) {
    if (check_peer_requirement(peer.peer(), requirement, peer.anchor()) != 0) state.SkipWithError("peer refused");
  }
}
BENCHMARK(BM_AdmitASignedPeer)->Unit(benchmark::kMicrosecond);

// Arg 0: the file changed after it was signed; 1: signed under another anchor.
void BM_RefuseAPeerWhoseSignatureDoesNotVerify(benchmark::State& state) {
  SignedPeer peer(state.range(0) == 0 ? PeerSigning::changed : PeerSigning::foreign);
  const std::string requirement = std::string(kTeamRequirementPrefix) + "\"BENCH1\"";
  const PeerRefusal expected = state.range(0) == 0 ? PeerRefusal::changed : PeerRefusal::untrusted;
  for (auto _ : state) {
    PeerCheck why;
    if (check_peer_requirement(peer.peer(), requirement, peer.anchor(), &why) == 0 || why.refusal != expected) {
      state.SkipWithError("not refused for its signature");
    }
  }
}
BENCHMARK(BM_RefuseAPeerWhoseSignatureDoesNotVerify)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CheckThePeerBeforeAMessage(benchmark::State& state) {
  SignedPeer peer;
  for (auto _ : state) benchmark::DoNotOptimize(peer_still_admissible(peer.peer()));
}
BENCHMARK(BM_CheckThePeerBeforeAMessage)->Unit(benchmark::kMicrosecond);

class Unlimited final : public DecodeBudget {
 public:
  bool take(size_t) override { return true; }
};

std::vector<uint8_t> video_payload(size_t bytes) {
  Value v = Value::dictionary();
  v.set_int64("op", 8);
  v.set_data("b", std::vector<uint8_t>(bytes, 0x5A));
  v.set_uint64("pts", 123456);
  v.set_bool("kf", false);
  std::vector<uint8_t> frame = encode_frame(FrameKind::request, 1, v);
  return std::vector<uint8_t>(frame.begin() + 4, frame.end());
}

void BM_DecodeAVideoRequestInPieces(benchmark::State& state) {
  const std::vector<uint8_t> payload = video_payload(static_cast<size_t>(state.range(0)));
  // Pieces of 256 KiB, as they are read from the socket.
  std::vector<std::span<const uint8_t>> pieces;
  for (size_t at = 0; at < payload.size(); at += 256 * 1024) {
    pieces.emplace_back(payload.data() + at, std::min<size_t>(256 * 1024, payload.size() - at));
  }
  Unlimited budget;
  for (auto _ : state) benchmark::DoNotOptimize(decode_payload(pieces, &budget));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeAVideoRequestInPieces)->Arg(20000)->Arg(100000)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

void BM_RefuseAFrameOfBooleans(benchmark::State& state) {
  std::vector<uint8_t> p = {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 7};
  const uint32_t n = (kDefaultMaxFrame - 24) / 2;
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(n >> s));
  for (uint32_t i = 0; i < n; ++i) p.insert(p.end(), {4, 0});
  for (auto _ : state) {
    if (decode_payload(p.data(), p.size())) state.SkipWithError("decoded");
  }
}
BENCHMARK(BM_RefuseAFrameOfBooleans)->Unit(benchmark::kMicrosecond);

void BM_RoundTripThroughAService(benchmark::State& state) {
  char tmpl[] = "/tmp/tkrtc-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ServiceOptions options;
  options.socket_path = dir + "/svc.sock";
  std::unique_ptr<Service> service = Service::start(options, [](std::shared_ptr<Connection> c) {
    std::weak_ptr<Connection> weak = c;
    c->set_event_handler([weak](const Value& e) {
      if (std::optional<Value> reply = create_reply(e)) {
        reply->set_int64("r", -2);
        if (auto c = weak.lock()) c->send_message(*reply);
      }
    });
    c->activate();
  });
  std::unique_ptr<Client> client = Client::connect_path(options.socket_path);
  Value v = Value::dictionary();
  v.set_int64("op", 8);
  v.set_data("b", std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A));
  v.set_uint64("pts", 1);
  v.set_bool("kf", false);
  for (auto _ : state) {
    std::optional<Value> reply = client->send_with_reply(v, std::chrono::seconds(10));
    if (!reply || reply->get_int64("r") != -2) state.SkipWithError("no reply");
  }
  client.reset();
  service.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RoundTripThroughAService)->Arg(20000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The frames that wait in send queues: the application's largest request, and the replies and
// events the helper sends back. "payload" is the shape's data bytes.
struct FrameShape {
  const char* name;
  FrameKind kind;
  Value body;
  size_t payload;
};

FrameShape frame_shape(int64_t index) {
  auto bytes = [](size_t n) { return std::vector<uint8_t>(n, 0x5A); };
  Value v = Value::dictionary();
  switch (index) {
    case 0:
      v.set_int64("op", 8);
      v.set_data("b", bytes(8u << 20));
      v.set_uint64("pts", 123456);
      v.set_bool("kf", true);
      return {"video request 8 MiB", FrameKind::request, v, 8u << 20};
    case 1:
      v.set_int64("r", 0);
      return {"reply r", FrameKind::reply, v, 0};
    case 2:
      v.set_int64("r", 0);
      v.set_data("b", bytes(65));
      return {"reply r + 65 B", FrameKind::reply, v, 65};
    case 3:
      v.set_int64("ev", 3);
      v.set_data("b", bytes(262144));
      return {"data event 256 KiB", FrameKind::message, v, 262144};
    case 4:
      v.set_int64("ev", 6);
      v.set_data("b", bytes(8192));
      return {"signal event 8 KiB", FrameKind::message, v, 8192};
    default:
      v.set_int64("ev", 1);
      v.set_int64("st", 2);
      return {"state event", FrameKind::message, v, 0};
  }
}

// Encoding one frame as a sender queues it. Counters: the frame's bytes, what its buffer holds
// (capacity), what a send queue counts it as, and the payload it carries.
void BM_EncodeAFrame(benchmark::State& state) {
  const FrameShape shape = frame_shape(state.range(0));
  size_t size = 0;
  size_t held = 0;
  for (auto _ : state) {
    std::vector<uint8_t> bytes = encode_frame(shape.kind, shape.kind == FrameKind::message ? 0 : 1, shape.body);
    if (bytes.empty()) state.SkipWithError("not encoded");
    size = bytes.size();
    held = bytes.capacity();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetLabel(shape.name);
  state.counters["payload"] = static_cast<double>(shape.payload);
  state.counters["frame"] = static_cast<double>(size);
  state.counters["held"] = static_cast<double>(held);
  state.counters["counted"] = static_cast<double>(held + kQueuedFrameOverhead);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeAFrame)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
