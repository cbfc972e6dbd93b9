// The DTLS layer against a plain OpenSSL peer driven by the test: records that cannot be
// genuine are dropped before OpenSSL sees them, and a real fatal error (an authenticated fatal
// alert from the peer) fails the transport through its state callback. Deleting a connection
// frees its DTLS state before the delete returns.
#include "capi_registry.hpp"
#include "impl/certificate.hpp"
#include "impl/dtlsrecords.hpp"
#include "impl/dtlstransport.hpp"
#include "impl/netthread.hpp"
#include "impl/peerconnection.hpp"

#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace rtc::impl;

namespace {

using Bytes = std::vector<uint8_t>;

// The 15-byte alert claiming epoch 1 that OpenSSL 3.0 takes as fatal.
const Bytes kForgedAlert = {0x15, 0xfe, 0xfd, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x02, 0x02, 0x28};

// A DTLS 1.2 client on memory BIOs, run by the test thread, that accepts any certificate.
class PlainPeer {
public:
  PlainPeer() : mCert(Certificate::generate()) {
    mCtx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(mCtx, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(mCtx, mCert->x509());
    SSL_CTX_use_PrivateKey(mCtx, mCert->key());
    SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    SSL_CTX_set_options(mCtx, SSL_OP_NO_QUERY_MTU);
    mSsl = SSL_new(mCtx);
    mIn = BIO_new(BIO_s_mem());
    mOut = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(mIn, -1);
    BIO_set_mem_eof_return(mOut, -1);
    SSL_set_bio(mSsl, mIn, mOut);
    SSL_set_mtu(mSsl, 1172);
    SSL_set_connect_state(mSsl);
  }
  ~PlainPeer() {
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
  }
  std::string fingerprint() const { return mCert->fingerprint(); }

  // Feeds what our transport sent, runs the handshake or reads, returns what the peer sends.
  Bytes step(const std::vector<Bytes> &in, std::vector<std::string> *received = nullptr, bool *fatal = nullptr) {
    for (const auto &d : in)
      BIO_write(mIn, d.data(), int(d.size()));
    if (!SSL_is_init_finished(mSsl)) {
      SSL_do_handshake(mSsl);
    } else {
      char buf[4096];
      for (;;) {
        int n = SSL_read(mSsl, buf, sizeof buf);
        if (n > 0) {
          if (received)
            received->emplace_back(buf, size_t(n));
          continue;
        }
        // OpenSSL reports the state a forged record leaves it in as a "syscall" error with
        // nothing queued; either way the association is gone.
        int err = SSL_get_error(mSsl, n);
        if (fatal && (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL))
          *fatal = true;
        ERR_clear_error();
        break;
      }
    }
    return drain();
  }
  Bytes write(const std::string &text) {
    SSL_write(mSsl, text.data(), int(text.size()));
    return drain();
  }
  bool connected() const { return SSL_is_init_finished(mSsl); }

private:
  Bytes drain() {
    Bytes out;
    char *data = nullptr;
    long n = BIO_get_mem_data(mOut, &data);
    if (n > 0)
      out.assign(data, data + n);
    (void)BIO_reset(mOut);
    return out;
  }

  std::shared_ptr<Certificate> mCert;
  SSL_CTX *mCtx = nullptr;
  SSL *mSsl = nullptr;
  BIO *mIn = nullptr, *mOut = nullptr;
};

// Our transport as the DTLS server, its datagrams collected for the test thread.
struct OurEnd {
  std::mutex mutex;
  std::vector<Bytes> sent;
  std::vector<std::string> received;
  std::vector<DtlsTransport::State> states;
  std::shared_ptr<DtlsTransport> dtls;

  explicit OurEnd(const std::string &peerFingerprint) {
    DtlsTransport::Callbacks callbacks;
    callbacks.state = [this](DtlsTransport::State s) {
      std::lock_guard lock(mutex);
      states.push_back(s);
    };
    callbacks.receive = [this](const uint8_t *data, size_t size) {
      std::lock_guard lock(mutex);
      received.emplace_back(reinterpret_cast<const char *>(data), size);
    };
    callbacks.send = [this](const rtc::impl::Datagram *datagrams, size_t count) {
      std::lock_guard lock(mutex);
      for (size_t i = 0; i < count; ++i)
        sent.emplace_back(datagrams[i].data, datagrams[i].data + datagrams[i].size);
      return true;
    };
    dtls = std::make_shared<DtlsTransport>(Certificate::generate(), false, "sha-256", peerFingerprint, true,
                                           std::move(callbacks));
  }
  ~OurEnd() {
    NetThread::instance().run([&] { dtls.reset(); });
  }
  void incoming(const Bytes &datagram) {
    if (!datagram.empty())
      NetThread::instance().run([&] {
        dtls->incoming(datagram.data(), datagram.size());
        dtls->flush(); // what it answers, now rather than at the end of the wake-up
      });
  }
  std::vector<Bytes> takeSent() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }
  bool hasState(DtlsTransport::State s) {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

void handshake(PlainPeer &peer, OurEnd &ours) {
  ours.dtls->start();
  Bytes toOurs = peer.step({});
  for (int i = 0; i < 20 && !(peer.connected() && ours.dtls->state() == DtlsTransport::State::Connected); ++i) {
    ours.incoming(toOurs);
    toOurs = peer.step(ours.takeSent());
  }
  ours.incoming(toOurs);
}

} // namespace

TEST(Dtls, ForgedRecordsAreDroppedAndARealFatalAlertFailsTheTransport) {
  PlainPeer peer;
  OurEnd ours(peer.fingerprint());
  handshake(peer, ours);
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(ours.dtls->state(), DtlsTransport::State::Connected);

  // Forged records, alone and around a genuine one: the genuine one still arrives.
  ours.incoming(kForgedAlert);
  Bytes mixed = peer.write("genuine");
  mixed.insert(mixed.begin(), kForgedAlert.begin(), kForgedAlert.end());
  mixed.insert(mixed.end(), kForgedAlert.begin(), kForgedAlert.end());
  ours.incoming(mixed);
  ours.incoming(peer.write("still"));
  {
    std::lock_guard lock(ours.mutex);
    EXPECT_EQ(ours.received, (std::vector<std::string>{"genuine", "still"}));
  }
  ASSERT_TRUE(ours.dtls->send(reinterpret_cast<const uint8_t *>("back"), 4));
  std::vector<std::string> back;
  bool peerFatal = false;
  peer.step(ours.takeSent(), &back, &peerFatal);
  EXPECT_EQ(back, std::vector<std::string>{"back"});
  EXPECT_EQ(ours.dtls->state(), DtlsTransport::State::Connected);
  EXPECT_FALSE(ours.hasState(DtlsTransport::State::Failed));

  // The plain peer has no such screening: the same record puts it in its error state, and it
  // sends its authenticated fatal alert. That is a real fatal error for us.
  Bytes alert = peer.step({kForgedAlert}, nullptr, &peerFatal);
  ASSERT_TRUE(peerFatal);
  ASSERT_FALSE(alert.empty()) << "the plain peer sent no alert";
  EXPECT_TRUE(peer.write("after").empty()); // and it cannot send anything any more
  ours.incoming(alert);
  EXPECT_EQ(ours.dtls->state(), DtlsTransport::State::Failed);
  EXPECT_TRUE(ours.hasState(DtlsTransport::State::Failed));
  EXPECT_FALSE(ours.dtls->send(reinterpret_cast<const uint8_t *>("x"), 1));
}

// Records queued one after another leave in one batch, but an application-data record never
// shares its datagram: some peers read one record per datagram.
TEST(Dtls, QueuedRecordsLeaveTogetherEachInItsOwnDatagram) {
  PlainPeer peer;
  OurEnd ours(peer.fingerprint());
  handshake(peer, ours);
  ASSERT_EQ(ours.dtls->state(), DtlsTransport::State::Connected);
  ours.takeSent();
  for (const char *text : {"one", "two", "three"})
    ASSERT_TRUE(ours.dtls->queue(reinterpret_cast<const uint8_t *>(text), std::strlen(text)));
  EXPECT_TRUE(ours.takeSent().empty()); // queued, not sent
  ours.dtls->flush();
  auto sent = ours.takeSent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> back;
  for (const auto &d : sent)
    peer.step({d}, &back);
  EXPECT_EQ(back, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Dtls, ScreeningKeepsOnlyRecordsThatCanBeGenuine) {
  auto record = [](uint8_t type, uint16_t epoch, size_t length) {
    Bytes r = {type, 0xfe, 0xfd, uint8_t(epoch >> 8), uint8_t(epoch), 0, 0, 0, 0, 0, 7, uint8_t(length >> 8),
               uint8_t(length)};
    r.resize(13 + length, 0x42);
    return r;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes cut = record(23, 1, 30);
  cut.pop_back();
  DtlsRecordLimits gcm;
  gcm.minProtected = 24;
  struct Case {
    const char *name;
    DtlsRecordLimits limits;
    Bytes datagram;
    Bytes kept;
    size_t dropped;
  };
  const Case cases[] = {
      {"genuine-sized application data", gcm, record(23, 1, 24), record(23, 1, 24), 0},
      {"the forged alert", gcm, kForgedAlert, {}, 1},
      {"one byte short of nonce and tag", gcm, record(23, 1, 23), {}, 1},
      {"forged between genuine ones", gcm, cat({record(22, 0, 5), kForgedAlert, record(23, 1, 40)}),
       cat({record(22, 0, 5), record(23, 1, 40)}), 1},
      {"handshake epoch of any length", gcm, record(21, 0, 2), record(21, 0, 2), 0},
      {"protected before any cipher", DtlsRecordLimits{}, record(20, 1, 40), {}, 1},
      {"unknown content type", gcm, record(24, 1, 40), {}, 1},
      {"oversized", gcm, record(23, 1, 16384 + 2049), {}, 1},
      {"header cut short", gcm, cat({record(23, 1, 30), Bytes{23, 0xfe, 0xfd}}), record(23, 1, 30), 1},
      {"length past the end", gcm, cut, {}, 1},
  };
  for (const auto &c : cases) {
    Bytes kept;
    EXPECT_EQ(screenDtlsRecords(c.datagram.data(), c.datagram.size(), c.limits, kept), c.dropped) << c.name;
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// A program that deletes its last connection and returns from main must not leave its DTLS
// state to be freed on the network thread while OpenSSL's exit cleanup runs: the delete
// returns only once that state is gone. The network thread is kept busy for a while when the
// connections are deleted, so a disposal merely queued there would still be pending.
TEST(Dtls, DeleteReturnsOnlyOnceTheConnectionsDtlsStateIsFreed) {
  {
    harness::Peer a, b;
    harness::connect(a, b);
    const int dc = rtcCreateDataChannel(a.pc, "meta");
    ASSERT_GT(dc, 0);
    ASSERT_TRUE(a.waitState(RTC_CONNECTED));
    ASSERT_TRUE(b.waitState(RTC_CONNECTED));
    ASSERT_GE(DtlsTransport::liveCount(), 2u);
    ASSERT_EQ(rtcClosePeerConnection(a.pc), RTC_ERR_SUCCESS);
    ASSERT_EQ(rtcClosePeerConnection(b.pc), RTC_ERR_SUCCESS);

    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    NetThread::instance().post([&] {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return release; });
    });
    EXPECT_EQ(rtcDeletePeerConnection(a.pc), RTC_ERR_SUCCESS);
    EXPECT_EQ(rtcDeletePeerConnection(b.pc), RTC_ERR_SUCCESS);
    EXPECT_EQ(DtlsTransport::liveCount(), 0u);
    {
      std::lock_guard lock(m);
      release = true;
      cv.notify_all();
    }
    NetThread::instance().run([] {}); // the blocker has finished before its state goes
    a.pc = b.pc = 0;
    rtcDeleteDataChannel(dc);
  }
}

// Whoever else holds a connection when it is deleted (a callback or task in flight on a
// worker) lets go of it before the delete returns, so nothing of it is freed afterwards on
// another thread while the process may already be exiting.
TEST(Dtls, DeleteWaitsForOtherHoldersOfTheConnection) {
  harness::Peer a, b;
  harness::connect(a, b);
  const int dc = rtcCreateDataChannel(a.pc, "meta");
  ASSERT_GT(dc, 0);
  ASSERT_TRUE(a.waitState(RTC_CONNECTED));
  auto held = rtc::capi::Registry::instance().get<PeerConnection>(a.pc, rtc::capi::Kind::PeerConnection);
  std::weak_ptr<PeerConnection> weak = held;
  std::thread holder([held = std::move(held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.reset();
  });
  EXPECT_EQ(rtcDeletePeerConnection(a.pc), RTC_ERR_SUCCESS);
  EXPECT_TRUE(weak.expired()) << "the connection outlived its delete";
  holder.join();
  a.pc = 0;
  rtcDeleteDataChannel(dc);
}
