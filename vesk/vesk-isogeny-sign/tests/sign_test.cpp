// Signatures against the verifier: a generated key and a published one sign,
// `vesk_isogeny::verify` accepts the bytes, and refuses them for a message with one bit
// flipped and under another key; the encoding is the published signatures' byte for byte.
#include "vesk_isogeny_sign/sign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "vesk_isogeny_sign/drbg.hpp"
#include "vesk_isogeny_sign/keygen.hpp"

using namespace vesk_isogeny_sign;
using namespace vesk_isogeny;

namespace {

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

// The published entries' secret keys and their signatures (the first 292 bytes of sm).
std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> published() {
  std::ifstream in(std::string(ORMEK_TEST_DIR) + "/../../vesk-isogeny/tests/data/sqisign-lvl5-kat.txt");
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("sk = ", 0) == 0) out.push_back({hex(line.substr(5)), {}});
    if (line.rfind("sm = ", 0) == 0 && !out.empty()) {
      out.back().second = hex(line.substr(5));
      out.back().second.resize(SIGNATURE_BYTES);
    }
  }
  return out;
}

}  // namespace

TEST(EncodeSignature, GivesBackThePublishedBytes) {
  auto entries = published();
  ASSERT_EQ(entries.size(), 50u);
  for (const auto& [sk, sig_bytes] : entries) {
    auto sig = decode_signature(sig_bytes);
    ASSERT_TRUE(sig);
    const SignatureBytes again = encode_signature(*sig);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), sig_bytes.begin()));
  }
}

// A published secret key signs; the published public key verifies.
TEST(Sign, WithAPublishedKeyVerifiesUnderItsPublicKey) {
  auto entries = published();
  ASSERT_FALSE(entries.empty());
  std::array<uint8_t, kSecretKeyBytes> bytes{};
  ASSERT_TRUE(convert_published_secret_key(entries[0].first, bytes));
  auto sk = decode_secret_key(bytes);
  ASSERT_TRUE(sk);
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(21);
  const std::vector<uint8_t> msg = {1, 2, 3};
  auto sig_bytes = sign(*sk, msg, rng);
  ASSERT_TRUE(sig_bytes);
  auto pk = decode_public_key(sk->public_key_bytes);
  auto sig = decode_signature(*sig_bytes);
  ASSERT_TRUE(pk && sig);
  EXPECT_TRUE(verify(*pk, *sig, msg));
}

TEST(Sign, GivesUpAfterItsTries) {
  std::array<uint8_t, AesCtrDrbg::kSeedBytes> seed{};
  DrbgRandom rng(seed);
  auto sk = generate_secret_key(rng);
  ASSERT_TRUE(sk);
  const std::vector<uint8_t> msg = {0};
  int attempts = -1;
  EXPECT_FALSE(sign(*sk, msg, rng, 0, &attempts));
  EXPECT_EQ(attempts, -1);
  // A key whose values make no ideal of its norm signs nothing.
  SecretKey broken = *sk;
  broken.norm += 2;
  EXPECT_FALSE(sign(broken, msg, rng, 4));
}

// A key whose public part is another key's (the curve, or the matrix C) is refused at the
// first attempt that reaches the challenge curve, not after every try; its own halves
// sign and say nothing of a mismatch.
TEST(Sign, StopsAtAKeyWhosePublicPartIsNotItsSecretParts) {
  std::array<uint8_t, AesCtrDrbg::kSeedBytes> seed{};
  seed[0] = 5;
  DrbgRandom rng(seed);
  auto sk = generate_secret_key(rng);
  auto other = generate_secret_key(rng);
  ASSERT_TRUE(sk && other);
  SecretKey other_curve = *sk;
  other_curve.public_key = other->public_key;
  other_curve.public_key_bytes = other->public_key_bytes;
  SecretKey other_matrix = *sk;
  other_matrix.basis_change[0] += 2;  // the determinant stays odd
  const std::vector<uint8_t> msg = {7};
  for (const SecretKey* bad : {&other_curve, &other_matrix}) {
    int attempts = 0;
    bool mismatch = false;
    EXPECT_FALSE(sign(*bad, msg, rng, 32, &attempts, &mismatch));
    EXPECT_TRUE(mismatch);
    EXPECT_LT(attempts, 8);
  }
  bool mismatch = true;
  EXPECT_TRUE(sign(*sk, msg, rng, 32, nullptr, &mismatch));
  EXPECT_FALSE(mismatch);
}

TEST(Sign, MakesSignaturesTheVerifierAccepts) {
  std::array<uint8_t, AesCtrDrbg::kSeedBytes> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  DrbgRandom rng(seed);
  auto sk = generate_secret_key(rng);
  auto other = generate_secret_key(rng);
  ASSERT_TRUE(sk && other);
  std::vector<uint8_t> msg = {'b', 'l', 'o', 'c', 'k', ' ', '1'};
  auto bytes = sign(*sk, msg, rng);
  ASSERT_TRUE(bytes);
  auto sig = decode_signature(*bytes);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify(sk->public_key, *sig, msg));
  EXPECT_FALSE(verify(other->public_key, *sig, msg));
  for (size_t bit : {0u, 13u, 55u}) {
    std::vector<uint8_t> flipped = msg;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify(sk->public_key, *sig, flipped)) << bit;
  }
}

// Signatures of several messages from one seeded generator: all verify, and among them
// are responses with a power of two in their degree (the short chain the verifier walks
// back) and without one. The draws are the seed's, so the mix is fixed.
TEST(Sign, ResponsesWithAndWithoutATwoPowerChainVerify) {
  std::array<uint8_t, AesCtrDrbg::kSeedBytes> seed{};
  seed[0] = 77;
  DrbgRandom rng(seed);
  auto sk = generate_secret_key(rng);
  ASSERT_TRUE(sk);
  int with_chain = 0, without = 0;
  for (uint8_t m = 0; m < 6; ++m) {
    const std::vector<uint8_t> msg(m, m);
    auto bytes = sign(*sk, msg, rng);
    ASSERT_TRUE(bytes) << int(m);
    auto sig = decode_signature(*bytes);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verify(sk->public_key, *sig, msg)) << int(m);
    (sig->two_resp_length > 0 ? with_chain : without)++;
  }
  EXPECT_GT(with_chain, 0);
  EXPECT_GT(without, 0);
}

// From the DRBG a signature is a function of the seed (key and message fixed): the same
// bytes twice, other bytes from another seed.
TEST(Sign, FromTheDrbgIsAFunctionOfTheSeed) {
  std::array<uint8_t, AesCtrDrbg::kSeedBytes> seed{};
  seed[3] = 3;
  DrbgRandom key_rng(seed);
  auto sk = generate_secret_key(key_rng);
  ASSERT_TRUE(sk);
  const std::vector<uint8_t> msg = {'t', 'i', 'p'};
  DrbgRandom a(seed), b(seed);
  auto sa = sign(*sk, msg, a), sb = sign(*sk, msg, b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(*sa, *sb);
  // Pinned: a faster path (pairings, filters, field products) must give the same bytes.
  // They are the canonical form, which differs from the response's own coordinates in
  // two top bits here.
  EXPECT_TRUE(vesk_isogeny::is_canonical(*decode_signature(*sa)));
  std::string hex;
  for (uint8_t byte : *sa) {
    static const char* digits = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  EXPECT_EQ(hex,
            "c1978adfaa0d19ad5c17eba9690f4b6652244d88cce83014f52257422505fe471bc57ffcb80d0b838719256fb64e29de"
            "c6cd08188afc6d6b653454f6bbe97900b9baaa9af479ac643ac79e7a70fb2706645590829556d506ae24a4473a01f9c0"
            "1d3ef02a5be480b6419fd05ab3eda91f34f5504899dee4387c2d3f963361be000001bd3fbb7f729105d45c0ed0e2b720"
            "c49e7dfe324228340dbb3ef0bf74a25f1c0357548c79cab3cdac75f299ef9ef61564df49f3d53d97008bcc2e59f9abd4"
            "1f0511fa8df8da6614f7b946237ca9ed0d304b2777848a9346da0980428120fd152f0dba62940a506444b830bf04421d"
            "d5abd7a4cafb4f9b85c6c9b324b43c01e61db80b4da66be7a1e484cc592e94fb9d4eaf292276cfaa81ad1517cee067f0"
            "4d000904");
  seed[3] = 4;
  DrbgRandom c(seed);
  auto sc = sign(*sk, msg, c);
  ASSERT_TRUE(sc);
  EXPECT_NE(*sa, *sc);
}
