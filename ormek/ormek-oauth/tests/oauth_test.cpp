#include "ormek_oauth/oauth.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace {

std::array<uint8_t, 32> h32(std::string_view hex) { return vesk_core::hex_decode_array<32>(hex).value(); }

ormek_oauth::AuthRequest sample() {
  return {"ormek-top", "urn:ormek-top:tui", "node.read", "ab", "S256", "1f", "2a"};
}

TEST(Oauth, KeyFromSeedMatchesRfc8032) {
  // RFC 8032 section 7.1, test 1.
  auto k = ormek_oauth::Keypair::from_seed(h32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(vesk_core::hex_encode(k.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Oauth, CanonicalJsonIsTheSevenFieldsInOrder) {
  EXPECT_EQ(ormek_oauth::AuthRequest::canonical_json(sample()),
            R"({"client_id":"ormek-top","redirect_uri":"urn:ormek-top:tui","scope":"node.read",)"
            R"("code_challenge":"ab","code_challenge_method":"S256","state":"1f","nonce":"2a"})");
  auto r = sample();
  r.state = "a\"b\\c\n\x01";
  EXPECT_NE(ormek_oauth::AuthRequest::canonical_json(r).find(R"("state":"a\"b\\c\n\u0001")"), std::string::npos);
  EXPECT_EQ(ormek_oauth::AuthRequest::digest(sample()),
            vesk_blake3::hash(ormek_oauth::AuthRequest::canonical_json(sample())));
}

TEST(Oauth, AssertionVerifiesWithLibsodiumAndOurs) {
  ASSERT_GE(sodium_init(), 0);
  const auto key = ormek_oauth::Keypair::generate();
  const auto a = ormek_oauth::WalletAssertion::sign(key, sample());
  const auto d = ormek_oauth::AuthRequest::digest(sample());
  EXPECT_EQ(a.public_key, key.public_key);
  EXPECT_EQ(crypto_sign_verify_detached(a.signature.data(), d.data(), d.size(), a.public_key.data()), 0);
  EXPECT_TRUE(ormek_oauth::verify_sig(a.public_key, d, a.signature));
  auto other = d;
  other[0] ^= 1;
  EXPECT_FALSE(ormek_oauth::verify_sig(a.public_key, other, a.signature));
  auto bad_sig = a.signature;
  bad_sig[10] ^= 4;
  EXPECT_FALSE(ormek_oauth::verify_sig(a.public_key, d, bad_sig));
}

TEST(Oauth, KeyThatIsNoCurvePointDoesNotVerify) {
  // y = 2 has no x on the curve.
  std::array<uint8_t, 32> pk{};
  pk[0] = 2;
  const auto key = ormek_oauth::Keypair::generate();
  const auto d = ormek_oauth::AuthRequest::digest(sample());
  const auto a = ormek_oauth::WalletAssertion::sign(key, sample());
  EXPECT_FALSE(ormek_oauth::verify_sig(pk, d, a.signature));
}

TEST(Oauth, PkceChallengeIsHexSha256OfTheVerifier) {
  // FIPS 180-2 vector: SHA-256("abc").
  EXPECT_EQ(ormek_oauth::pkce_challenge("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto [verifier, challenge] = ormek_oauth::pkce_pair();
  ASSERT_EQ(verifier.size(), 64u);
  EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(challenge, ormek_oauth::pkce_challenge(verifier));
  EXPECT_NE(ormek_oauth::pkce_pair().first, verifier);
}

TEST(Oauth, WalletIdIsOmkAndBlake3OfTheKey) {
  // BLAKE3 of 32 zero bytes (official implementation).
  const std::array<uint8_t, 32> zero{};
  EXPECT_EQ(ormek_oauth::wallet_id(zero), "omk" + vesk_core::hex_encode(vesk_blake3::hash(vesk_core::ByteSpan(zero))));
  EXPECT_EQ(ormek_oauth::wallet_id(zero).size(), 67u);
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.insert(ormek_oauth::wallet_id(ormek_oauth::Keypair::generate().public_key));
  EXPECT_EQ(ids.size(), 4u);
}

}  // namespace
