/*
 * Checks the login code against published vectors and against two independent libraries, OpenSSL
 * and libsodium. The RFC 8032 table supplies fixed keys and signatures for the signing, refusal
 * and wallet id tests, while sample() supplies the request whose JSON and digest are pinned byte
 * for byte. Where the two libraries disagree, on small-order keys, the tests fix which behaviour
 * verify_sig follows and leave the stricter rule to is_wallet_key.
 */
#include "ormek_oauth/oauth.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <set>

#include "vesk_core/hex.hpp"

namespace {

std::array<uint8_t, 32> h32(std::string_view hex) { return vesk_core::hex_decode_array<32>(hex).value(); }
std::array<uint8_t, 64> h64(std::string_view hex) { return vesk_core::hex_decode_array<64>(hex).value(); }
vesk_core::Bytes hx(std::string_view hex) { return vesk_core::hex_decode(hex).value(); }

ormek_oauth::AuthRequest sample() {
  // Values follow the declaration order of AuthRequest. The expected JSON and digests further down
  // are computed from exactly these strings, so a change here means new digests there.
  return {"ormek-top", "urn:ormek-top:tui", "node.read", "ab", "S256", "1f", "2a"};
}

// OpenSSL 3's Ed25519 check: the cofactorless equation with lenient key decoding, the
// semantics verify_sig promises.
bool openssl_verifies(const std::array<uint8_t, 32>& pk, vesk_core::ByteSpan msg, const std::array<uint8_t, 64>& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  bool ok = false;
  if (key) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An empty message may have a null data pointer, so a one-byte buffer stands in for it; the
    // length passed stays 0 and the byte is not read.
    static const uint8_t empty[1] = {0};
    // Ed25519 hashes internally, hence no digest type. Failure can be 0 or a negative number, so
    // only a result of exactly 1 counts as valid.
    ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.empty() ? empty : msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
  // A refused signature can leave entries in OpenSSL's per-thread error queue; they are cleared so
  // that they don't show up in a later call.
  ERR_clear_error();
  return ok;
}

// RFC 8032 section 7.1: TEST 1, TEST 2, TEST 3.
struct Rfc8032 {
  // All four fields are hex text: 64 digits for seed and key, 128 for the signature, and an empty
  // string for an empty message.
  const char* seed;
  const char* pk;
  const char* msg;
  const char* sig;
};
constexpr Rfc8032 kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Oauth, KeysAndSignaturesMatchRfc8032) {
  for (const auto& c : kRfc8032) {
    const auto key = ormek_oauth::Keypair::from_seed(h32(c.seed));
    EXPECT_EQ(key.pubkey_hex(), c.pk);
    const auto msg = hx(c.msg);
    // Ed25519 signatures are deterministic, so the bytes can be compared with the vector and not
    // merely verified.
    EXPECT_EQ(vesk_core::hex_encode(key.sign(msg)), c.sig);
    EXPECT_TRUE(ormek_oauth::verify_sig(h32(c.pk), msg, h64(c.sig)));
    EXPECT_TRUE(ormek_oauth::is_wallet_key(h32(c.pk)));
  }
}

TEST(Oauth, VerifySigRefusesEveryAlteration) {
  // TEST 3 has the two-byte message af82, so index 1 exists; flipping its lowest bit gives af83.
  const auto& c = kRfc8032[2];
  const auto pk = h32(c.pk);
  const auto msg = hx(c.msg);
  const auto sig = h64(c.sig);
  auto other_msg = msg;
  other_msg[1] ^= 1;
  auto flipped_r = sig;
  // Bytes 0 to 31 of a signature are R and bytes 32 to 63 are S, so index 3 alters R and index 40
  // alters S.
  flipped_r[3] ^= 0x10;
  auto flipped_s = sig;
  // The top byte of S is 0x0a and stays so, which keeps S below the order; this case therefore
  // fails on the equation and not on the range check.
  flipped_s[40] ^= 0x01;
  // S + L satisfies the equation modulo L but is not below the group order.
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto s_plus_l = sig;
  unsigned carry = 0;
  // Adds the order to S byte by byte, lowest byte first. The first step is 0x18 + 0xed = 0x105:
  // 0x05 is stored and 1 carried. No carry is left at the end, since S and the order are both
  // below 2^253 and their sum fits in 32 bytes.
  for (size_t i = 0; i < 32; ++i) {
    carry += unsigned(sig[32 + i]) + kOrder[i];
    s_plus_l[32 + i] = uint8_t(carry);
    carry >>= 8;
  }
  std::array<uint8_t, 32> off_curve{};
  off_curve[0] = 2;  // y = 2 has no x on the curve
  struct Case {
    const char* what;
    std::array<uint8_t, 32> pk;
    vesk_core::Bytes msg;
    std::array<uint8_t, 64> sig;
  };
  // Each row departs from the valid TEST 3 triple in one element only, so a row that verifies
  // points to the check that failed to act.
  const Case cases[] = {
      {"changed message", pk, other_msg, sig},
      {"changed R byte", pk, msg, flipped_r},
      {"changed S byte", pk, msg, flipped_s},
      {"S not below the order", pk, msg, s_plus_l},
      {"key off the curve", off_curve, msg, sig},
  };
  for (const auto& k : cases) {
    EXPECT_FALSE(ormek_oauth::verify_sig(k.pk, k.msg, k.sig)) << k.what;
    // OpenSSL has to refuse the same input, which shows that the row is truly invalid and not just
    // refused by our stricter reading.
    EXPECT_FALSE(openssl_verifies(k.pk, k.msg, k.sig)) << k.what;
  }
}

TEST(Oauth, VerifySigIsThePlainCheckForSmallOrderKeys) {
  // The neutral element as key and R with S = 0 satisfies [S]B = R + [h]A for every
  // message: the plain (OpenSSL) check accepts it, libsodium's strict one does not, and
  // the key is no wallet key.
  ASSERT_GE(sodium_init(), 0);
  // An encoded point is its y coordinate, little-endian, with the sign of x in the top bit. The
  // neutral element is (0, 1), hence a first byte of 01 and zeros after it.
  const auto neutral = h32("0100000000000000000000000000000000000000000000000000000000000000");
  std::array<uint8_t, 64> sig{};
  // Makes R the neutral element too; S stays zero.
  sig[0] = 1;
  const auto msg = hx("6f726d656b");
  ASSERT_TRUE(openssl_verifies(neutral, msg, sig));
  // libsodium returns 0 for a valid signature, so a non-zero result means refusal.
  EXPECT_NE(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), neutral.data()), 0);
  EXPECT_TRUE(ormek_oauth::verify_sig(neutral, msg, sig));
  EXPECT_FALSE(ormek_oauth::is_wallet_key(neutral));
}

TEST(Oauth, WalletKeyRefusesSmallOrderPointsOnly) {
  // sodium_init gives 0 on the first call, 1 when already initialised and -1 on failure, so tests
  // can call it in any order.
  ASSERT_GE(sodium_init(), 0);
  // 32 zero bytes (order 4), the neutral element, and the other small-order points.
  for (const char* small : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"}) {
    EXPECT_FALSE(ormek_oauth::is_wallet_key(h32(small))) << small;
  }
  std::array<uint8_t, 32> off_curve{};
  off_curve[0] = 2;
  // An undecodable key gives a plain false, the same answer as a small-order one.
  EXPECT_FALSE(ormek_oauth::is_wallet_key(off_curve));
  for (int i = 0; i < 8; ++i) {
    const auto pk = ormek_oauth::Keypair::generate().public_key;
    EXPECT_TRUE(ormek_oauth::is_wallet_key(pk));
    // A key plus a point of order 8 leaves the prime-order subgroup (libsodium's point
    // check refuses it) but is not of small order: eight times it is eight times the key.
    std::array<uint8_t, 32> mixed{};
    // The temporary array from h32 lives until the end of the full expression, so its data pointer
    // stays valid throughout the call.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(),
                                      h32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05").data()),
              0);
    // This function returns 1 for an accepted point, so 0 here is the refusal.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
    EXPECT_TRUE(ormek_oauth::is_wallet_key(mixed));
  }
}

TEST(Oauth, DigestIsBlake3OfTheCompactJson) {
  // Digests from b3sum (the BLAKE3 team's implementation) over the bytes shown.
  EXPECT_EQ(ormek_oauth::AuthRequest::canonical_json(sample()),
            R"({"client_id":"ormek-top","redirect_uri":"urn:ormek-top:tui","scope":"node.read",)"
            R"("code_challenge":"ab","code_challenge_method":"S256","state":"1f","nonce":"2a"})");
  EXPECT_EQ(vesk_core::hex_encode(ormek_oauth::AuthRequest::digest(sample())),
            "77e1dbb6991b2e631c5f6acb17fcc33a69c1c64cd44d2ae1ef313fb0adb4a040");

  auto r = sample();
  r.redirect_uri = "http://127.0.0.1/cb";
  r.state = "q\"b\\s\b\t\n\f\r\x1f\x01\x7f/\xc3\xa9";
  // The last piece is an ordinary literal because it must contain the raw bytes 7f, c3 and a9,
  // which a raw literal could not spell as escapes.
  EXPECT_EQ(ormek_oauth::AuthRequest::canonical_json(r),
            R"({"client_id":"ormek-top","redirect_uri":"http://127.0.0.1/cb","scope":"node.read",)"
            R"("code_challenge":"ab","code_challenge_method":"S256",)"
            "\"state\":\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u001f\\u0001\x7f/\xc3\xa9\",\"nonce\":\"2a\"}");
  EXPECT_EQ(vesk_core::hex_encode(ormek_oauth::AuthRequest::digest(r)),
            "c628e2bee0921021fe12a0f4cecc1390c87aed5e62e63f7cf901088c0b71d0e0");

  // A quotation mark in the state is written escaped and changes the digest.
  auto quoted = sample();
  quoted.state = "1\"f";
  EXPECT_NE(ormek_oauth::AuthRequest::canonical_json(quoted).find(R"("state":"1\"f")"), std::string::npos);
  EXPECT_NE(ormek_oauth::AuthRequest::digest(quoted), ormek_oauth::AuthRequest::digest(sample()));
}

TEST(Oauth, AssertionVerifiesWithOursLibsodiumAndOpenssl) {
  ASSERT_GE(sodium_init(), 0);
  const auto key = ormek_oauth::Keypair::from_seed(ormek_oauth::random_seed());
  const auto a = ormek_oauth::WalletAssertion::sign(key, sample());
  const auto d = ormek_oauth::AuthRequest::digest(sample());
  EXPECT_EQ(a.public_key, key.public_key);
  // Signing the recomputed digest again must give identical bytes, which proves that the assertion
  // covers the digest and nothing else.
  EXPECT_EQ(a.signature, key.sign(d));
  EXPECT_EQ(crypto_sign_verify_detached(a.signature.data(), d.data(), d.size(), a.public_key.data()), 0);
  EXPECT_TRUE(openssl_verifies(a.public_key, d, a.signature));
  EXPECT_TRUE(ormek_oauth::verify_sig(a.public_key, d, a.signature));
}

TEST(Oauth, PkceChallengeIsHexSha256OfTheVerifierText) {
  // FIPS 180-2 vector: SHA-256("abc").
  EXPECT_EQ(ormek_oauth::pkce_challenge("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto [verifier, challenge] = ormek_oauth::pkce_pair();
  ASSERT_EQ(verifier.size(), 64u);
  EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(challenge.size(), 64u);
  EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Ties the returned pair together: the challenge must belong to this very verifier.
  EXPECT_EQ(challenge, ormek_oauth::pkce_challenge(verifier));
  EXPECT_NE(ormek_oauth::pkce_pair().first, verifier);
}

TEST(Oauth, RandomBytesAreFreshOnEveryCall) {
  std::set<std::array<uint8_t, 32>> seen;
  for (int i = 0; i < 16; ++i) {
    seen.insert(ormek_oauth::rand32());
    seen.insert(ormek_oauth::random_seed());
  }
  // 16 rounds with two draws each make 32 values; a single repeat would leave the set smaller.
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_NE(ormek_oauth::Keypair::generate().public_key, ormek_oauth::Keypair::generate().public_key);
}

TEST(Oauth, WalletIdIsOmkAndBlake3OfTheKey) {
  // BLAKE3 of the RFC 8032 TEST 1 public key, from b3sum.
  const auto pk = h32(kRfc8032[0].pk);
  EXPECT_EQ(ormek_oauth::wallet_id(pk), "omk6c31041268f471609c79f5f2dbcc38e4a4ab2f4d416109a4e09fcf50fd0f0062");
  const auto other = ormek_oauth::Keypair::generate().public_key;
  const auto id = ormek_oauth::wallet_id(other);
  // 3 characters of prefix plus 64 hex digits.
  EXPECT_EQ(id.size(), 67u);
  EXPECT_EQ(id.rfind("omk", 0), 0u);
  EXPECT_EQ(ormek_oauth::wallet_id(other), id);
}

}  // namespace
