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
  OPENSSL_cleanse(ck, sizeof ck);
  OPENSSL_cleanse(s_priv, sizeof s_priv);
  OPENSSL_cleanse(e_priv, sizeof e_priv);
  OPENSSL_cleanse(psk, sizeof psk);
  cipher.clear();
}

bool Handshake::fail() {
  failed = true;
  wipe();
  return false;
}

// ---- Symmetric state ----------------------------------------------------------------------

void Handshake::mix_hash(const std::uint8_t *data, std::size_t len) {
  std::vector<std::uint8_t> buf;
  buf.reserve(sizeof h + len);
  buf.insert(buf.end(), h, h + sizeof h);
  if (len) buf.insert(buf.end(), data, data + len);
  SHA256(buf.data(), buf.size(), h);
}

void Handshake::mix_key(const std::uint8_t *ikm, std::size_t len) {
  std::uint8_t o1[32], o2[32];
  noise_hkdf(ck, ikm, len, o1, o2, nullptr);
  std::memcpy(ck, o1, sizeof ck);
  cipher.initialize(o2);
  OPENSSL_cleanse(o1, sizeof o1);
  OPENSSL_cleanse(o2, sizeof o2);
}

void Handshake::mix_key_and_hash(const std::uint8_t *ikm, std::size_t len) {
  std::uint8_t o1[32], o2[32], o3[32];
  noise_hkdf(ck, ikm, len, o1, o2, o3);
  std::memcpy(ck, o1, sizeof ck);
  mix_hash(o2, sizeof o2);
  cipher.initialize(o3);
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
  if (cipher.has_key) {
    // CipherState::encrypt refuses the reserved nonce and advances only on success.
    if (!cipher.encrypt(h, sizeof h, plaintext, len, out)) return false;
  } else {
    if (plaintext == nullptr && len > 0) return false;
    out.assign(plaintext, plaintext + len);
  }
  mix_hash(out.data(), out.size());
  return true;
}

bool Handshake::decrypt_and_hash(const std::uint8_t *ciphertext, std::size_t len, std::vector<std::uint8_t> &out) {
  if (cipher.has_key) {
    // The AD is h before the ciphertext is hashed in, so open first and hash afterwards.
    if (!cipher.decrypt(h, sizeof h, ciphertext, len, out)) return false;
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
  pattern = pattern_in;
  initiator = initiator_in;
  msg_index = 0;
  failed = false;
  fixed_e = false;
  std::memset(h, 0, sizeof h);
  std::memset(s_pub, 0, sizeof s_pub);
  std::memset(e_pub, 0, sizeof e_pub);
  std::memset(rs, 0, sizeof rs);
  std::memset(re, 0, sizeof re);

  if (pattern != IK && pattern != IKpsk1) return fail();
  if (pattern == IKpsk1) {
    if (psk_in == nullptr) return fail();
    std::memcpy(psk, psk_in, sizeof psk);
  }
  if (s_priv_in == nullptr) return fail();
  std::memcpy(s_priv, s_priv_in, sizeof s_priv);
  if (!public_key(s_priv, s_pub)) return fail();
  if (e_priv_in != nullptr) {
    fixed_e = true;
    std::memcpy(e_priv, e_priv_in, sizeof e_priv);
  }
  if (prologue == nullptr && prologue_len > 0) return fail();

  // A protocol name of at most 32 bytes is padded into h; a longer one is hashed.
  if (pattern == IK) {
    std::memcpy(h, kNameIK, sizeof h);
  } else {
    SHA256(reinterpret_cast<const unsigned char *>(kNameIKpsk1), sizeof(kNameIKpsk1) - 1, h);
  }
  std::memcpy(ck, h, sizeof ck);
  cipher.clear();

  mix_hash(prologue, prologue_len);

  // Pre-message "<- s": the responder's static key is known to both before message 1.
  if (initiator) {
    if (rs_in == nullptr) return fail();
    std::memcpy(rs, rs_in, sizeof rs);
    mix_hash(rs, sizeof rs);
  } else {
    mix_hash(s_pub, sizeof s_pub);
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
  if (failed || msg_index >= 2) return false;
  if (msg_index != (initiator ? 0 : 1)) return fail();
  out.clear();

  if (fixed_e) {
    if (!public_key(e_priv, e_pub)) return fail();
  } else if (!generate_keypair(e_priv, e_pub)) {
    return fail();
  }

  // Token e.
  out.insert(out.end(), e_pub, e_pub + sizeof e_pub);
  mix_hash(e_pub, sizeof e_pub);
  if (pattern == IKpsk1) mix_key(e_pub, sizeof e_pub);

  std::vector<std::uint8_t> sealed;
  if (initiator) {
    if (!dh_mix(e_priv, rs)) return fail();                                    // es
    if (!encrypt_and_hash(s_pub, sizeof s_pub, sealed)) return fail();        // s
    out.insert(out.end(), sealed.begin(), sealed.end());
    if (!dh_mix(s_priv, rs)) return fail();                                    // ss
    if (pattern == IKpsk1) mix_key_and_hash(psk, sizeof psk);                  // psk
  } else {
    if (!dh_mix(e_priv, re)) return fail();  // ee
    if (!dh_mix(e_priv, rs)) return fail();  // se
  }

  if (!encrypt_and_hash(payload, payload_len, sealed)) return fail();
  out.insert(out.end(), sealed.begin(), sealed.end());
  ++msg_index;
  return true;
}

bool Handshake::read_message(const std::uint8_t *msg, std::size_t msg_len, std::vector<std::uint8_t> &payload_out) {
  if (failed || msg_index >= 2) return false;
  if (msg_index != (initiator ? 1 : 0)) return fail();
  if (msg == nullptr || msg_len < kEphemeralLen) return fail();

  // Token e.
  std::memcpy(re, msg, sizeof re);
  mix_hash(re, sizeof re);
  if (pattern == IKpsk1) mix_key(re, sizeof re);

  std::size_t payload_at = kEphemeralLen;
  if (!initiator) {
    if (!dh_mix(s_priv, re)) return fail();  // es
    if (msg_len < kMsg1PayloadAt) return fail();
    std::vector<std::uint8_t> remote_static;
    if (!decrypt_and_hash(msg + kEphemeralLen, kSealedStaticLen, remote_static)) return fail();  // s
    if (remote_static.size() != sizeof rs) return fail();
    std::memcpy(rs, remote_static.data(), sizeof rs);
    if (!dh_mix(s_priv, rs)) return fail();                    // ss
    if (pattern == IKpsk1) mix_key_and_hash(psk, sizeof psk);  // psk
    payload_at = kMsg1PayloadAt;
  } else {
    if (!dh_mix(e_priv, re)) return fail();  // ee
    if (!dh_mix(s_priv, re)) return fail();  // se
  }

  // A key is always set here, so the rest must hold at least the tag; decrypt checks that.
  std::vector<std::uint8_t> payload;
  if (!decrypt_and_hash(msg + payload_at, msg_len - payload_at, payload)) return fail();
  payload_out.swap(payload);
  if (!payload.empty()) OPENSSL_cleanse(payload.data(), payload.size());
  ++msg_index;
  return true;
}

bool Handshake::try_read_message(const std::uint8_t *msg, std::size_t msg_len,
                                 std::vector<std::uint8_t> &payload_out) {
  if (failed || msg_index >= 2) return false;
  Saved saved;
  saved.msg_index = msg_index;
  saved.failed = failed;
  std::memcpy(saved.ck, ck, sizeof ck);
  std::memcpy(saved.h, h, sizeof h);
  std::memcpy(saved.s_priv, s_priv, sizeof s_priv);
  std::memcpy(saved.e_priv, e_priv, sizeof e_priv);
  std::memcpy(saved.rs, rs, sizeof rs);
  std::memcpy(saved.re, re, sizeof re);
  std::memcpy(saved.psk, psk, sizeof psk);
  saved.cipher.copy_from(cipher);

  if (read_message(msg, msg_len, payload_out)) return true;

  // A forged or damaged datagram must cost the handshake nothing: put it back as it was.
  msg_index = saved.msg_index;
  failed = saved.failed;
  std::memcpy(ck, saved.ck, sizeof ck);
  std::memcpy(h, saved.h, sizeof h);
  std::memcpy(s_priv, saved.s_priv, sizeof s_priv);
  std::memcpy(e_priv, saved.e_priv, sizeof e_priv);
  std::memcpy(rs, saved.rs, sizeof rs);
  std::memcpy(re, saved.re, sizeof re);
  std::memcpy(psk, saved.psk, sizeof psk);
  cipher.copy_from(saved.cipher);
  payload_out.clear();
  return false;
}

bool Handshake::initiator_es(std::uint8_t out[32]) const {
  if (!initiator || failed || (msg_index != 1 && msg_index != 2)) return false;
  return x25519(e_priv, rs, out);
}

bool Handshake::split(CipherState &send, CipherState &recv) {
  if (failed || msg_index != 2) return false;
  static const std::uint8_t one = 0x01, two = 0x02;
  std::uint8_t temp[32], k1[32], k2[32];
  hmac(ck, nullptr, 0, nullptr, 0, temp);
  hmac(temp, nullptr, 0, &one, 1, k1);
  hmac(temp, k1, sizeof k1, &two, 1, k2);
  OPENSSL_cleanse(temp, sizeof temp);
  // Each side gets its own sending state first; the initiator sends under k1.
  if (initiator) {
    send.initialize(k1);
    recv.initialize(k2);
  } else {
    send.initialize(k2);
    recv.initialize(k1);
  }
  OPENSSL_cleanse(k1, sizeof k1);
  OPENSSL_cleanse(k2, sizeof k2);
  wipe();
  msg_index = 3;
  return true;
}

}  // namespace tkrtc_noise
