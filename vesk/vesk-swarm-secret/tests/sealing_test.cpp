#include "vesk_swarm_secret/sealing.hpp"

#include <gtest/gtest.h>

#include "vesk_blake3/blake3.hpp"

namespace {

using namespace vesk_swarm_secret;
using vesk_core::Bytes;

Key32 key(std::string_view hex) { return vesk_core::hex_decode_array<32>(hex).value(); }

const SecretIdentity& alice() {
  static const SecretIdentity id =
      SecretIdentity::from_sk_bytes(key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  return id;
}
const SecretIdentity& bob() {
  static const SecretIdentity id =
      SecretIdentity::from_sk_bytes(key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  return id;
}

TEST(Primitives, X25519Rfc7748Vectors) {
  struct Case {
    const char *scalar, *u, *out;
  };
  const Case cases[] = {  // RFC 7748 section 5.2
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    Key32 out;
    ASSERT_TRUE(detail::x25519(out, key(c.scalar), key(c.u)));
    EXPECT_EQ(vesk_core::hex_encode(out), c.out);
  }
  // Section 6.1: the Diffie-Hellman example.
  EXPECT_EQ(alice().public_hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(bob().public_hex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key32 s1, s2;
  ASSERT_TRUE(detail::x25519(s1, alice().sk, bob().pk));
  ASSERT_TRUE(detail::x25519(s2, bob().sk, alice().pk));
  EXPECT_EQ(vesk_core::hex_encode(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  // A low-order point gives the all-zero secret, which is refused.
  Key32 zero_point{}, out;
  EXPECT_FALSE(detail::x25519(out, alice().sk, zero_point));
}

TEST(Primitives, ChaCha20Poly1305Rfc8439Vector) {
  // RFC 8439 section 2.8.2.
  Key32 k = key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<uint8_t, 12> nonce = vesk_core::hex_decode_array<12>("070000004041424344454647").value();
  Bytes ad = vesk_core::hex_decode("50515253c0c1c2c3c4c5c6c7").value();
  Bytes pt = vesk_core::to_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  Bytes sealed = detail::aead_seal(k, nonce, ad, pt);
  EXPECT_EQ(vesk_core::hex_encode(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(detail::aead_open(k, nonce, ad, sealed).value(), pt);
  sealed.back() ^= 1;
  EXPECT_FALSE(detail::aead_open(k, nonce, ad, sealed).has_value());
}

TEST(Derivation, LabelsAndLayout) {
  Key32 shared{}, eph{}, rpk{};
  shared[0] = 1;
  eph[0] = 2;
  rpk[0] = 3;
  Bytes material(96, 0);
  material[0] = 1;
  material[32] = 2;
  material[64] = 3;
  KeyNonce kn = derive_key_nonce(shared, eph, rpk);
  EXPECT_EQ(kn.key, vesk_blake3::derive_key("vesk-swarm-secret v1 sealed-box x25519 aead-key", material));
  auto nonce_full = vesk_blake3::derive_key("vesk-swarm-secret v1 sealed-box x25519 aead-nonce", material);
  EXPECT_TRUE(std::equal(kn.nonce.begin(), kn.nonce.end(), nonce_full.begin()));
  EXPECT_EQ(view_tag_from(shared, eph, rpk),
            vesk_blake3::derive_key("vesk-swarm-secret v1 sealed-box x25519 view-tag", material)[0]);
  EXPECT_EQ(VIEW_TAG_CONTEXT.size(), 47u);
  EXPECT_EQ(AEAD_NONCE_CONTEXT.size(), 49u);
}

TEST(Sealing, RoundTripsAndViewTags) {
  for (size_t len : {0, 1, 15, 16, 17, 64, 562}) {
    Bytes payload(len);
    for (size_t i = 0; i < len; ++i) payload[i] = uint8_t(i * 7);
    Sealed s = seal_with_view_tag(payload, alice().pk).value();
    EXPECT_EQ(s.envelope.v, 1);
    EXPECT_EQ(s.envelope.suite, "x25519-chacha20poly1305-blake3");
    EXPECT_EQ(s.envelope.eph_pk.size(), 64u);
    EXPECT_EQ(s.envelope.ct.size(), 2 * (len + 16));
    EXPECT_FALSE(s.envelope.kem_ct.has_value());
    EXPECT_EQ(open(s.envelope, alice()).value(), payload);
    EXPECT_EQ(s.view_tag, view_tag(alice(), parse_pubkey_hex(s.envelope.eph_pk).value()));
  }
  Bytes p = vesk_core::to_bytes("note");
  Sealed a = seal_with_view_tag(p, alice().pk).value();
  Sealed b = seal_with_view_tag(p, alice().pk).value();
  EXPECT_NE(a.envelope.eph_pk, b.envelope.eph_pk);
  EXPECT_NE(a.envelope.ct, b.envelope.ct);
  // Upper-case hex, any version and a kem_ct all open the same.
  SealedEnvelope odd = a.envelope;
  for (auto& c : odd.eph_pk) c = char(std::toupper(c));
  for (auto& c : odd.ct) c = char(std::toupper(c));
  odd.v = 7;
  odd.kem_ct = "ignored";
  EXPECT_EQ(open(odd, alice()).value(), p);
}

TEST(Sealing, OpenFailures) {
  Bytes p = vesk_core::to_bytes("a shielded note");
  SealedEnvelope env = seal_with_view_tag(p, alice().pk).value().envelope;
  const std::string aead = "AEAD open failed (wrong key, tampered ciphertext, or wrong recipient)";
  auto with = [&](auto&& edit) {
    SealedEnvelope e = env;
    edit(e);
    return e;
  };
  struct Case {
    const char* name;
    SealedEnvelope env;
    const SecretIdentity* id;
    std::string error;
  };
  std::vector<Case> cases = {
      {"other identity", env, &bob(), aead},
      {"other eph key", with([&](SealedEnvelope& e) { e.eph_pk = bob().public_hex(); }), &alice(), aead},
      {"suite, last character", with([](SealedEnvelope& e) { e.suite.back() = '4'; e.eph_pk = "zz"; }), &alice(),
       "unsupported suite: x25519-chacha20poly1305-blake4"},
      {"62-digit key", with([](SealedEnvelope& e) { e.eph_pk.resize(62); }), &alice(),
       "malformed public key: expected 32 bytes, got 31"},
      {"63-digit key", with([](SealedEnvelope& e) { e.eph_pk.resize(63); }), &alice(),
       "bad hex: Odd number of digits"},
      {"empty key", with([](SealedEnvelope& e) { e.eph_pk.clear(); }), &alice(),
       "malformed public key: expected 32 bytes, got 0"},
      {"bad key digit", with([](SealedEnvelope& e) { e.eph_pk[3] = 'g'; }), &alice(),
       "bad hex: Invalid character 'g' at position 3"},
      {"bad ct digit", with([](SealedEnvelope& e) { e.ct[0] = 'x'; }), &alice(),
       "bad hex: Invalid character 'x' at position 0"},
      {"15-byte ct", with([](SealedEnvelope& e) { e.ct.resize(30); }), &alice(), aead},
      {"low-order eph key", with([](SealedEnvelope& e) { e.eph_pk = std::string(64, '0'); }), &alice(), aead},
  };
  for (size_t i = 0; i < env.ct.size(); i += 7) {  // bit flips across the ciphertext and tag
    SealedEnvelope e = env;
    e.ct[i] = e.ct[i] == '0' ? '1' : '0';
    cases.push_back({"flipped ct", e, &alice(), aead});
  }
  for (const auto& c : cases) {
    auto r = open(c.env, *c.id);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(Sealing, LowOrderRecipientIsRefused) {
  // Zero and one are low-order u-coordinates: the shared secret would be zero.
  Key32 zero{}, one{};
  one[0] = 1;
  for (const Key32& k : {zero, one}) {
    auto r = seal_with_view_tag(vesk_core::to_bytes("x"), k);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SecretError::Kind::LowOrderPublicKey);
  }
}

}  // namespace
