// Noise IK and IKpsk1 (25519, ChaChaPoly, SHA256) for one side of one handshake attempt.
//
//   IK:      <- s  ...  -> e, es, s, ss          <- e, ee, se
//   IKpsk1:  <- s  ...  -> e, es, s, ss, psk     <- e, ee, se
//
// With a psk in the pattern every e token also feeds the ephemeral key into mix_key, so the
// first payload is sealed under a key that depends on the pre-shared key.
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "noise/noise.h"
#include "noise/noise_internal.h"

namespace tkrtc_noise {

namespace {

// Sizes of the clear ephemeral key and of the sealed static key in message 1.
constexpr std::size_t kEphemeralLen = kKeyLen;
constexpr std::size_t kSealedStaticLen = kKeyLen + kTagLen;
constexpr std::size_t kMsg1PayloadAt = kEphemeralLen + kSealedStaticLen;  // 80

// The Noise HKDF with two or three outputs, built from the HMAC step. temp is wiped here.
void noise_hkdf(const std::uint8_t ck[32], const std::uint8_t *ikm, std::size_t ikm_len, std::uint8_t o1[32],
                std::uint8_t o2[32], std::uint8_t *o3) {
  static const std::uint8_t one = 0x01, two = 0x02, three = 0x03;
  std::uint8_t temp[32];
  hmac(ck, ikm, ikm_len, nullptr, 0, temp);
  hmac(temp, nullptr, 0, &one, 1, o1);
  hmac(temp, o1, 32, &two, 1, o2);
  if (o3 != nullptr) hmac(temp, o2, 32, &three, 1, o3);
  OPENSSL_cleanse(temp, sizeof temp);
}

}  // namespace

Handshake::Saved::~Saved() {
  OPENSSL_cleanse(ck, sizeof ck);
  OPENSSL_cleanse(s_priv, sizeof s_priv);
  OPENSSL_cleanse(e_priv, sizeof e_priv);
  OPENSSL_cleanse(psk, sizeof psk);
  cipher.clear();
}

Handshake::~Handshake() { wipe(); }

void Handshake::wipe() {
  OPENSSL_cleanse(ck_, sizeof ck_);
  OPENSSL_cleanse(s_priv_, sizeof s_priv_);
  OPENSSL_cleanse(e_priv_, sizeof e_priv_);
  OPENSSL_cleanse(psk_, sizeof psk_);
  cipher_.clear();
}

bool Handshake::fail() {
  state_ = State::Dead;
  wipe();
  return false;
}

// Message 1 goes from initiator to responder in state Ready, message 2 back in Message1Done.
bool Handshake::may_write() const { return state_ == (initiator_ ? State::Ready : State::Message1Done); }

bool Handshake::may_read() const { return state_ == (initiator_ ? State::Message1Done : State::Ready); }

void Handshake::advance() { state_ = state_ == State::Ready ? State::Message1Done : State::Message2Done; }

namespace {

// Ready and Message1Done are the two states in which a message moves; any other state refuses
// a message without changing anything.
bool message_state(Handshake::State s) { return s == Handshake::State::Ready || s == Handshake::State::Message1Done; }

}  // namespace

// ---- Symmetric state ----------------------------------------------------------------------

void Handshake::mix_hash(const std::uint8_t *data, std::size_t len) {
  std::vector<std::uint8_t> buf;
  buf.reserve(sizeof h_ + len);
  buf.insert(buf.end(), h_, h_ + sizeof h_);
  if (len) buf.insert(buf.end(), data, data + len);
  SHA256(buf.data(), buf.size(), h_);
}

void Handshake::mix_key(const std::uint8_t *ikm, std::size_t len) {
  std::uint8_t o1[32], o2[32];
  noise_hkdf(ck_, ikm, len, o1, o2, nullptr);
  std::memcpy(ck_, o1, sizeof ck_);
  cipher_.initialize(o2);
  OPENSSL_cleanse(o1, sizeof o1);
  OPENSSL_cleanse(o2, sizeof o2);
}

void Handshake::mix_key_and_hash(const std::uint8_t *ikm, std::size_t len) {
  std::uint8_t o1[32], o2[32], o3[32];
  noise_hkdf(ck_, ikm, len, o1, o2, o3);
  std::memcpy(ck_, o1, sizeof ck_);
  mix_hash(o2, sizeof o2);
  cipher_.initialize(o3);
  OPENSSL_cleanse(o1, sizeof o1);
  OPENSSL_cleanse(o2, sizeof o2);
  OPENSSL_cleanse(o3, sizeof o3);
}

bool Handshake::dh_mix(const std::uint8_t priv[32], const std::uint8_t pub[32]) {
  std::uint8_t secret[32];
  if (!x25519(priv, pub, secret)) return false;
  mix_key(secret, sizeof secret);
  OPENSSL_cleanse(secret, sizeof secret);
  return true;
}

bool Handshake::encrypt_and_hash(const std::uint8_t *plaintext, std::size_t len, std::vector<std::uint8_t> &out) {
  if (cipher_.has_key()) {
    // CipherState::encrypt refuses the reserved nonce and advances only on success.
    if (!cipher_.encrypt(h_, sizeof h_, plaintext, len, out)) return false;
  } else {
    if (plaintext == nullptr && len > 0) return false;
    out.assign(plaintext, plaintext + len);
  }
  mix_hash(out.data(), out.size());
  return true;
}

bool Handshake::decrypt_and_hash(const std::uint8_t *ciphertext, std::size_t len, std::vector<std::uint8_t> &out) {
  if (cipher_.has_key()) {
    // The AD is h before the ciphertext is hashed in, so open first and hash afterwards.
    if (!cipher_.decrypt(h_, sizeof h_, ciphertext, len, out)) return false;
  } else {
    out.assign(ciphertext, ciphertext + len);
  }
  mix_hash(ciphertext, len);
  return true;
}

// ---- Set-up -------------------------------------------------------------------------------

bool Handshake::init(Pattern pattern_in, bool initiator_in, const std::uint8_t *prologue, std::size_t prologue_len,
                     const std::uint8_t s_priv_in[32], const std::uint8_t *rs_in, const std::uint8_t *psk_in,
                     const std::uint8_t *e_priv_in) {
  wipe();
  pattern_ = pattern_in;
  initiator_ = initiator_in;
  state_ = State::Ready;
  fixed_e_ = false;
  std::memset(h_, 0, sizeof h_);
  std::memset(s_pub_, 0, sizeof s_pub_);
  std::memset(e_pub_, 0, sizeof e_pub_);
  std::memset(rs_, 0, sizeof rs_);
  std::memset(re_, 0, sizeof re_);

  if (pattern_ != IK && pattern_ != IKpsk1) return fail();
  if (pattern_ == IKpsk1) {
    if (psk_in == nullptr) return fail();
    std::memcpy(psk_, psk_in, sizeof psk_);
  }
  if (s_priv_in == nullptr) return fail();
  std::memcpy(s_priv_, s_priv_in, sizeof s_priv_);
  if (!public_key(s_priv_, s_pub_)) return fail();
  if (e_priv_in != nullptr) {
    fixed_e_ = true;
    std::memcpy(e_priv_, e_priv_in, sizeof e_priv_);
  }
  if (prologue == nullptr && prologue_len > 0) return fail();

  // A protocol name of at most 32 bytes is padded into h; a longer one is hashed.
  if (pattern_ == IK) {
    std::memcpy(h_, kNameIK, sizeof h_);
  } else {
    SHA256(reinterpret_cast<const unsigned char *>(kNameIKpsk1), sizeof(kNameIKpsk1) - 1, h_);
  }
  std::memcpy(ck_, h_, sizeof ck_);
  cipher_.clear();

  mix_hash(prologue, prologue_len);

  // Pre-message "<- s": the responder's static key is known to both before message 1.
  if (initiator_) {
    if (rs_in == nullptr) return fail();
    std::memcpy(rs_, rs_in, sizeof rs_);
    mix_hash(rs_, sizeof rs_);
  } else {
    mix_hash(s_pub_, sizeof s_pub_);
  }
  return true;
}

bool Handshake::initiate(Pattern pattern_in, const std::uint8_t *prologue, std::size_t prologue_len,
                         const std::uint8_t s_priv_in[32], const std::uint8_t *rs_in, const std::uint8_t *psk_in,
                         const std::uint8_t *e_priv_in) {
  return init(pattern_in, true, prologue, prologue_len, s_priv_in, rs_in, psk_in, e_priv_in);
}

bool Handshake::respond(Pattern pattern_in, const std::uint8_t *prologue, std::size_t prologue_len,
                        const std::uint8_t s_priv_in[32], const std::uint8_t *psk_in, const std::uint8_t *e_priv_in) {
  return init(pattern_in, false, prologue, prologue_len, s_priv_in, nullptr, psk_in, e_priv_in);
}

// ---- Messages -----------------------------------------------------------------------------

bool Handshake::write_message(const std::uint8_t *payload, std::size_t payload_len, std::vector<std::uint8_t> &out) {
  if (!message_state(state_)) return false;
  if (!may_write()) return fail();
  out.clear();

  if (fixed_e_) {
    if (!public_key(e_priv_, e_pub_)) return fail();
  } else if (!generate_keypair(e_priv_, e_pub_)) {
    return fail();
  }

  // Token e.
  out.insert(out.end(), e_pub_, e_pub_ + sizeof e_pub_);
  mix_hash(e_pub_, sizeof e_pub_);
  if (pattern_ == IKpsk1) mix_key(e_pub_, sizeof e_pub_);

  std::vector<std::uint8_t> sealed;
  if (initiator_) {
    if (!dh_mix(e_priv_, rs_)) return fail();                             // es
    if (!encrypt_and_hash(s_pub_, sizeof s_pub_, sealed)) return fail();  // s
    out.insert(out.end(), sealed.begin(), sealed.end());
    if (!dh_mix(s_priv_, rs_)) return fail();                     // ss
    if (pattern_ == IKpsk1) mix_key_and_hash(psk_, sizeof psk_);  // psk
  } else {
    if (!dh_mix(e_priv_, re_)) return fail();  // ee
    if (!dh_mix(e_priv_, rs_)) return fail();  // se
  }

  if (!encrypt_and_hash(payload, payload_len, sealed)) return fail();
  out.insert(out.end(), sealed.begin(), sealed.end());
  advance();
  return true;
}

bool Handshake::read_message(const std::uint8_t *msg, std::size_t msg_len, std::vector<std::uint8_t> &payload_out) {
  if (!message_state(state_)) return false;
  if (!may_read()) return fail();
  if (msg == nullptr || msg_len < kEphemeralLen) return fail();

  // Token e.
  std::memcpy(re_, msg, sizeof re_);
  mix_hash(re_, sizeof re_);
  if (pattern_ == IKpsk1) mix_key(re_, sizeof re_);

  std::size_t payload_at = kEphemeralLen;
  if (!initiator_) {
    if (!dh_mix(s_priv_, re_)) return fail();  // es
    if (msg_len < kMsg1PayloadAt) return fail();
    std::vector<std::uint8_t> remote_static;
    if (!decrypt_and_hash(msg + kEphemeralLen, kSealedStaticLen, remote_static)) return fail();  // s
    if (remote_static.size() != sizeof rs_) return fail();
    std::memcpy(rs_, remote_static.data(), sizeof rs_);
    if (!dh_mix(s_priv_, rs_)) return fail();                     // ss
    if (pattern_ == IKpsk1) mix_key_and_hash(psk_, sizeof psk_);  // psk
    payload_at = kMsg1PayloadAt;
  } else {
    if (!dh_mix(e_priv_, re_)) return fail();  // ee
    if (!dh_mix(s_priv_, re_)) return fail();  // se
  }

  // A key is always set here, so the rest must hold at least the tag; decrypt checks that.
  std::vector<std::uint8_t> payload;
  if (!decrypt_and_hash(msg + payload_at, msg_len - payload_at, payload)) return fail();
  payload_out.swap(payload);
  if (!payload.empty()) OPENSSL_cleanse(payload.data(), payload.size());
  advance();
  return true;
}

bool Handshake::try_read_message(const std::uint8_t *msg, std::size_t msg_len, std::vector<std::uint8_t> &payload_out) {
  if (!message_state(state_)) return false;
  Saved saved;
  saved.state = state_;
  std::memcpy(saved.ck, ck_, sizeof ck_);
  std::memcpy(saved.h, h_, sizeof h_);
  std::memcpy(saved.s_priv, s_priv_, sizeof s_priv_);
  std::memcpy(saved.e_priv, e_priv_, sizeof e_priv_);
  std::memcpy(saved.rs, rs_, sizeof rs_);
  std::memcpy(saved.re, re_, sizeof re_);
  std::memcpy(saved.psk, psk_, sizeof psk_);
  saved.cipher.copy_from(cipher_);

  if (read_message(msg, msg_len, payload_out)) return true;

  // A forged or damaged datagram must cost the handshake nothing: put it back as it was.
  state_ = saved.state;
  std::memcpy(ck_, saved.ck, sizeof ck_);
  std::memcpy(h_, saved.h, sizeof h_);
  std::memcpy(s_priv_, saved.s_priv, sizeof s_priv_);
  std::memcpy(e_priv_, saved.e_priv, sizeof e_priv_);
  std::memcpy(rs_, saved.rs, sizeof rs_);
  std::memcpy(re_, saved.re, sizeof re_);
  std::memcpy(psk_, saved.psk, sizeof psk_);
  cipher_.copy_from(saved.cipher);
  payload_out.clear();
  return false;
}

bool Handshake::initiator_es(std::uint8_t out[32]) const {
  if (!initiator_ || (state_ != State::Message1Done && state_ != State::Message2Done)) return false;
  return x25519(e_priv_, rs_, out);
}

bool Handshake::split(CipherState &send, CipherState &recv) {
  if (state_ != State::Message2Done) return false;
  static const std::uint8_t one = 0x01, two = 0x02;
  std::uint8_t temp[32], k1[32], k2[32];
  hmac(ck_, nullptr, 0, nullptr, 0, temp);
  hmac(temp, nullptr, 0, &one, 1, k1);
  hmac(temp, k1, sizeof k1, &two, 1, k2);
  OPENSSL_cleanse(temp, sizeof temp);
  // Each side gets its own sending state first; the initiator sends under k1.
  if (initiator_) {
    send.initialize(k1);
    recv.initialize(k2);
  } else {
    send.initialize(k2);
    recv.initialize(k1);
  }
  OPENSSL_cleanse(k1, sizeof k1);
  OPENSSL_cleanse(k2, sizeof k2);
  wipe();
  state_ = State::Split;
  return true;
}

}  // namespace tkrtc_noise
