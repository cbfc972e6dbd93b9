// DTLS 1.2 over the ICE transport with OpenSSL and memory BIOs. The peer's certificate is
// checked against the fingerprint from its SDP; DTLS-SRTP (use_srtp) is always negotiated so
// media can derive SRTP keys from the same handshake.
//
// Threads: incoming datagrams and the retransmission timer run on the network thread;
// send() may be called from any thread. mSslMutex guards the SSL object; it is never held
// while calling out (to ICE, to the layer above, or to callbacks).
#pragma once

#include "certificate.hpp"
#include "netthread.hpp"
#include "srtp_session.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtc::impl {

class DtlsTransport {
public:
  enum class State { New, Connecting, Connected, Failed, Closed };

  struct Callbacks {
    std::function<void(State)> state;                           // network thread
    std::function<void(const uint8_t *, size_t)> receive;        // decrypted record, network thread
    std::function<bool(const uint8_t *, size_t)> sendDatagram;   // to ICE, any thread
    std::function<void(const DtlsSrtpKeys &)> handshakeDone;     // network thread, before Connected
  };

  DtlsTransport(std::shared_ptr<Certificate> certificate, bool isClient, std::string remoteFingerprintAlgorithm,
                std::string remoteFingerprint, bool verifyFingerprint, Callbacks callbacks);
  ~DtlsTransport();

  // Starts the handshake (the client sends its first flight). Network thread.
  void start();
  // One datagram from the network. Network thread.
  void incoming(const uint8_t *data, size_t size);
  // Encrypts and sends one record; false when not connected or too large. Any thread.
  bool send(const uint8_t *data, size_t size);
  // Sends close_notify (when connected) and stops timers. Network thread or any thread.
  void stop();

  State state() const { return mState; }
  bool isClient() const { return mIsClient; }
  // DTLS transports alive in the process (each holds OpenSSL state until it is destroyed).
  static size_t liveCount() { return sLive; }

  static constexpr size_t kMaxDatagram = 1200;

private:
  static int verifyCallback(int preverifyOk, X509_STORE_CTX *ctx);
  static unsigned int timerCallback(SSL *ssl, unsigned int previousUs);

  bool verifyPeer(X509 *cert);
  // Runs the handshake state machine; returns datagrams to send. Caller holds mSslMutex.
  void handshakeStep(std::vector<std::vector<uint8_t>> &out);
  void drainOutput(std::vector<std::vector<uint8_t>> &out);
  void sendAll(const std::vector<std::vector<uint8_t>> &datagrams);
  void scheduleRetransmit();
  void changeState(State state);
  void exportKeys();

  const std::shared_ptr<Certificate> mCertificate;
  const bool mIsClient;
  const std::string mRemoteAlgorithm, mRemoteFingerprint;
  const bool mVerify;
  Callbacks mCallbacks;

  std::mutex mSslMutex;
  SSL_CTX *mCtx = nullptr;
  SSL *mSsl = nullptr;
  BIO *mInBio = nullptr;
  BIO *mOutBio = nullptr;
  bool mHandshakeDone = false;
  bool mFingerprintMismatch = false;

  std::atomic<State> mState = State::New;
  static inline std::atomic<size_t> sLive = 0;
  NetThread::Timer mRetransmitTimer;
  NetThread::Timer mHandshakeTimeout;
};

} // namespace rtc::impl
