#include "dtlstransport.hpp"
#include "dtlsrecords.hpp"

#include "log.hpp"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <algorithm>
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
    : mCertificate(std::move(certificate)), mIsClient(isClient), mRemoteAlgorithm(std::move(remoteFingerprintAlgorithm)),
      mRemoteFingerprint(std::move(remoteFingerprint)), mVerify(verifyFingerprint), mCallbacks(std::move(callbacks)) {
  mCtx = SSL_CTX_new(DTLS_method());
  if (!mCtx)
    throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(mCtx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(mCtx, DTLS1_2_VERSION);
  SSL_CTX_set_options(mCtx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(mCtx, 1);
  SSL_CTX_set_quiet_shutdown(mCtx, 0);
  SSL_CTX_set_cipher_list(mCtx, kCiphers);
  SSL_CTX_set1_groups_list(mCtx, "P-256:X25519:P-384");
  // Self-signed certificates on both sides: the chain check always fails, the fingerprint
  // from the SDP decides.
  SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
  SSL_CTX_set_verify_depth(mCtx, 4);
  if (SSL_CTX_use_certificate(mCtx, mCertificate->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(mCtx, mCertificate->key()) != 1 || SSL_CTX_check_private_key(mCtx) != 1) {
    SSL_CTX_free(mCtx);
    throw std::runtime_error("cannot use DTLS certificate: " + sslErrors());
  }
  // Note: returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(mCtx, kSrtpProfiles) != 0) {
    SSL_CTX_free(mCtx);
    throw std::runtime_error("cannot enable DTLS-SRTP");
  }

  mSsl = SSL_new(mCtx);
  mInBio = BIO_new(BIO_s_mem());
  mOutBio = BIO_new(BIO_s_mem());
  if (!mSsl || !mInBio || !mOutBio) {
    BIO_free(mInBio);
    BIO_free(mOutBio);
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
    throw std::runtime_error("SSL_new failed");
  }
  BIO_set_mem_eof_return(mInBio, -1);
  BIO_set_mem_eof_return(mOutBio, -1);
  SSL_set_bio(mSsl, mInBio, mOutBio); // the SSL owns both BIOs now
  SSL_set_ex_data(mSsl, exIndex(), this);
  SSL_set_mtu(mSsl, kDtlsMtu);
  DTLS_set_timer_cb(mSsl, timerCallback);
  if (mIsClient)
    SSL_set_connect_state(mSsl);
  else
    SSL_set_accept_state(mSsl);
  ++sLive;
}

DtlsTransport::~DtlsTransport() {
  stop();
  SSL_free(mSsl);
  SSL_CTX_free(mCtx);
  --sLive;
}

unsigned int DtlsTransport::timerCallback(SSL *, unsigned int previousUs) {
  if (previousUs == 0)
    return kInitialTimerUs;
  return std::min(previousUs * 2, kMaxTimerUs);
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
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lock(mSslMutex);
      handshakeStep(out);
    }
    sendAll(out);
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

void DtlsTransport::handshakeStep(std::vector<std::vector<uint8_t>> &out) {
  int ret = SSL_do_handshake(mSsl);
  drainOutput(out);
  if (ret == 1) {
    mHandshakeDone = true;
    return;
  }
  int err = SSL_get_error(mSsl, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
    return;
  LOG_WARNING << "DTLS handshake failed: " << (mFingerprintMismatch ? "fingerprint mismatch" : sslErrors());
  ERR_clear_error();
  mFingerprintMismatch = true; // any handshake error is final
}

void DtlsTransport::drainOutput(std::vector<std::vector<uint8_t>> &out) {
  char *data = nullptr;
  long pending = BIO_get_mem_data(mOutBio, &data);
  if (pending <= 0)
    return;
  // The memory BIO loses datagram boundaries: cut on record headers and pack whole records
  // into datagrams of at most kMaxDatagram bytes.
  const auto *p = reinterpret_cast<const uint8_t *>(data);
  size_t size = size_t(pending), pos = 0;
  std::vector<uint8_t> current;
  while (pos + 13 <= size) {
    size_t recordLength = 13 + ((size_t(p[pos + 11]) << 8) | p[pos + 12]);
    if (pos + recordLength > size)
      recordLength = size - pos;
    if (!current.empty() && current.size() + recordLength > kMaxDatagram) {
      out.push_back(std::move(current));
      current.clear();
    }
    current.insert(current.end(), p + pos, p + pos + recordLength);
    pos += recordLength;
  }
  if (pos < size)
    current.insert(current.end(), p + pos, p + size);
  if (!current.empty())
    out.push_back(std::move(current));
  (void)BIO_reset(mOutBio);
}

void DtlsTransport::sendAll(const std::vector<std::vector<uint8_t>> &datagrams) {
  if (!mCallbacks.sendDatagram)
    return;
  for (const auto &d : datagrams)
    mCallbacks.sendDatagram(d.data(), d.size());
}

void DtlsTransport::scheduleRetransmit() {
  timeval tv{};
  bool pending;
  {
    std::lock_guard lock(mSslMutex);
    pending = !mHandshakeDone && DTLSv1_get_timeout(mSsl, &tv) == 1;
  }
  if (!pending) {
    mRetransmitTimer.cancel();
    return;
  }
  auto delay = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  NetThread::instance().schedule(mRetransmitTimer, std::max(delay, std::chrono::milliseconds(1)), [this] {
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lock(mSslMutex);
      if (mHandshakeDone || mState != State::Connecting)
        return false;
      if (DTLSv1_handle_timeout(mSsl) < 0)
        LOG_DEBUG << "DTLS retransmission failed";
      drainOutput(out);
    }
    sendAll(out);
    scheduleRetransmit();
    return false;
  });
}

void DtlsTransport::incoming(const uint8_t *data, size_t size) {
  State state = mState;
  if (state != State::Connecting && state != State::Connected)
    return;
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::vector<uint8_t>> records;
  bool justConnected = false, failed = false, closed = false, fatal = false;
  std::string fatalReason;
  {
    std::lock_guard lock(mSslMutex);
    // Records that cannot be genuine never reach OpenSSL: some of them would be fatal there.
    std::vector<uint8_t> screened;
    screened.reserve(size);
    if (size_t dropped = screenDtlsRecords(data, size, DtlsRecordLimits::of(mSsl), screened))
      LOG_DEBUG << "DTLS dropped " << dropped << " record(s) that cannot be genuine";
    if (screened.empty())
      return;
    BIO_write(mInBio, screened.data(), int(screened.size()));
    if (!mHandshakeDone) {
      handshakeStep(out);
      if (mHandshakeDone) {
        justConnected = true;
      } else if (mFingerprintMismatch) {
        failed = true;
      }
    }
    if (mHandshakeDone && !failed) {
      uint8_t buffer[16 * 1024 + 256];
      for (;;) {
        int ret = SSL_read(mSsl, buffer, sizeof(buffer));
        if (ret > 0) {
          records.emplace_back(buffer, buffer + ret);
          continue;
        }
        int err = SSL_get_error(mSsl, ret);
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
      drainOutput(out);
    }
    (void)BIO_reset(mInBio);
  }
  sendAll(out); // after a fatal error, our alert tells the peer

  if (fatal) {
    LOG_WARNING << "DTLS failed: " << (fatalReason.empty() ? "fatal error" : fatalReason);
    for (const auto &r : records)
      if (mCallbacks.receive)
        mCallbacks.receive(r.data(), r.size());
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
  for (const auto &r : records)
    if (mCallbacks.receive)
      mCallbacks.receive(r.data(), r.size());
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
    SRTP_PROTECTION_PROFILE *profile = SSL_get_selected_srtp_profile(mSsl);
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
    if (SSL_export_keying_material(mSsl, keys.material.data(), keys.material.size(), label, sizeof(label) - 1,
                                   nullptr, 0, 0) != 1) {
      LOG_WARNING << "DTLS-SRTP key export failed";
      return;
    }
  }
  if (mCallbacks.handshakeDone)
    mCallbacks.handshakeDone(keys);
}

bool DtlsTransport::send(const uint8_t *data, size_t size) {
  if (mState != State::Connected || size == 0)
    return false;
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard lock(mSslMutex);
    int ret = SSL_write(mSsl, data, int(size));
    if (ret <= 0) {
      ERR_clear_error();
      return false;
    }
    drainOutput(out);
  }
  bool ok = true;
  if (mCallbacks.sendDatagram)
    for (const auto &d : out)
      ok = mCallbacks.sendDatagram(d.data(), d.size()) && ok;
  return ok;
}

void DtlsTransport::stop() {
  NetThread::instance().run([this] {
    mRetransmitTimer.cancel();
    mHandshakeTimeout.cancel();
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lock(mSslMutex);
      if (mHandshakeDone && mState == State::Connected) {
        // Tell the peer at once instead of letting it wait for consent freshness to fail.
        SSL_shutdown(mSsl);
        drainOutput(out);
      }
    }
    if (mState == State::Connected)
      sendAll(out);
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
