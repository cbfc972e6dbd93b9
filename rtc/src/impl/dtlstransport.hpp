// DTLS 1.2 over the ICE transport with OpenSSL. The peer's certificate is checked against the
// fingerprint from its SDP; DTLS-SRTP (use_srtp) is always negotiated so media can derive SRTP
// keys from the same handshake.
//
// OpenSSL talks to a BIO of ours: it reads the datagram being processed in place, and every
// record it writes is queued whole in an outbox. A flush hands the outbox to ICE as one batch
// (small handshake records packed into shared datagrams), so a burst of SCTP packets leaves in
// one system call. On the network thread the flush happens at the end of its wake-up, after
// every datagram that arrived with it was processed; elsewhere the caller flushes once its
// batch is queued (queue() then flush(), or send()).
//
// Threads: incoming datagrams and the retransmission timer run on the network thread;
// queue(), send() and flush() may be called from any thread. mSslMutex guards the SSL object
// and the outbox; it is never held while calling out (to ICE, to the layer above, or to
// callbacks). One flush at a time sends, so records leave in the order they were made.
#pragma once

#include "certificate.hpp"
#include "datagram.hpp"
#include "netthread.hpp"
#include "openssl_ptr.hpp"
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

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
public:
  enum class State { New, Connecting, Connected, Failed, Closed };

  struct Callbacks {
    std::function<void(State)> state;                        // network thread
    std::function<void(const uint8_t *, size_t)> receive;    // decrypted record, network thread
    DatagramSender send;                                     // batches to ICE, any thread
    std::function<void(const DtlsSrtpKeys &)> handshakeDone; // network thread, before Connected
  };

  DtlsTransport(std::shared_ptr<Certificate> certificate, bool isClient, std::string remoteFingerprintAlgorithm,
                std::string remoteFingerprint, bool verifyFingerprint, Callbacks callbacks);
  ~DtlsTransport();

  // Starts the handshake (the client sends its first flight). Network thread.
  void start();
  // One datagram from the network. Network thread.
  void incoming(const uint8_t *data, size_t size);
  // Encrypts one record into the outbox; false when not connected or too large. Any thread.
  // On the network thread it leaves at the end of the wake-up; elsewhere with the next flush().
  bool queue(const uint8_t *data, size_t size);
  // queue() and flush().
  bool send(const uint8_t *data, size_t size);
  // Hands what the outbox holds to ICE, unless another thread is already doing so (it then
  // takes this too). Any thread.
  void flush();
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
  // Runs the handshake state machine. Caller holds mSslMutex.
  void handshakeStep();
  void scheduleRetransmit();
  // Network thread: flush at the end of this wake-up.
  void flushLater();
  void changeState(State state);
  void exportKeys();

  // The BIO OpenSSL reads datagrams from and writes records to.
  static BIO_METHOD *bioMethod();
  static int bioWrite(BIO *bio, const char *data, int size);
  static int bioRead(BIO *bio, char *data, int size);
  static long bioCtrl(BIO *bio, int cmd, long num, void *ptr);

  // Records written by OpenSSL, back to back, and where each ends.
  struct Outbox {
    std::vector<uint8_t> bytes;
    std::vector<size_t> ends;
    bool empty() const { return ends.empty(); }
    void clear() {
      bytes.clear();
      ends.clear();
    }
  };

  const std::shared_ptr<Certificate> mCertificate;
  const bool mIsClient;
  const std::string mRemoteAlgorithm, mRemoteFingerprint;
  const bool mVerify;
  Callbacks mCallbacks;

  std::mutex mSslMutex; // guards the SSL object, the input view and the outbox
  SslCtxPtr mCtx;
  SslPtr mSsl;                     // declared after mCtx, so freed before it
  const uint8_t *mInput = nullptr; // the datagram OpenSSL is reading
  size_t mInputSize = 0;
  std::vector<uint8_t> mScreened; // network thread
  Outbox mOutbox;
  Outbox mSpare; // the outbox last sent, kept for its capacity
  bool mFlushing = false;
  bool mFlushLater = false;     // network thread
  std::vector<uint8_t> mRecord; // one decrypted record; network thread
  bool mHandshakeDone = false;
  bool mFingerprintMismatch = false;

  std::atomic<State> mState = State::New;
  static inline std::atomic<size_t> sLive = 0;
  NetThread::Timer mRetransmitTimer;
  NetThread::Timer mHandshakeTimeout;
};

} // namespace rtc::impl
