#include "vesk_sqisign/sqisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "random_source.hpp"
#include "cores.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace {

using namespace vesk_sqisign;
using vesk_core::Bytes;

Seed seed_of(uint8_t b) {
  Seed s;
  s.fill(b);
  return s;
}

const SqiKeyPair& pair_a() {
  static const SqiKeyPair kp = keygen_from_seed(seed_of(1));
  return kp;
}
const SqiKeyPair& pair_b() {
  static const SqiKeyPair kp = keygen_from_seed(seed_of(2));
  return kp;
}

TEST(ChaChaRng, KeystreamMatchesRfc8439BlockVectors) {
  // RFC 8439 A.1 test vectors #1 and #2: all-zero key and nonce, blocks 0 and 1.
  detail::ChaChaRng rng(std::array<uint8_t, 32>{});
  std::array<uint8_t, 128> out;
  rng.fill(out);
  EXPECT_EQ(vesk_core::hex_encode(std::span(out).first(64)),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a37"
            "6a43b8f41518a11cc387b669b2ee6586");
  EXPECT_EQ(vesk_core::hex_encode(std::span(out).subspan(64)),
            "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d5"
            "31ed1f28510afb45ace10a1f4b794d6f");
  // Word granularity: a 3-byte request consumes a whole word.
  detail::ChaChaRng a(std::array<uint8_t, 32>{}), b(std::array<uint8_t, 32>{});
  uint8_t three[3], four[4], next_a[4], next_b[4];
  a.fill(three);
  b.fill(four);
  a.fill(next_a);
  b.fill(next_b);
  EXPECT_EQ(std::memcmp(next_a, next_b, 4), 0);
}

TEST(SqiSign, SeededKeysAreReproducibleAndFollowTheDerivation) {
  SqiKeyPair again = keygen_from_seed(seed_of(1));
  EXPECT_EQ(again.public_key, pair_a().public_key);
  EXPECT_TRUE(std::equal(again.secret_key.span().begin(), again.secret_key.span().end(),
                         pair_a().secret_key.span().begin()));
  EXPECT_NE(pair_b().public_key, pair_a().public_key);
  EXPECT_EQ(pair_a().public_key.size(), PUBLIC_KEY_BYTES);
  EXPECT_EQ(pair_a().secret_key.size(), SECRET_KEY_BYTES);
  // The secret key ends with the public key.
  EXPECT_TRUE(std::equal(pair_a().public_key.begin(), pair_a().public_key.end(),
                         pair_a().secret_key.data() + SECRET_MATERIAL_BYTES));
  // Independent recomputation of the derivation: BLAKE3(label | seed) keys libsodium's
  // ChaCha20 (64-bit nonce of zero, counter 0); the first 32 keystream bytes are the
  // core's Ed25519 seed, whose public key opens the SQIsign public key.
  vesk_blake3::Hasher h;
  h.update(std::string_view("vesk-sqisign-wallet-key-v1")).update(seed_of(1));
  auto key = h.finalize();
  uint8_t nonce[8] = {};
  ed25519::Seed ed_seed;
  crypto_stream_chacha20(ed_seed.data(), 32, nonce, key.data());
  auto ed = ed25519::keypair_from_seed(ed_seed);
  EXPECT_TRUE(std::equal(ed.public_key.begin(), ed.public_key.end(), pair_a().public_key.begin()));
}

TEST(SqiSign, SignAndVerify) {
  if (vesk_sqisign::detail::kDefaultVerifier == vesk_sqisign::detail::Core::Isogeny) {
    GTEST_SKIP() << "stand-in signatures do not verify when the isogeny core verifies";
  }

  Bytes msg = vesk_core::to_bytes("transaction id");
  auto s1 = sign(msg, pair_a().secret_key, pair_a().public_key);
  auto s2 = sign(msg, pair_a().secret_key, pair_a().public_key);
  ASSERT_TRUE(s1.ok()) << s1.error();
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(s1->size(), SIGNATURE_BYTES);
  EXPECT_NE(*s1, *s2);  // fresh randomness per signature
  EXPECT_EQ(verify(msg, *s1, pair_a().public_key).value(), true);
  EXPECT_EQ(verify(msg, *s2, pair_a().public_key).value(), true);
  // A different message or another key: false, not an error.
  EXPECT_EQ(verify(vesk_core::to_bytes("other"), *s1, pair_a().public_key).value(), false);
  EXPECT_EQ(verify(msg, *s1, pair_b().public_key).value(), false);
  // Fresh OS keys work the same way.
  SqiKeyPair fresh = keygen();
  auto s3 = sign(msg, fresh.secret_key, fresh.public_key);
  ASSERT_TRUE(s3.ok());
  EXPECT_EQ(verify(msg, *s3, fresh.public_key).value(), true);
  EXPECT_NE(fresh.public_key, pair_a().public_key);
}

TEST(SqiSign, EveryAlteredSignatureOrKeyByteIsRefused) {
  if (vesk_sqisign::detail::kDefaultVerifier == vesk_sqisign::detail::Core::Isogeny) {
    GTEST_SKIP() << "stand-in signatures do not verify when the isogeny core verifies";
  }

  Bytes msg = vesk_core::to_bytes("m");
  Bytes sig = sign(msg, pair_a().secret_key, pair_a().public_key).value();
  for (size_t i = 0; i < SIGNATURE_BYTES; ++i) {
    Bytes bad = sig;
    bad[i] ^= 0x20;
    auto r = verify(msg, bad, pair_a().public_key);
    ASSERT_FALSE(r.ok() && *r) << i;
  }
  for (size_t i = 0; i < PUBLIC_KEY_BYTES; ++i) {
    Bytes bad = pair_a().public_key;
    bad[i] ^= 0x01;
    auto r = verify(msg, sig, bad);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error(), "SQIsign: invalid pk: MalformedInput");
  }
  Bytes bad_pad = sig;
  bad_pad.back() ^= 1;
  EXPECT_EQ(verify(msg, bad_pad, pair_a().public_key).error(), "SQIsign: invalid sig: MalformedInput");
}

TEST(SqiSign, ErrorTextsInTheirOrder) {
  if (vesk_sqisign::detail::kDefaultVerifier == vesk_sqisign::detail::Core::Isogeny) {
    GTEST_SKIP() << "stand-in signatures do not verify when the isogeny core verifies";
  }

  Bytes msg = vesk_core::to_bytes("m");
  const auto& a = pair_a();
  Bytes sk(a.secret_key.span().begin(), a.secret_key.span().end());
  Bytes pk128(a.public_key.begin(), a.public_key.end() - 1);
  Bytes sk704(sk.begin(), sk.end() - 1);
  Bytes sk_bad = sk;
  sk_bad[100] ^= 1;
  Bytes sk_bad_tail = sk;  // the embedded public key is altered
  sk_bad_tail[SECRET_MATERIAL_BYTES + 5] ^= 1;
  Bytes pk_bad = a.public_key;
  pk_bad[64] ^= 1;
  Bytes sig = sign(msg, a.secret_key, a.public_key).value();
  Bytes sig291(sig.begin(), sig.end() - 1);

  struct SignCase {
    Bytes sk, pk;
    std::string text;
  };
  const SignCase sign_cases[] = {
      {sk704, pk128, "SQIsign: pk must be 129 bytes (Level 5), got 128"},  // pk length first
      {sk704, a.public_key, "SQIsign: invalid sk: InvalidLength"},
      {sk_bad, a.public_key, "SQIsign: invalid sk: MalformedInput"},
      {sk_bad_tail, a.public_key, "SQIsign: invalid sk: MalformedInput"},
      {sk, pk_bad, "SQIsign: invalid pk: MalformedInput"},
      {sk, pair_b().public_key, "SQIsign self-verify: InvalidSignature"},  // keys of two pairs
  };
  for (const auto& c : sign_cases) {
    auto r = sign(msg, c.sk, c.pk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }

  struct VerifyCase {
    Bytes sig, pk;
    std::string text;
  };
  const VerifyCase verify_cases[] = {
      {sig291, pk128, "SQIsign: sig must be 292 bytes (Level 5), got 291"},  // sig length first
      {sig, pk128, "SQIsign: pk must be 129 bytes (Level 5), got 128"},
      {sig, pk_bad, "SQIsign: invalid pk: MalformedInput"},
      {Bytes(SIGNATURE_BYTES, 0), a.public_key, "SQIsign: invalid sig: MalformedInput"},
  };
  for (const auto& c : verify_cases) {
    auto r = verify(msg, c.sig, c.pk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
}

}  // namespace
