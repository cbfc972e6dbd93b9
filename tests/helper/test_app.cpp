// A stand-in for the desktop application: connects to the helper by its service name and runs
// the steps named on its command line, printing one line per step for the process tests.
//   listen | unknown | malformed | shutdown   send that request and wait for the reply
//   noreply                                   send a request without asking for a reply
//   events                                    report whether an event message arrived
//   hold                                      keep the connection until standard input closes
//   stream                                    send video requests, each waiting for its reply,
//                                             until standard input closes; report how many
//                                             were answered as a request without a session is
//   idle (alone)                              connect to nothing; wait until standard input closes
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/ipc.h"
#include "requests.h"

namespace {

using tkrtc_platform::Client;
using tkrtc_platform::Type;
using tkrtc_platform::Value;
using namespace std::chrono_literals;

constexpr std::string_view kService = "com.tavik.TavikWebRTCHelper";

using helper_requests::op;

Value listen(uint64_t kbps) { return helper_requests::listen(kbps, std::vector<uint8_t>(32, 2)); }

void request(Client& client, const char* name, const Value& message) {
  std::optional<Value> reply = client.send_with_reply(message, 20s);
  if (!reply) {
    std::printf("%s timeout\n", name);
  } else if (reply->type() != Type::dictionary) {
    std::printf("%s error\n", name);
  } else {
    std::optional<int64_t> r = reply->get_int64("r");
    std::printf("%s r=%lld b=%d\n", name, r ? static_cast<long long>(*r) : 999LL, reply->get("b") ? 1 : 0);
  }
}

bool input_closed() {
  pollfd pfd{0, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  char buf[64];
  return ::read(0, buf, sizeof(buf)) <= 0;
}

void wait_for_input_end() {
  char buf[64];
  while (::read(0, buf, sizeof(buf)) > 0) {}
}

// A steady stream of 20 KB access units, as the application sends while casting; every one
// must be answered.
void stream(Client& client) {
  Value video = op(8);
  video.set_data("b", std::vector<uint8_t>(20000, 0x5A));
  video.set_bool("kf", false);
  long answered = 0;
  for (uint64_t pts = 0; !input_closed(); pts += 16666) {
    video.set_uint64("pts", pts);
    std::optional<Value> reply = client.send_with_reply(video, 20s);
    if (!reply || reply->type() != Type::dictionary || reply->get_int64("r") != -2) {
      std::printf("stream failed after %ld: %s\n", answered,
                  !reply                              ? "timeout"
                  : reply->type() != Type::dictionary ? "connection ended"
                                                      : "wrong status");
      return;
    }
    if (++answered == 1) std::printf("stream started\n");
  }
  std::printf("stream ok %s\n", answered > 0 ? "answered" : "nothing sent");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && std::string(argv[1]) == "idle") {
    wait_for_input_end();
    return 0;
  }
  std::string error;
  std::unique_ptr<Client> client = Client::connect(kService, &error);
  if (!client) {
    std::printf("connect error %s\n", error.c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "listen") {
      request(*client, "listen", listen(2000));
    } else if (step == "unknown") {
      request(*client, "unknown", op(15));
    } else if (step == "malformed") {
      request(*client, "malformed", listen(0));
    } else if (step == "shutdown") {
      request(*client, "shutdown", op(11));
    } else if (step == "noreply") {
      std::printf("noreply %s\n", client->send(op(15)) ? "sent" : "error");
    } else if (step == "events") {
      std::optional<Value> ev = client->next_event(300ms);
      std::printf("events %s\n", !ev ? "none" : ev->type() == Type::error ? "end" : "message");
    } else if (step == "hold") {
      wait_for_input_end();
      std::printf("hold done\n");
    } else if (step == "stream") {
      stream(*client);
    } else {
      std::printf("%s unknown-step\n", step.c_str());
    }
  }
  client->close();
  return 0;
}
