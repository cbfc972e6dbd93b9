// The DTLS layer against a plain OpenSSL peer driven by the test: records that cannot be
// genuine are dropped before OpenSSL sees them, and a real fatal error (an authenticated fatal
// alert from the peer, or the peer refusing our certificate) fails the transport through its
// state callback. Deleting a connection frees its DTLS state before the delete returns.
#include "capi_registry.hpp"
#include "impl/certificate.hpp"
#include "impl/dtlsrecords.hpp"
#include "impl/dtlstransport.hpp"
#include "impl/netthread.hpp"
#include "impl/peerconnection.hpp"

#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace rtc::impl;

namespace {

using Bytes = std::vector<uint8_t>;

// A 15-byte alert claiming epoch 1: too short to carry the nonce and tag of any cipher, so it
// cannot be genuine. (OpenSSL releases before 3.0.22 took it as fatal.)
const Bytes kForgedAlert = {0x15, 0xfe, 0xfd, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x02, 0x02, 0x28};

// A DTLS 1.2 client on memory BIOs, run by the test thread, that accepts any certificate or,
// when told to, refuses every one. Its cipher is pinned to AES-128-GCM so the test can seal
// records of its own under the connection's keys.
class PlainPeer {
 public:
  explicit PlainPeer(bool refuseCertificates = false) : mCert(Certificate::generate()) {
    mCtx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(mCtx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(mCtx, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_use_certificate(mCtx, mCert->x509());
    SSL_CTX_use_PrivateKey(mCtx, mCert->key());
    if (refuseCertificates)
      SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 0; });
    else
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
  Bytes step(const std::vector<Bytes> &in, std::vector<std::string> *received = nullptr) {
    for (const auto &d : in) BIO_write(mIn, d.data(), int(d.size()));
    if (!SSL_is_init_finished(mSsl)) {
      SSL_do_handshake(mSsl);
    } else {
      char buf[4096];
      for (;;) {
        int n = SSL_read(mSsl, buf, sizeof buf);
        if (n > 0) {
          if (received) received->emplace_back(buf, size_t(n));
          continue;
        }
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

  // A DTLS 1.2 record of the given type sealed with the client's AES-128-GCM write key and IV
  // of this connection at epoch 1 (RFC 5246 6.3 key block, RFC 5288 nonce, RFC 6347 4.1.2.1
  // additional data): what the peer itself would send, byte for byte, at that sequence number.
  Bytes seal(uint8_t type, const Bytes &plain, uint64_t sequence) const {
    uint8_t master[48];
    const size_t masterLen = SSL_SESSION_get_master_key(SSL_get_session(mSsl), master, sizeof master);
    Bytes seed(std::begin("key expansion"), std::end("key expansion") - 1);
    seed.resize(seed.size() + 64);
    SSL_get_server_random(mSsl, seed.data() + 13, 32);
    SSL_get_client_random(mSsl, seed.data() + 45, 32);
    uint8_t block[40];  // no MAC keys with GCM: client key, server key, client IV, server IV
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterLen),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
                           OSSL_PARAM_construct_end()};
    const bool derived = EVP_KDF_derive(kctx, block, sizeof block, params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    if (!derived || masterLen != sizeof master) return {};

    const uint64_t epochAndSequence = (uint64_t{1} << 48) | sequence;
    uint8_t explicitNonce[8];
    for (int i = 0; i < 8; ++i) explicitNonce[i] = uint8_t(epochAndSequence >> (56 - 8 * i));
    uint8_t nonce[12];
    std::memcpy(nonce, block + 32, 4);
    std::memcpy(nonce + 4, explicitNonce, 8);
    Bytes aad(explicitNonce, explicitNonce + 8);
    aad.insert(aad.end(), {type, 0xfe, 0xfd, uint8_t(plain.size() >> 8), uint8_t(plain.size())});

    Bytes sealed(plain.size());
    uint8_t tag[16];
    int len = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, block, nonce) == 1 &&
              EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) == 1 &&
              EVP_EncryptUpdate(c, sealed.data(), &len, plain.data(), int(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(c, sealed.data() + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return {};

    const size_t length = 8 + sealed.size() + sizeof tag;
    Bytes record = {type, 0xfe, 0xfd};
    record.insert(record.end(), explicitNonce, explicitNonce + 8);
    record.insert(record.end(), {uint8_t(length >> 8), uint8_t(length)});
    record.insert(record.end(), explicitNonce, explicitNonce + 8);
    record.insert(record.end(), sealed.begin(), sealed.end());
    record.insert(record.end(), tag, tag + sizeof tag);
    return record;
  }

 private:
  Bytes drain() {
    Bytes out;
    char *data = nullptr;
    long n = BIO_get_mem_data(mOut, &data);
    if (n > 0) out.assign(data, data + n);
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
  std::vector<Bytes> sentWhenConnected;  // what had left since the last takeSent()
  std::shared_ptr<DtlsTransport> dtls;

  explicit OurEnd(const std::string &peerFingerprint) {
    DtlsTransport::Callbacks callbacks;
    callbacks.state = [this](DtlsTransport::State s) {
      std::lock_guard lock(mutex);
      states.push_back(s);
      if (s == DtlsTransport::State::Connected) sentWhenConnected = sent;
    };
    callbacks.receive = [this](const uint8_t *data, size_t size) {
      std::lock_guard lock(mutex);
      received.emplace_back(reinterpret_cast<const char *>(data), size);
    };
    callbacks.send = [this](const rtc::impl::Datagram *datagrams, size_t count) {
      std::lock_guard lock(mutex);
      for (size_t i = 0; i < count; ++i) sent.emplace_back(datagrams[i].data, datagrams[i].data + datagrams[i].size);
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
        dtls->flush();  // what it answers, now rather than at the end of the wake-up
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

}  // namespace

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
  peer.step(ours.takeSent(), &back);
  EXPECT_EQ(back, std::vector<std::string>{"back"});
  EXPECT_EQ(ours.dtls->state(), DtlsTransport::State::Connected);
  EXPECT_FALSE(ours.hasState(DtlsTransport::State::Failed));

  // A fatal alert sealed under the connection's real keys is a real fatal error for us. The
  // same alert with its tag altered fails to authenticate and is dropped like any forgery.
  const Bytes fatalAlert = {2, 40};  // fatal, handshake_failure
  Bytes sealed = peer.seal(21, fatalAlert, 1000);
  ASSERT_EQ(sealed.size(), 13u + 8 + 2 + 16) << "could not seal with the connection's keys";
  Bytes tampered = sealed;
  tampered.back() ^= 0x01;
  ours.incoming(tampered);
  EXPECT_EQ(ours.dtls->state(), DtlsTransport::State::Connected);
  // Sealed data arrives, which shows the sealing is the connection's own.
  const std::string text = "sealed by the test";
  ours.incoming(peer.seal(23, Bytes(text.begin(), text.end()), 999));
  {
    std::lock_guard lock(ours.mutex);
    ASSERT_FALSE(ours.received.empty());
    EXPECT_EQ(ours.received.back(), text);
  }
  ours.incoming(sealed);
  EXPECT_EQ(ours.dtls->state(), DtlsTransport::State::Failed);
  EXPECT_TRUE(ours.hasState(DtlsTransport::State::Failed));
  EXPECT_FALSE(ours.dtls->send(reinterpret_cast<const uint8_t *>("x"), 1));
}

// A peer that refuses our certificate ends the handshake with its fatal alert, and the transport
// fails rather than waiting for its handshake timeout.
TEST(Dtls, APeerRefusingOurCertificateFailsTheTransport) {
  PlainPeer peer(/*refuseCertificates=*/true);
  OurEnd ours(peer.fingerprint());
  handshake(peer, ours);
  EXPECT_FALSE(peer.connected());
  EXPECT_EQ(ours.dtls->state(), DtlsTransport::State::Failed);
  EXPECT_TRUE(ours.hasState(DtlsTransport::State::Failed));
  EXPECT_FALSE(ours.hasState(DtlsTransport::State::Connected));
}

// The peer decrypts nothing of ours until it has our Finished, and the layers above start
// sending (media from the application's threads, too) as soon as they are told the handshake
// is done: by then the flight that ends it must have left.
TEST(Dtls, TheFlightThatEndsOurHandshakeLeavesBeforeTheLayersAboveAreTold) {
  PlainPeer peer;
  OurEnd ours(peer.fingerprint());
  ours.dtls->start();
  Bytes toOurs = peer.step({});
  for (int i = 0; i < 20 && !ours.hasState(DtlsTransport::State::Connected); ++i) {
    ours.incoming(toOurs);
    if (!ours.hasState(DtlsTransport::State::Connected)) toOurs = peer.step(ours.takeSent());
  }
  ASSERT_TRUE(ours.hasState(DtlsTransport::State::Connected));
  ASSERT_FALSE(peer.connected()) << "this end is the DTLS server: its own last flight ends the peer's handshake";
  std::vector<Bytes> leftBefore;
  {
    std::lock_guard lock(ours.mutex);
    leftBefore = ours.sentWhenConnected;
  }
  ASSERT_FALSE(leftBefore.empty()) << "nothing had left when the layers above were told";
  peer.step(leftBefore);
  EXPECT_TRUE(peer.connected());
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
  EXPECT_TRUE(ours.takeSent().empty());  // queued, not sent
  ours.dtls->flush();
  auto sent = ours.takeSent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> back;
  for (const auto &d : sent) peer.step({d}, &back);
  EXPECT_EQ(back, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Dtls, ScreeningKeepsOnlyRecordsThatCanBeGenuine) {
  auto record = [](uint8_t type, uint16_t epoch, size_t length) {
    Bytes r = {type, 0xfe, 0xfd, uint8_t(epoch >> 8),  uint8_t(epoch), 0, 0, 0,
               0,    0,    7,    uint8_t(length >> 8), uint8_t(length)};
    r.resize(13 + length, 0x42);
    return r;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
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
    NetThread::instance().run([] {});  // the blocker has finished before its state goes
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
