// Pairing cryptography, Noise side: X25519 keys, HKDF-SHA256, the ChaCha20-Poly1305 cipher
// state and the IK / IKpsk1 handshakes that authenticate the two ends of the signaling.
//
// Keys and secrets are plain 32-byte arrays owned by the caller. Functions report success
// with a bool; none throws on a cryptographic failure (only std::bad_alloc may escape).
// Nothing here logs.
#ifndef TKRTC_NOISE_NOISE_H
#define TKRTC_NOISE_NOISE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkrtc_noise {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
// Never used as a nonce: the Noise framework reserves it.
inline constexpr std::uint64_t kMaxNonce = UINT64_MAX;

// 32 zero bytes: RFC 5869's default salt for a 32-byte hash.
extern const std::uint8_t zeros[kKeyLen];

// ---- Key agreement and derivation ---------------------------------------------------------

// A fresh X25519 key pair. On failure after a key was made, priv_out is wiped.
bool generate_keypair(std::uint8_t priv_out[32], std::uint8_t pub_out[32]);
// The X25519 public key of priv.
bool public_key(const std::uint8_t priv[32], std::uint8_t pub_out[32]);
// Constant-time comparison of len bytes; len 0 is equal.
bool equal(const void *a, const void *b, std::size_t len);
// RFC 5869 HKDF-SHA256. A null or empty salt means 32 zero bytes; a null ikm/info stands
// for the empty string only with length 0. out_len is at most 255 * 32 = 8160.
bool hkdf_sha256(const std::uint8_t *salt, std::size_t salt_len, const std::uint8_t *ikm, std::size_t ikm_len,
                 const std::uint8_t *info, std::size_t info_len, std::uint8_t *out, std::size_t out_len);
// X25519 shared secret; refuses keys OpenSSL refuses and an all-zero (low-order) result.
bool dh(const std::uint8_t priv[32], const std::uint8_t pub[32], std::uint8_t out[32]);

// ---- Cipher state -------------------------------------------------------------------------

// A ChaCha20-Poly1305 key with the Noise 64-bit nonce counter. Moving wipes the source;
// copies are explicit (copy_from). Not thread-safe: the owner serialises use.
//
// The key and the counter are private: only the operations below move the counter, so a
// nonce is never used twice under one key.
class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(CipherState &&other) noexcept;
  CipherState &operator=(CipherState &&other) noexcept;
  CipherState(const CipherState &) = delete;
  CipherState &operator=(const CipherState &) = delete;

  void initialize(const std::uint8_t key[32]);
  // Seal under nonce n: out = ciphertext || 16-byte tag; n advances only on success.
  bool encrypt(const std::uint8_t *ad, std::size_t ad_len, const std::uint8_t *in, std::size_t in_len,
               std::vector<std::uint8_t> &out);
  // Open (ciphertext || tag) under nonce n; n advances only on success. out is unchanged on failure.
  bool decrypt(const std::uint8_t *ad, std::size_t ad_len, const std::uint8_t *in, std::size_t in_len,
               std::vector<std::uint8_t> &out);
  // As encrypt/decrypt with an explicit nonce; n is neither used nor changed.
  bool encrypt_at(std::uint64_t nonce, const std::uint8_t *ad, std::size_t ad_len, const std::uint8_t *in,
                  std::size_t in_len, std::vector<std::uint8_t> &out) const;
  bool decrypt_at(std::uint64_t nonce, const std::uint8_t *ad, std::size_t ad_len, const std::uint8_t *in,
                  std::size_t in_len, std::vector<std::uint8_t> &out) const;
  void clear();
  void copy_from(const CipherState &other);

  bool has_key() const { return has_key_; }
  // The nonce the next encrypt/decrypt uses.
  std::uint64_t nonce() const { return n_; }

 private:
  friend struct CipherStateInspector;  // lets tests look at the key and set the counter

  std::uint8_t k_[32] = {};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

// ---- Handshake ----------------------------------------------------------------------------

enum Pattern : std::int32_t { IK = 0, IKpsk1 = 1 };

inline constexpr char kNameIK[] = "Noise_IK_25519_ChaChaPoly_SHA256";
inline constexpr char kNameIKpsk1[] = "Noise_IKpsk1_25519_ChaChaPoly_SHA256";
static_assert(sizeof(kNameIK) - 1 == 32 && sizeof(kNameIKpsk1) - 1 == 36);

// One handshake attempt of one side (initiator = viewer, responder = host). Any failed step
// kills the handshake and wipes its secrets; a new attempt needs init again.
//
// Initiator: initiate, write_message (message 1), [initiator_es], try_read_message or
// read_message (message 2), hash(), split. Responder: respond, read_message (message 1),
// remote_static(), write_message (message 2), hash(), split.
//
// The state is private: callers drive it through the operations and read only the values
// that are not secret (the handshake hash, the remote static key, the state itself).
class Handshake {
 public:
  // Where the attempt stands. A step refused out of turn kills the attempt (Dead); a step
  // refused because the attempt is over or dead changes nothing.
  enum class State : std::int32_t {
    New,           // constructed: only init (initiate, respond) is accepted
    Ready,         // set up: the initiator writes message 1, the responder reads it
    Message1Done,  // the responder writes message 2, the initiator reads it
    Message2Done,  // the handshake hash is final; split is accepted
    Split,         // transport states handed out, secrets wiped; the hash stays readable
    Dead,          // a step failed: secrets wiped, only init starts over
  };

  Handshake() = default;
  ~Handshake();
  Handshake(const Handshake &) = delete;
  Handshake &operator=(const Handshake &) = delete;

  // rs: the responder's static public key, required on the initiator, ignored on the
  // responder. psk: required for IKpsk1, ignored for IK. e_priv: a fixed ephemeral private
  // key (tests only); null draws a fresh one per message.
  bool init(Pattern pattern, bool initiator, const std::uint8_t *prologue, std::size_t prologue_len,
            const std::uint8_t s_priv[32], const std::uint8_t *rs, const std::uint8_t *psk, const std::uint8_t *e_priv);
  bool initiate(Pattern pattern, const std::uint8_t *prologue, std::size_t prologue_len, const std::uint8_t s_priv[32],
                const std::uint8_t *rs, const std::uint8_t *psk, const std::uint8_t *e_priv);
  bool respond(Pattern pattern, const std::uint8_t *prologue, std::size_t prologue_len, const std::uint8_t s_priv[32],
               const std::uint8_t *psk, const std::uint8_t *e_priv);

  bool write_message(const std::uint8_t *payload, std::size_t payload_len, std::vector<std::uint8_t> &out);
  bool read_message(const std::uint8_t *msg, std::size_t msg_len, std::vector<std::uint8_t> &payload_out);
  // read_message that leaves the handshake exactly as it was when the message fails.
  bool try_read_message(const std::uint8_t *msg, std::size_t msg_len, std::vector<std::uint8_t> &payload_out);
  // After message 2: this side's (sending, receiving) transport states. Wipes the handshake.
  bool split(CipherState &send, CipherState &recv);
  // Initiator only, after message 1 and before split: the es secret of message 1.
  bool initiator_es(std::uint8_t out[32]) const;
  // Abandons the attempt: marks it dead and wipes it; always returns false.
  bool fail();

  State state() const { return state_; }
  Pattern pattern() const { return pattern_; }
  bool is_initiator() const { return initiator_; }
  // The Noise handshake hash; final once message 2 is done, and still readable after split.
  const std::uint8_t (&hash() const)[32] { return h_; }
  // The remote static public key: on the responder the initiator's key once message 1 has
  // been read, on the initiator the key it was set up with. All zero before that.
  const std::uint8_t (&remote_static() const)[32] { return rs_; }

 private:
  friend struct HandshakeInspector;  // lets tests look at the secret state

  // What try_read_message restores when a read fails. Wipes its secrets when it goes.
  struct Saved {
    State state = State::New;
    std::uint8_t ck[32] = {};
    std::uint8_t h[32] = {};
    std::uint8_t s_priv[32] = {};
    std::uint8_t e_priv[32] = {};
    std::uint8_t rs[32] = {};
    std::uint8_t re[32] = {};
    std::uint8_t psk[32] = {};
    CipherState cipher;
    ~Saved();
  };

  // Wipes the secrets without changing the state.
  void wipe();
  // The step that may run in this state for this role, and the state it leads to.
  bool may_write() const;
  bool may_read() const;
  void advance();

  // Symmetric-state steps of the Noise framework.
  void mix_hash(const std::uint8_t *data, std::size_t len);
  void mix_key(const std::uint8_t *ikm, std::size_t len);
  void mix_key_and_hash(const std::uint8_t *ikm, std::size_t len);
  bool dh_mix(const std::uint8_t priv[32], const std::uint8_t pub[32]);
  bool encrypt_and_hash(const std::uint8_t *plaintext, std::size_t len, std::vector<std::uint8_t> &out);
  bool decrypt_and_hash(const std::uint8_t *ciphertext, std::size_t len, std::vector<std::uint8_t> &out);

  State state_ = State::New;
  Pattern pattern_ = IK;
  bool initiator_ = false;
  std::uint8_t ck_[32] = {};
  std::uint8_t h_[32] = {};  // not secret
  CipherState cipher_;
  std::uint8_t s_priv_[32] = {};
  std::uint8_t s_pub_[32] = {};
  std::uint8_t e_priv_[32] = {};
  std::uint8_t e_pub_[32] = {};
  bool fixed_e_ = false;
  std::uint8_t rs_[32] = {};
  std::uint8_t re_[32] = {};
  std::uint8_t psk_[32] = {};
};

}  // namespace tkrtc_noise

#endif  // TKRTC_NOISE_NOISE_H
