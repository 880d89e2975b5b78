// Noise XX over libsodium primitives, and the libp2p handshake payload.
#include "vesk_p2p/noise.hpp"

#include <sodium.h>

#include <cstring>

#include "vesk_sqisign/ed25519.hpp"

namespace vesk_p2p::noise {

namespace {

constexpr size_t kHashLen = 32;

void hmac_sha256(ByteSpan key, ByteSpan a, ByteSpan b, uint8_t out[32]) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  if (!b.empty()) crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// Noise HKDF with two outputs.
void hkdf2(const Key32& ck, ByteSpan ikm, Key32& out1, Key32& out2) {
  uint8_t temp[32];
  // temp = HMAC(ck, ikm), then out1 = HMAC(temp, 0x01) and out2 = HMAC(temp, out1 || 0x02). out1
  // feeds the second output, so it has to be computed first.
  hmac_sha256(ck, ikm, {}, temp);
  const uint8_t one = 1;
  hmac_sha256({temp, 32}, {&one, 1}, {}, out1.data());
  uint8_t two = 2;
  hmac_sha256({temp, 32}, out1, {&two, 1}, out2.data());
  sodium_memzero(temp, sizeof temp);
}

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};
// The function-local static runs sodium_init once, even when several threads arrive together.
void ensure_sodium() { static SodiumInit once; }

// True for a point of small order: any clamped scalar (a multiple of 8) maps it to
// the all-zero output, which libsodium reports as a failure.
bool low_order(const Key32& point) {
  Key32 probe, out;
  // The probe scalar need not be secret: only whether the result is all zero matters.
  probe.fill(0x5a);
  bool bad = crypto_scalarmult_curve25519(out.data(), probe.data(), point.data()) != 0;
  vesk_core::secure_wipe(out);
  return bad;
}

}  // namespace

DhKeyPair DhKeyPair::generate() {
  ensure_sodium();
  Key32 sk;
  randombytes_buf(sk.data(), sk.size());
  DhKeyPair kp = from_secret(sk);
  sodium_memzero(sk.data(), sk.size());
  return kp;
}

DhKeyPair DhKeyPair::from_secret(const Key32& secret) {
  ensure_sodium();
  DhKeyPair kp;
  kp.secret = secret;
  crypto_scalarmult_curve25519_base(kp.public_key.data(), kp.secret.data());
  return kp;
}

// Appends to out. Before a key is set the plaintext passes through without a tag and the counter
// stays put. pt must not view out, because the resize can move its storage.
void CipherState::encrypt(ByteSpan ad, ByteSpan pt, Bytes& out) {
  if (!has_key_) {
    vesk_core::append(out, pt);
    return;
  }
  // The nonce is four zero bytes, then the counter as 64-bit little-endian: for n_ = 1 it is 00 00
  // 00 00 01 followed by seven zero bytes. Advancing n_ per message keeps a nonce from repeating
  // under one key.
  uint8_t nonce[12] = {0};
  vesk_core::store_le64(nonce + 4, n_++);
  size_t off = out.size();
  out.resize(off + pt.size() + kTagSize);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + off, &clen, pt.data(), pt.size(), ad.data(),
                                            ad.size(), nullptr, nonce, k_.data());
}

bool CipherState::decrypt(ByteSpan ad, ByteSpan ct, Bytes& out) {
  if (!has_key_) {
    vesk_core::append(out, ct);
    return true;
  }
  // Keeps the size subtraction below from wrapping.
  if (ct.size() < kTagSize) return false;
  uint8_t nonce[12] = {0};
  vesk_core::store_le64(nonce + 4, n_);
  size_t off = out.size();
  out.resize(off + ct.size() - kTagSize);
  unsigned long long plen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + off, &plen, nullptr, ct.data(), ct.size(),
                                                ad.data(), ad.size(), nonce, k_.data()) != 0) {
    // On failure out returns to its earlier length and n_ is not advanced, so a forged message
    // leaves the state as it was.
    out.resize(off);
    return false;
  }
  ++n_;
  return true;
}

Handshake::Handshake(bool initiator, const DhKeyPair& static_key, ByteSpan prologue,
                     std::optional<Key32> ephemeral_secret)
    : initiator_(initiator), s_(static_key), fixed_e_(ephemeral_secret) {
  ensure_sodium();
  // Noise uses a protocol name of exactly the hash length directly as the first h; a shorter one
  // would need zero padding, a longer one hashing.
  static_assert(sizeof(kProtocolName) - 1 == kHashLen);
  std::memcpy(h_.data(), kProtocolName, kHashLen);
  ck_ = h_;
  // Mixed in even when empty, since hashing nothing still changes h_. Both ends must pass the same
  // prologue, or the first keyed decryption fails.
  mix_hash(prologue);
}

Handshake::~Handshake() {
  vesk_core::secure_wipe(ck_);
  if (fixed_e_) vesk_core::secure_wipe(*fixed_e_);
}

void Handshake::mix_hash(ByteSpan data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

void Handshake::mix_key(ByteSpan ikm) {
  Key32 ck, k;
  hkdf2(ck_, ikm, ck, k);
  ck_ = ck;
  cs_ = CipherState(k);
  vesk_core::secure_wipe(k);
}

bool Handshake::dh(const Key32& secret, const Key32& pub, Key32& out) {
  return crypto_scalarmult_curve25519(out.data(), secret.data(), pub.data()) == 0;
}

// h_ as associated data binds each ciphertext to the transcript so far. Only the bytes appended
// here are hashed, as the peer receives them; before the first mix_key those are the plaintext.
void Handshake::encrypt_and_hash(ByteSpan pt, Bytes& out) {
  size_t off = out.size();
  cs_.encrypt(h_, pt, out);
  mix_hash(ByteSpan(out).subspan(off));
}

// Mirrors encrypt_and_hash: decrypt under the old h_, then mix in the ciphertext. A failed
// decryption leaves h_ unchanged.
bool Handshake::decrypt_and_hash(ByteSpan ct, Bytes& out) {
  if (!cs_.decrypt(h_, ct, out)) return false;
  mix_hash(ct);
  return true;
}

// The initiator writes at steps 0 and 2, the responder at step 1. With an empty payload the
// messages take 32, 96 (32 + 48 + 16) and 64 (48 + 16) bytes.
Bytes Handshake::write_message(ByteSpan payload) {
  Bytes out;
  Key32 shared;
  if (step_ == 0 && initiator_) {  // -> e
    e_ = fixed_e_ ? DhKeyPair::from_secret(*fixed_e_) : DhKeyPair::generate();
    vesk_core::append(out, e_.public_key);
    mix_hash(e_.public_key);
  } else if (step_ == 1 && !initiator_) {  // <- e, ee, s, es
    e_ = fixed_e_ ? DhKeyPair::from_secret(*fixed_e_) : DhKeyPair::generate();
    vesk_core::append(out, e_.public_key);
    mix_hash(e_.public_key);
    // The result is not tested because read_message already refused a low-order re_ at step 0; the
    // same holds for the DH with s_ below.
    dh(e_.secret, re_, shared);
    mix_key(shared);
    encrypt_and_hash(s_.public_key, out);
    dh(s_.secret, re_, shared);
    mix_key(shared);
  } else if (step_ == 2 && initiator_) {  // -> s, se
    encrypt_and_hash(s_.public_key, out);
    dh(s_.secret, re_, shared);
    mix_key(shared);
  } else {
    std::abort();  // caller broke the message order
  }
  vesk_core::secure_wipe(shared);
  encrypt_and_hash(payload, out);
  ++step_;
  return out;
}

// A failure can come after h_, ck_ or cs_ has changed, so a handshake that returned nullopt cannot
// be retried with another message.
std::optional<Bytes> Handshake::read_message(ByteSpan msg) {
  Bytes payload;
  Key32 shared;
  bool ok = true;
  size_t pos = 0;
  auto take = [&](size_t n) -> std::optional<ByteSpan> {
    // pos never exceeds msg.size(), so the subtraction cannot wrap.
    if (msg.size() - pos < n) return std::nullopt;
    ByteSpan s = msg.subspan(pos, n);
    pos += n;
    return s;
  };
  if (step_ == 0 && !initiator_) {  // -> e
    auto e = take(32);
    if (!e) return std::nullopt;
    std::memcpy(re_.data(), e->data(), 32);
    // A low-order ephemeral key would make our ee and se results all zero (the
    // initiator's side of the check happens in its own DH below): refuse it now.
    if (low_order(re_)) return std::nullopt;
    mix_hash(*e);
  } else if (step_ == 1 && initiator_) {  // <- e, ee, s, es
    auto e = take(32);
    if (!e) return std::nullopt;
    std::memcpy(re_.data(), e->data(), 32);
    mix_hash(*e);
    ok = dh(e_.secret, re_, shared);
    if (ok) mix_key(shared);
    auto s = take(32 + kTagSize);
    Bytes rs;
    if (!ok || !s || !decrypt_and_hash(*s, rs)) return std::nullopt;
    // A key is set by now, so the 48 bytes taken decrypt to exactly 32.
    std::memcpy(rs_.data(), rs.data(), 32);
    // The es result: the responder reaches the same value from its static secret and our ephemeral
    // key.
    ok = dh(e_.secret, rs_, shared);
    if (!ok) return std::nullopt;
    mix_key(shared);
  } else if (step_ == 2 && !initiator_) {  // -> s, se
    auto s = take(32 + kTagSize);
    Bytes rs;
    if (!s || !decrypt_and_hash(*s, rs)) return std::nullopt;
    std::memcpy(rs_.data(), rs.data(), 32);
    ok = dh(e_.secret, rs_, shared);
    if (!ok) return std::nullopt;
    mix_key(shared);
  } else {
    // Reading out of turn, or after the third message, is refused here, whereas write_message
    // aborts.
    return std::nullopt;
  }
  vesk_core::secure_wipe(shared);
  // Whatever follows the keys is the payload, and step_ advances only once it has decrypted.
  if (!decrypt_and_hash(msg.subspan(pos), payload)) return std::nullopt;
  ++step_;
  return payload;
}

// Call after the third message, when both ends hold the same ck_. The swap for the responder makes
// first the sending state and second the receiving state on either side.
std::pair<CipherState, CipherState> Handshake::split() const {
  Key32 k1, k2;
  hkdf2(ck_, {}, k1, k2);
  std::pair<CipherState, CipherState> r = initiator_
      ? std::pair{CipherState(k1), CipherState(k2)}
      : std::pair{CipherState(k2), CipherState(k1)};
  vesk_core::secure_wipe(k1);
  vesk_core::secure_wipe(k2);
  return r;
}

Bytes make_payload(ByteSpan encoded_identity_key, ByteSpan signature) {
  ProtoWriter w;
  w.bytes(1, encoded_identity_key);
  w.bytes(2, signature);
  return w.take();
}

vesk_core::Result<VerifiedPayload, std::string> verify_payload(ByteSpan payload,
                                                               const Key32& remote_static) {
  ProtoReader r(payload);
  std::optional<Bytes> key, sig;
  // Other fields are skipped, and a repeated field keeps its last value. next() also stops on
  // malformed input, hence the r.ok() test after the loop.
  while (r.next()) {
    if (r.field() == 1 && r.is_bytes()) key = Bytes(r.as_bytes().begin(), r.as_bytes().end());
    if (r.field() == 2 && r.is_bytes()) sig = Bytes(r.as_bytes().begin(), r.as_bytes().end());
  }
  if (!r.ok() || !key || !sig) return vesk_core::Err(std::string("malformed handshake payload"));
  auto pk = decode_public_key(*key);
  if (!pk) return vesk_core::Err("handshake identity key: " + pk.error());
  if (pk->type != KeyType::Ed25519) return vesk_core::Err(std::string("unsupported identity key type"));
  if (sig->size() != 64) return vesk_core::Err(std::string("bad handshake signature length"));
  VerifiedPayload v;
  std::memcpy(v.ed25519_key.data(), pk->data.data(), 32);
  // The identity key signs the prefix followed by the Noise static key, so a payload copied into a
  // handshake with a different static key does not verify.
  Bytes msg = vesk_core::to_bytes(kStaticKeyPrefix);
  vesk_core::append(msg, remote_static);
  vesk_sqisign::ed25519::Signature s;
  std::memcpy(s.data(), sig->data(), 64);
  if (!vesk_sqisign::ed25519::verify_strict(v.ed25519_key, msg, s))
    return vesk_core::Err(std::string("handshake signature does not verify"));
  // The peer id is derived from the key that just verified, not taken from the payload.
  v.peer = PeerId::from_ed25519(v.ed25519_key);
  return v;
}

}  // namespace vesk_p2p::noise
