#include "dtlstransport.hpp"
#include "dtlsrecords.hpp"

#include "log.hpp"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace rtc::impl {

namespace {

// Record payload limit handed to OpenSSL: whole records must fit our 1200-byte datagrams
// once the 13-byte header and the cipher's overhead are added.
constexpr long kDtlsMtu = 1172;
// The first retransmission fires after 100 ms instead of OpenSSL's 1 s, so a flight lost on
// the path costs little during setup; it doubles from there.
constexpr unsigned kInitialTimerUs = 100 * 1000;
constexpr unsigned kMaxTimerUs = 4 * 1000 * 1000;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

constexpr const char *kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr const char *kCiphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                 "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
                                 "ECDHE-RSA-AES256-SHA";

int exIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty())
      out += "; ";
    out += buf;
  }
  return out;
}

} // namespace

DtlsTransport::DtlsTransport(std::shared_ptr<Certificate> certificate, bool isClient,
                             std::string remoteFingerprintAlgorithm, std::string remoteFingerprint,
                             bool verifyFingerprint, Callbacks callbacks)
    : mCertificate(std::move(certificate)), mIsClient(isClient),
      mRemoteAlgorithm(std::move(remoteFingerprintAlgorithm)), mRemoteFingerprint(std::move(remoteFingerprint)),
      mVerify(verifyFingerprint), mCallbacks(std::move(callbacks)) {
  mCtx.reset(SSL_CTX_new(DTLS_method()));
  if (!mCtx)
    throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(mCtx.get(), DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(mCtx.get(), DTLS1_2_VERSION);
  SSL_CTX_set_options(mCtx.get(), SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(mCtx.get(), 1);
  SSL_CTX_set_quiet_shutdown(mCtx.get(), 0);
  SSL_CTX_set_cipher_list(mCtx.get(), kCiphers);
  SSL_CTX_set1_groups_list(mCtx.get(), "P-256:X25519:P-384");
  // Self-signed certificates on both sides: the chain check always fails, the fingerprint
  // from the SDP decides.
  SSL_CTX_set_verify(mCtx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
  SSL_CTX_set_verify_depth(mCtx.get(), 4);
  if (SSL_CTX_use_certificate(mCtx.get(), mCertificate->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(mCtx.get(), mCertificate->key()) != 1 || SSL_CTX_check_private_key(mCtx.get()) != 1) {
    throw std::runtime_error("cannot use DTLS certificate: " + sslErrors());
  }
  // Note: returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(mCtx.get(), kSrtpProfiles) != 0) {
    throw std::runtime_error("cannot enable DTLS-SRTP");
  }

  mSsl.reset(SSL_new(mCtx.get()));
  BioPtr bio(mSsl ? BIO_new(bioMethod()) : nullptr);
  if (!mSsl || !bio)
    throw std::runtime_error("SSL_new failed");
  BIO_set_data(bio.get(), this);
  BIO_set_init(bio.get(), 1);
  // The SSL owns the BIO from here on (one reference for both directions).
  BIO *owned = bio.release();
  SSL_set_bio(mSsl.get(), owned, owned);
  SSL_set_ex_data(mSsl.get(), exIndex(), this);
  SSL_set_mtu(mSsl.get(), kDtlsMtu);
  DTLS_set_timer_cb(mSsl.get(), timerCallback);
  if (mIsClient)
    SSL_set_connect_state(mSsl.get());
  else
    SSL_set_accept_state(mSsl.get());
  ++sLive;
}

DtlsTransport::~DtlsTransport() {
  stop();
  --sLive;
}

unsigned int DtlsTransport::timerCallback(SSL *, unsigned int previousUs) {
  if (previousUs == 0)
    return kInitialTimerUs;
  return std::min(previousUs * 2, kMaxTimerUs);
}

BIO_METHOD *DtlsTransport::bioMethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc dtls datagrams");
    if (!m)
      throw std::runtime_error("BIO_meth_new failed");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

// OpenSSL writes one whole record per call. Caller (OpenSSL, inside our calls) holds mSslMutex.
int DtlsTransport::bioWrite(BIO *bio, const char *data, int size) {
  auto *self = static_cast<DtlsTransport *>(BIO_get_data(bio));
  if (!self || size <= 0)
    return size;
  auto &box = self->mOutbox;
  box.bytes.insert(box.bytes.end(), reinterpret_cast<const uint8_t *>(data),
                   reinterpret_cast<const uint8_t *>(data) + size);
  box.ends.push_back(box.bytes.size());
  return size;
}

// Hands OpenSSL the datagram being processed, once, in one piece.
int DtlsTransport::bioRead(BIO *bio, char *data, int size) {
  auto *self = static_cast<DtlsTransport *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!self || !self->mInput || self->mInputSize == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(size_t(size), self->mInputSize);
  std::memcpy(data, self->mInput, n);
  self->mInput = nullptr;
  self->mInputSize = 0;
  return int(n);
}

long DtlsTransport::bioCtrl(BIO *bio, int cmd, long, void *) {
  auto *self = static_cast<DtlsTransport *>(BIO_get_data(bio));
  switch (cmd) {
  case BIO_CTRL_FLUSH:
    return 1;
  case BIO_CTRL_PENDING:
    return self ? long(self->mInputSize) : 0;
  case BIO_CTRL_WPENDING:
    return 0;
  default:
    return 0; // no MTU queries (the MTU is set), no peer address, no timeouts
  }
}

int DtlsTransport::verifyCallback(int, X509_STORE_CTX *ctx) {
  auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *self = ssl ? static_cast<DtlsTransport *>(SSL_get_ex_data(ssl, exIndex())) : nullptr;
  if (!self)
    return 0;
  // Decide on the leaf certificate only: that is what the SDP fingerprint names.
  X509 *leaf = X509_STORE_CTX_get0_cert(ctx);
  return self->verifyPeer(leaf) ? 1 : 0;
}

bool DtlsTransport::verifyPeer(X509 *cert) {
  if (!cert)
    return false;
  std::string actual = Certificate::fingerprintOf(cert, mRemoteAlgorithm);
  if (actual.empty()) {
    LOG_WARNING << "unsupported fingerprint algorithm " << mRemoteAlgorithm;
    mFingerprintMismatch = true;
    return false;
  }
  if (!mVerify)
    return true;
  if (actual != mRemoteFingerprint) {
    LOG_WARNING << "DTLS peer certificate does not match the remote fingerprint";
    mFingerprintMismatch = true;
    return false;
  }
  return true;
}

void DtlsTransport::start() {
  NetThread::instance().run([this] {
    if (mState != State::New)
      return;
    changeState(State::Connecting);
    {
      std::lock_guard lock(mSslMutex);
      handshakeStep();
    }
    flush();
    scheduleRetransmit();
    NetThread::instance().schedule(mHandshakeTimeout, kHandshakeTimeout, [this] {
      if (mState == State::Connecting) {
        LOG_WARNING << "DTLS handshake timed out";
        changeState(State::Failed);
      }
      return false;
    });
  });
}

void DtlsTransport::handshakeStep() {
  int ret = SSL_do_handshake(mSsl.get());
  if (ret == 1) {
    mHandshakeDone = true;
    return;
  }
  int err = SSL_get_error(mSsl.get(), ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
    return;
  LOG_WARNING << "DTLS handshake failed: " << (mFingerprintMismatch ? "fingerprint mismatch" : sslErrors());
  ERR_clear_error();
  mFingerprintMismatch = true; // any handshake error is final
}

void DtlsTransport::flush() {
  for (;;) {
    Outbox box;
    {
      std::lock_guard lock(mSslMutex);
      if (mFlushing || mOutbox.empty())
        return;
      mFlushing = true;
      box = std::move(mOutbox);
      mOutbox = std::move(mSpare);
      mOutbox.clear();
    }
    // Handshake records are packed whole into shared datagrams while they fit (a flight in
    // one or two datagrams). An application-data record always has a datagram of its own:
    // some peers read a single record from each datagram and would be a record behind.
    constexpr uint8_t kApplicationData = 23;
    std::vector<Datagram> datagrams;
    datagrams.reserve(box.ends.size());
    size_t start = 0;
    for (size_t i = 0; i < box.ends.size(); ++i) {
      const size_t end = box.ends[i];
      const bool last = i + 1 == box.ends.size();
      if (last || box.ends[i + 1] - start > kMaxDatagram || box.bytes[start] == kApplicationData ||
          box.bytes[end] == kApplicationData) {
        datagrams.push_back({box.bytes.data() + start, end - start});
        start = end;
      }
    }
    if (mCallbacks.send && !datagrams.empty())
      mCallbacks.send(datagrams.data(), datagrams.size());
    std::lock_guard lock(mSslMutex);
    mFlushing = false;
    mSpare = std::move(box);
    if (mOutbox.empty())
      return;
  }
}

void DtlsTransport::flushLater() {
  if (mFlushLater)
    return;
  mFlushLater = true;
  NetThread::instance().atEndOfWakeup([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->mFlushLater = false;
      self->flush();
    }
  });
}

void DtlsTransport::scheduleRetransmit() {
  timeval tv{};
  bool pending;
  {
    std::lock_guard lock(mSslMutex);
    pending = !mHandshakeDone && DTLSv1_get_timeout(mSsl.get(), &tv) == 1;
  }
  if (!pending) {
    mRetransmitTimer.cancel();
    return;
  }
  auto delay = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  NetThread::instance().schedule(mRetransmitTimer, std::max(delay, std::chrono::milliseconds(1)), [this] {
    {
      std::lock_guard lock(mSslMutex);
      if (mHandshakeDone || mState != State::Connecting)
        return false;
      if (DTLSv1_handle_timeout(mSsl.get()) < 0)
        LOG_DEBUG << "DTLS retransmission failed";
    }
    flush();
    scheduleRetransmit();
    return false;
  });
}

void DtlsTransport::incoming(const uint8_t *data, size_t size) {
  State state = mState;
  if (state != State::Connecting && state != State::Connected)
    return;
  bool justConnected = false, failed = false, closed = false, fatal = false;
  std::string fatalReason;
  {
    std::unique_lock lock(mSslMutex);
    // Records that cannot be genuine never reach OpenSSL: some of them would be fatal there.
    mScreened.clear();
    if (size_t dropped = screenDtlsRecords(data, size, DtlsRecordLimits::of(mSsl.get()), mScreened))
      LOG_DEBUG << "DTLS dropped " << dropped << " record(s) that cannot be genuine";
    if (mScreened.empty())
      return;
    mInput = mScreened.data();
    mInputSize = mScreened.size();
    if (!mHandshakeDone) {
      handshakeStep();
      if (mHandshakeDone) {
        justConnected = true;
      } else if (mFingerprintMismatch) {
        failed = true;
      }
    }
    if (mHandshakeDone && !failed) {
      mRecord.resize(16 * 1024 + 256);
      for (;;) {
        int ret = SSL_read(mSsl.get(), mRecord.data(), int(mRecord.size()));
        if (ret > 0) {
          // Each record goes up as it is decrypted, without the lock: the layer above may
          // answer at once (SCTP does), which queues records of ours.
          lock.unlock();
          if (mCallbacks.receive)
            mCallbacks.receive(mRecord.data(), size_t(ret));
          lock.lock();
          continue;
        }
        int err = SSL_get_error(mSsl.get(), ret);
        if (err == SSL_ERROR_ZERO_RETURN) {
          closed = true;
        } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          // OpenSSL drops records that fail to authenticate, and the screening above keeps
          // out those it would not: an error here is a real one (a fatal alert from the peer,
          // a protocol violation) and the association cannot go on.
          fatal = true;
          fatalReason = sslErrors();
          ERR_clear_error();
        }
        break;
      }
    }
    mInput = nullptr;
    mInputSize = 0;
  }
  // Whatever this datagram made us send (handshake flights, alerts, SCTP's answers) leaves
  // with everything else of this wake-up; after a fatal error our alert tells the peer. The
  // flight that ends our handshake leaves at once, before the layers above learn of the keys:
  // the peer decrypts nothing of ours until it has our Finished, and media that other threads
  // send as soon as the keys are known would overtake it and be dropped there.
  if (justConnected)
    flush();
  else
    flushLater();

  if (fatal) {
    LOG_WARNING << "DTLS failed: " << (fatalReason.empty() ? "fatal error" : fatalReason);
    changeState(State::Failed);
    return;
  }
  if (failed) {
    mRetransmitTimer.cancel();
    mHandshakeTimeout.cancel();
    changeState(State::Failed);
    return;
  }
  if (justConnected) {
    mRetransmitTimer.cancel();
    mHandshakeTimeout.cancel();
    exportKeys();
    changeState(State::Connected);
  } else if (!mHandshakeDone) {
    scheduleRetransmit();
  }
  if (closed) {
    LOG_DEBUG << "DTLS closed by the peer";
    changeState(State::Closed);
  }
}

void DtlsTransport::exportKeys() {
  DtlsSrtpKeys keys;
  keys.isClient = mIsClient;
  {
    std::lock_guard lock(mSslMutex);
    SRTP_PROTECTION_PROFILE *profile = SSL_get_selected_srtp_profile(mSsl.get());
    if (!profile)
      return; // the peer did not negotiate DTLS-SRTP: data channels only
    keys.profile = profile->name;
    keys.profileId = profile->id;
    if (profile->id == SRTP_AEAD_AES_128_GCM) {
      keys.keyLength = 16;
      keys.saltLength = 12;
    } else if (profile->id == SRTP_AEAD_AES_256_GCM) {
      keys.keyLength = 32;
      keys.saltLength = 12;
    } else {
      keys.keyLength = 16;
      keys.saltLength = 14;
    }
    keys.material.resize(2 * (keys.keyLength + keys.saltLength));
    static const char label[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(mSsl.get(), keys.material.data(), keys.material.size(), label, sizeof(label) - 1,
                                   nullptr, 0, 0) != 1) {
      LOG_WARNING << "DTLS-SRTP key export failed";
      return;
    }
  }
  if (mCallbacks.handshakeDone)
    mCallbacks.handshakeDone(keys);
}

bool DtlsTransport::queue(const uint8_t *data, size_t size) {
  if (mState != State::Connected || size == 0)
    return false;
  {
    std::lock_guard lock(mSslMutex);
    int ret = SSL_write(mSsl.get(), data, int(size));
    if (ret <= 0) {
      ERR_clear_error();
      return false;
    }
  }
  if (NetThread::instance().onThread())
    flushLater();
  return true;
}

bool DtlsTransport::send(const uint8_t *data, size_t size) {
  if (!queue(data, size))
    return false;
  flush();
  return true;
}

void DtlsTransport::stop() {
  NetThread::instance().run([this] {
    mRetransmitTimer.cancel();
    mHandshakeTimeout.cancel();
    bool notify = false;
    {
      std::lock_guard lock(mSslMutex);
      if (mHandshakeDone && mState == State::Connected) {
        // Tell the peer at once instead of letting it wait for consent freshness to fail.
        SSL_shutdown(mSsl.get());
        notify = true;
      }
    }
    if (notify)
      flush();
    State previous = mState.exchange(State::Closed);
    (void)previous;
  });
}

void DtlsTransport::changeState(State state) {
  State previous = mState.exchange(state);
  if (previous == state)
    return;
  if (previous == State::Closed || previous == State::Failed) {
    mState = previous; // terminal
    return;
  }
  if (mCallbacks.state)
    mCallbacks.state(state);
}

} // namespace rtc::impl
