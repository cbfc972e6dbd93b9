// tkrtc-viewer: the demo's viewer, standing in for the glasses. It uses the library as role 0:
// reads the host's public key, address and enrollment secret from the pairing file the host
// application wrote, dials (or, in relayed signaling, exchanges datagrams over the relay path),
// enrolls, and receives. Every video frame is decoded with FFmpeg's libavcodec and its frame
// counter read back from the picture; it writes the received stream, a WAV of the received
// audio and a PNG contact sheet of decoded frames. It reports what happens as record lines
// (tools/support/report.h) and finishes when its standard input says "stop" or closes.
//
//   tkrtc-viewer --pairing FILE --out DIR [--relay-fd FD --key-out FILE]
#include <openssl/crypto.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "command_line.h"
#include "contact_sheet.h"
#include "pairing.h"
#include "relay_link.h"
#include "report.h"
#include "tavik_webrtc.h"
#include "test_pattern.h"
#include "video_codec.h"

namespace {

using tkrtc_demo::Key32;
using tkrtc_demo::report;

// Two pictures a second go to the contact sheet; at most this many are laid out.
constexpr uint32_t kSheetEvery = 15;
constexpr size_t kSheetTiles = 20;
constexpr int kSheetColumns = 4;
constexpr int kTileWidth = 320, kTileHeight = 180;
// Keyframe requests are spaced out: the host needs a moment to answer one.
constexpr int64_t kKeyframeRequestGapNs = 500'000'000;
constexpr int64_t kStallPeriodMs = 10;

struct Options {
  std::string pairing_path;
  std::string out_dir = ".";
  std::string key_out;
  int relay_fd = -1;
};

[[noreturn]] void fail(const std::string& text) { tkrtc_demo::report_failure(text); }

constexpr const char* kUsage =
    "usage: tkrtc-viewer --pairing FILE [--out DIR] [--relay-fd FD --key-out FILE]\n"
    "  The demo's viewer (the glasses): reads the host's key, address and enrollment secret from\n"
    "  the pairing file, dials, enrolls and receives; decodes every video frame and writes\n"
    "  received.h264 (or .h265), received-audio.wav and contact-sheet.png. Prints record lines\n"
    "  for tkrtc-demo; \"stop\" on standard input ends it.\n"
    "  --pairing FILE   the pairing file tkrtc-cast wrote\n"
    "  --out DIR        where the received files go (default .)\n"
    "  --relay-fd FD    relayed signaling: carry the datagrams over this datagram socket\n"
    "  --key-out FILE   relayed signaling: where to write this viewer's public key\n";

Options parse_options(int argc, char** argv) {
  Options o;
  tkrtc_demo::CommandLine args(argc, argv, "tkrtc-viewer", kUsage);
  for (std::string a; args.next(a);) {
    if (a == "--pairing")
      o.pairing_path = args.value();
    else if (a == "--out")
      o.out_dir = args.value();
    else if (a == "--relay-fd")
      o.relay_fd = args.number(0, 1023);
    else if (a == "--key-out")
      o.key_out = args.value();
    else
      args.unknown();
  }
  if (o.pairing_path.empty()) args.error("--pairing FILE is required");
  if (o.relay_fd >= 0 && o.key_out.empty()) args.error("--relay-fd needs --key-out FILE");
  return o;
}

// Waits for a line on standard input that starts with `word`; false at end of input.
bool wait_for_word(const char* word) {
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr)
    if (std::strncmp(line, word, std::strlen(word)) == 0) return true;
  return false;
}

// Everything the library's callbacks touch, and the decoding thread that works behind them so
// that the WebRTC stack's thread never waits for a decoder.
class Viewer {
 public:
  Viewer(tkrtc_demo::Codec codec, std::string stream_path) : codec_(codec), stream_path_(std::move(stream_path)) {}

  bool start_decoding(std::string* error) {
    decoder_ = tkrtc_demo::VideoDecoder::open(codec_, error);
    if (!decoder_) return false;
    stream_ = std::fopen(stream_path_.c_str(), "wb");
    if (stream_ == nullptr) {
      *error = stream_path_ + ": " + std::strerror(errno);
      return false;
    }
    worker_ = std::thread([this] { decode_loop(); });
    return true;
  }

  // Hands the decoder what is still queued and waits for it to finish.
  void finish_decoding() {
    {
      std::lock_guard<std::mutex> lock(m_);
      closing_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
  }

  void on_video(tkrtc_session* s, const uint8_t* data, size_t size, bool keyframe) {
    const int64_t t = tkrtc_demo::monotonic_ns();
    const int held = tkrtc_video_frame_was_held(s);
    const int64_t index = next_index_++;
    report("frame %lld %lld %zu %d %d", static_cast<long long>(index), static_cast<long long>(t), size,
           keyframe ? 1 : 0, held);
    // A picture the decoder could not make means the stream cannot go on without a fresh start.
    // The request goes out here, on the library's thread, while the session certainly exists.
    if (keyframe_wanted_.exchange(false) && t - last_request_ns_ >= kKeyframeRequestGapNs) {
      last_request_ns_ = t;
      report("event asking the host for a keyframe (tkrtc_request_keyframe -> %d)", tkrtc_request_keyframe(s));
    }
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back(Unit{index, std::vector<uint8_t>(data, data + size)});
    cv_.notify_all();
  }

  void on_audio(const int16_t* pcm, int frames, int channels, int rate, uint64_t timestamp_us) {
    std::lock_guard<std::mutex> lock(audio_m_);
    if (audio_rate_ == 0) audio_rate_ = rate;
    // The tone is stereo at 48 kHz; a frame in another layout would not fit the file. Lost
    // frames become silence of their length, so the file keeps the stream's timeline.
    if (rate == audio_rate_) audio_.add(pcm, frames, channels, timestamp_us);
    ++audio_frames_;
    if (audio_frames_ % 25 == 0) report("audio %lld %zu", static_cast<long long>(audio_frames_), audio_.frames());
  }

  bool write_outputs(const std::string& png, const std::string& wav, std::string* error) {
    {
      std::lock_guard<std::mutex> lock(audio_m_);
      report("audio %lld %zu", static_cast<long long>(audio_frames_), audio_.frames());
      if (audio_.concealed_frames() > 0)
        report("event %.2f s of lost audio became silence in the WAV, which keeps the stream's timeline",
               double(audio_.concealed_frames()) / 48000.0);
      if (!tkrtc_demo::write_wav(wav, audio_rate_ > 0 ? audio_rate_ : 48000,
                                 audio_.channels() > 0 ? audio_.channels() : 2, audio_.samples(), error))
        return false;
    }
    return sheet_.write_png(png, kSheetColumns, kSheetTiles, error);
  }

  int64_t decode_cpu_ns() const { return decode_cpu_ns_.load(); }

 private:
  struct Unit {
    int64_t index;
    std::vector<uint8_t> bytes;
  };

  void decode_loop() {
    auto sink = [this](const tkrtc_demo::DecodedPicture& p) {
      const std::optional<uint32_t> counter = tkrtc_demo::read_frame_counter(p.view);
      report("decoded %lld %lld %d %d %d", static_cast<long long>(p.tag),
             counter ? static_cast<long long>(*counter) : -1LL, p.view.width, p.view.height, p.damaged ? 1 : 0);
      if (counter && *counter % kSheetEvery == 0) sheet_.add(p.view);
      if (!counter || p.damaged) keyframe_wanted_.store(true);
    };
    for (;;) {
      Unit unit;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) break;
        unit = std::move(queue_.front());
        queue_.pop_front();
      }
      std::fwrite(unit.bytes.data(), 1, unit.bytes.size(), stream_);
      if (!decoder_->decode(unit.bytes.data(), unit.bytes.size(), unit.index, sink)) {
        report("event the decoder refused frame %lld", static_cast<long long>(unit.index));
        keyframe_wanted_.store(true);
      }
    }
    decoder_->flush(sink);
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    decode_cpu_ns_.store(int64_t(cpu.tv_sec) * 1000000000 + cpu.tv_nsec);
  }

  const tkrtc_demo::Codec codec_;
  const std::string stream_path_;
  std::unique_ptr<tkrtc_demo::VideoDecoder> decoder_;
  std::FILE* stream_ = nullptr;
  tkrtc_demo::ContactSheet sheet_{kTileWidth, kTileHeight};  // decoding thread only
  std::thread worker_;
  std::atomic<int64_t> next_index_{0};
  std::atomic<int64_t> decode_cpu_ns_{0};
  std::atomic<bool> keyframe_wanted_{false};
  int64_t last_request_ns_ = 0;  // the library's video thread only

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Unit> queue_;
  bool closing_ = false;

  std::mutex audio_m_;
  tkrtc_demo::AudioTimeline audio_;
  int audio_rate_ = 0;
  int64_t audio_frames_ = 0;
};

// The longest time this process was kept from running: a thread sleeps 10 ms at a time and
// records how much later than that it woke. (Each wake-up costs CPU of its own; at 2 ms they
// made up a fifth of the viewer's CPU figure, and a stall longer than the period is caught
// whatever the period.) Recovering a lost packet has the library's hold
// window (150 ms) for the request and the resend, so a machine too busy to run the viewer for
// a good part of that loses frames however sound the recovery is; the figure tells the two apart.
class StallMeter {
 public:
  StallMeter()
      : thread_([this] {
          while (!stop_.load()) {
            const int64_t before = tkrtc_demo::monotonic_ns();
            std::this_thread::sleep_for(std::chrono::milliseconds(kStallPeriodMs));
            const int64_t late = tkrtc_demo::monotonic_ns() - before - kStallPeriodMs * 1'000'000;
            if (late > worst_.load()) worst_.store(late);
          }
        }) {}
  ~StallMeter() { stop(); }
  int64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return worst_.load() / 1'000'000;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> worst_{0};
  std::thread thread_;
};

struct Context {
  Viewer* viewer = nullptr;
  tkrtc_demo::RelayLink* relay = nullptr;
  std::atomic<int64_t> data_messages{0};
};

Context* ctx_of(void* u) { return static_cast<Context*>(u); }

void on_state(tkrtc_session*, int st, void*) {
  report("event session state %d (%s)", st, tkrtc_demo::session_state_name(st));
  if (st == 2) report("connected %lld", static_cast<long long>(tkrtc_demo::monotonic_ns()));
}

void on_error(tkrtc_session*, int code, const char* message, void*) {
  report("event error %d: %s", code, message != nullptr ? message : "");
}

void on_video(tkrtc_session* s, const uint8_t* data, size_t size, uint64_t, bool keyframe, void* u) {
  ctx_of(u)->viewer->on_video(s, data, size, keyframe);
}

void on_audio(tkrtc_session*, const int16_t* pcm, int frames, int channels, int rate, uint64_t timestamp_us, void* u) {
  ctx_of(u)->viewer->on_audio(pcm, frames, channels, rate, timestamp_us);
}

void on_data(tkrtc_session*, const uint8_t* data, size_t size, void* u) {
  // Shown as text: printable ASCII only, so a message cannot disturb the runner's lines.
  std::string text;
  for (size_t i = 0; i < size && text.size() < 200; ++i)
    text.push_back(data[i] >= 0x20 && data[i] < 0x7F ? char(data[i]) : '.');
  const int64_t n = ++ctx_of(u)->data_messages;
  report("data %lld %s", static_cast<long long>(n), text.c_str());
}

void on_sas(tkrtc_session*, const uint8_t peer[32], const uint8_t sas[32], void*) {
  char code[7] = {0};
  if (tkrtc_sas_code(sas, code) == TKRTC_OK) {
    report("event short-authentication input from host %s...: code %s", tkrtc_demo::to_hex(peer, 6).c_str(), code);
    report("code %s", code);
  }
}

void send_signal(tkrtc_session*, const uint8_t* datagram, size_t size, void* u) {
  if (tkrtc_demo::RelayLink* relay = ctx_of(u)->relay) relay->send(datagram, size);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options o = parse_options(argc, argv);
  std::string error;

  // The viewer's identity. In relayed signaling the host admits only keys it was given, so the
  // public key goes to the host application first (the glasses were enrolled earlier).
  Key32 viewer_private{}, viewer_public{};
  if (tkrtc_generate_keypair(viewer_private.data(), viewer_public.data()) != TKRTC_OK) fail("no viewer key pair");
  std::unique_ptr<tkrtc_demo::RelayLink> relay;
  if (o.relay_fd >= 0) {
    relay = std::make_unique<tkrtc_demo::RelayLink>(o.relay_fd);
    if (!tkrtc_demo::write_private_file(o.key_out, tkrtc_demo::format_viewer_key(viewer_public), &error)) fail(error);
    report("key_ready");
    if (!wait_for_word("go")) return 1;
  }

  std::optional<std::string> text = tkrtc_demo::read_small_file(o.pairing_path, &error);
  std::optional<tkrtc_demo::Pairing> pairing = text ? tkrtc_demo::parse_pairing(*text, &error) : std::nullopt;
  if (text) OPENSSL_cleanse(text->data(), text->size());
  if (!pairing) fail("pairing file: " + error);
  const bool relayed = pairing->mode == tkrtc_demo::SignalingMode::relay;
  if (relayed != (relay != nullptr)) fail("the pairing file's signaling mode does not match --relay-fd");

  const char* ext = pairing->codec == tkrtc_demo::Codec::h265 ? "h265" : "h264";
  const std::string stream_path = o.out_dir + "/received." + ext;
  const std::string wav_path = o.out_dir + "/received-audio.wav";
  const std::string png_path = o.out_dir + "/contact-sheet.png";
  Viewer viewer(pairing->codec, stream_path);
  if (!viewer.start_decoding(&error)) fail(error);

  Context ctx;
  ctx.viewer = &viewer;
  ctx.relay = relay.get();

  tkrtc_config config;
  tkrtc_config_default_sized(&config, sizeof config);
  config.role = TKRTC_ROLE_VIEWER;
  config.signaling = relayed ? TKRTC_SIGNALING_RELAY : TKRTC_SIGNALING_LAN;
  config.video_codec = pairing->codec == tkrtc_demo::Codec::h265 ? TKRTC_CODEC_H265 : TKRTC_CODEC_H264;
  config.audio_enabled = 1;
  config.audio_channels = 2;
  config.data_channel = 1;
  config.mic_enabled = 0;
  config.lan_only = 1;

  tkrtc_callbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.user_data = &ctx;
  callbacks.on_state = on_state;
  callbacks.on_error = on_error;
  callbacks.on_video_frame = on_video;
  callbacks.on_audio_frame = on_audio;
  callbacks.on_data = on_data;
  callbacks.on_sas = on_sas;
  if (relayed) callbacks.send_signal = send_signal;

  tkrtc_session* session = nullptr;
  int rc = tkrtc_session_create_sized(&config, sizeof config, &callbacks, sizeof callbacks, &session);
  if (rc != TKRTC_OK) fail("tkrtc_session_create_sized: " + std::to_string(rc));
  rc = tkrtc_set_viewer_identity(session, viewer_private.data(), pairing->host_key.data());
  OPENSSL_cleanse(viewer_private.data(), viewer_private.size());
  if (rc != TKRTC_OK) fail("tkrtc_set_viewer_identity: " + std::to_string(rc));
  if (!relayed) {
    if (pairing->secret) {
      rc = tkrtc_set_enrollment_code(session, pairing->secret->data());
      OPENSSL_cleanse(pairing->secret->data(), pairing->secret->size());
      if (rc != TKRTC_OK) fail("tkrtc_set_enrollment_code: " + std::to_string(rc));
    }
    rc = tkrtc_set_signaling_endpoint(session, pairing->address.c_str(), pairing->port);
    if (rc != TKRTC_OK) fail("tkrtc_set_signaling_endpoint: " + std::to_string(rc));
  } else {
    relay->start([session](const uint8_t* d, size_t n) { tkrtc_feed_signal(session, d, n); });
  }
  report("start %lld", static_cast<long long>(tkrtc_demo::monotonic_ns()));
  report("event dialing the host %s (%s signaling%s)",
         relayed ? "through the relay" : (pairing->address + ":" + std::to_string(pairing->port)).c_str(),
         relayed ? "relayed" : "LAN", pairing->secret && !relayed ? ", enrolling with the one-time secret" : "");
  rc = tkrtc_start(session);
  if (rc != TKRTC_OK) fail("tkrtc_start: " + std::to_string(rc));

  StallMeter stalls;
  wait_for_word("stop");
  report("stall %lld", static_cast<long long>(stalls.stop()));

  // The relay's reader feeds the session: it stops first.
  if (relay) relay->stop();
  tkrtc_stop(session);
  tkrtc_session_destroy(session);
  viewer.finish_decoding();
  report("data_total %lld", static_cast<long long>(ctx.data_messages.load()));
  report("decode_cpu %lld", static_cast<long long>(viewer.decode_cpu_ns()));
  if (!viewer.write_outputs(png_path, wav_path, &error)) report("event could not write the outputs: %s", error.c_str());
  report("files %s %s %s", png_path.c_str(), wav_path.c_str(), stream_path.c_str());
  return 0;
}
