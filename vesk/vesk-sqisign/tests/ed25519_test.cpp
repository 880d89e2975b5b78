#include "vesk_sqisign/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ed25519_detail.hpp"
#include "vesk_core/hex.hpp"

extern "C" void __cxa_finalize(void*);

namespace {

using namespace vesk_sqisign::ed25519;
using vesk_core::Bytes;

Bytes hx(std::string_view s) { return vesk_core::hex_decode(s).value(); }
template <size_t N>
std::array<uint8_t, N> ha(std::string_view s) {
  return vesk_core::hex_decode_array<N>(s).value();
}

// RFC 8032 section 7.1: TEST 1, 2, 3 and TEST SHA(abc).
struct Rfc8032Case {
  const char* seed;
  const char* pk;
  const char* msg;
  const char* sig;
};
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd2"
     "5bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c38"
     "7b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a"
     "7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd45"
     "4d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303d"
     "ca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerifyInBothModes) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.pk);
    KeyPair kp = keypair_from_seed(ha<32>(c.seed));
    EXPECT_EQ(vesk_core::hex_encode(kp.public_key), c.pk);
    Bytes msg = hx(c.msg);
    Signature sig = sign(kp, msg);
    EXPECT_EQ(vesk_core::hex_encode(sig), c.sig);
    EXPECT_TRUE(verify_plain(kp.public_key, msg, sig));
    EXPECT_TRUE(verify_strict(kp.public_key, msg, sig));
    EXPECT_EQ(detail::table_verify(kp.public_key, msg, sig), true);
    Bytes other = msg;
    other.push_back(0);
    EXPECT_FALSE(verify_plain(kp.public_key, other, sig));
    EXPECT_FALSE(verify_strict(kp.public_key, other, sig));
    EXPECT_EQ(detail::table_verify(kp.public_key, other, sig), false);
  }
}

TEST(Ed25519, SignIgnoresAMismatchedPublicKeyInThePair) {
  KeyPair kp = keypair_from_seed(ha<32>(kRfc8032[0].seed));
  KeyPair forged = kp;
  forged.public_key = keypair_from_seed(ha<32>(kRfc8032[1].seed)).public_key;
  Bytes msg = hx("0102");
  EXPECT_EQ(sign(forged, msg), sign(kp, msg));
}

// Edge vectors of "Taming the many EdDSAs" (Chalkias, Garillot, Nikolaenko), cases 0..11,
// with the verdicts that paper's table reports for OpenSSL 3.0 (plain) and libsodium
// (strict): small-order and mixed-order A and R, non-canonical R, S >= L, a non-canonical
// ("-0") encoding of a small-order key.
struct EdgeCase {
  const char* msg;
  const char* pk;
  const char* sig;
  bool plain;
  bool strict;
};
const EdgeCase kSpeccheck[] = {
    {"8c93255d71dcab10e8f379c26200f3c7bd5f09d9bc3068d3ef4edeb4853022b6",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a0000000000000000000000000000000000"
     "000000000000000000000000000000",
     true, false},
    {"9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
     "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43a5bb704786be79fc476f91d3f3f89b0398"
     "4d8068dcf1bb7dfc6637b45450ac04",
     true, false},
    {"aebf3f2601a0c8c5d39cc7d8911642f740b78168218da8471772b35f9d35b9ab",
     "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa8c4bd45aecaca5b24fb97bc10ac27ac875"
     "1a7dfe1baff8b953ec9f5833ca260e",
     true, false},
    {"9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79",
     "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
     "9046a64750444938de19f227bb80485e92b83fdb4b6506c160484c016cc1852f87909e14428a7a1d62e9f22f3d3ad7802d"
     "b02eb2e688b6c52fcd6648a98bd009",
     true, true},
    {"e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c",
     "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
     "160a1cb0dc9c0258cd0a7d23e94d8fa878bcb1925f2c64246b2dee1796bed5125ec6bc982a269b723e0668e540911a9a6a"
     "58921d6925e434ab10aa7940551a09",
     false, false},
    {"e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c",
     "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
     "21122a84e0b5fca4052f5b1235c80a537878b38f3142356b2c2384ebad4668b7e40bc836dac0f71076f9abe3a53f9c03c1"
     "ceeeddb658d0030494ace586687405",
     false, false},
    {"85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40",
     "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623",
     "e96f66be976d82e60150baecff9906684aebb1ef181f67a7189ac78ea23b6c0e547f7690a0e2ddcd04d87dbc3490dc19b3"
     "b3052f7ff0538cb68afb369ba3a514",
     false, false},
    {"85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40",
     "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623",
     "8ce5b96c8f26d0ab6c47958c9e68b937104cd36e13c33566acd2fe8d38aa19427e71f98a473474f2f13f06f97c20d58cc3"
     "f54b8bd0d272f42b695dd7e89a8c22",
     false, false},
    {"9bedc267423725d473888631ebf45988bad3db83851ee85c85e241a07d148b41",
     "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff03be9678ac102edcd92b0210bb34d7428d"
     "12ffc5df5f37e359941266a4e35f0f",
     false, false},
    {"9bedc267423725d473888631ebf45988bad3db83851ee85c85e241a07d148b41",
     "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffca8c5b64cd208982aa38d4936621a4775a"
     "a233aa0505711d8fdcfdaa943d4908",
     false, false},
    {"e96b7021eb39c1a163b6da4e3093dcd3f21387da4cc4572be588fafae23c155b",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "a9d55260f765261eb9b84e106f665e00b867287a761990d7135963ee0a7d59dca5bb704786be79fc476f91d3f3f89b0398"
     "4d8068dcf1bb7dfc6637b45450ac04",
     false, false},
    {"39a591f5321bbe07fd5a23dc2f39d025d74526615746727ceefd6e82ae65c06f",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "a9d55260f765261eb9b84e106f665e00b867287a761990d7135963ee0a7d59dca5bb704786be79fc476f91d3f3f89b0398"
     "4d8068dcf1bb7dfc6637b45450ac04",
     true, false},
};

TEST(Ed25519, TamingEdDsaEdgeVectorsPinBothModes) {
  int index = 0;
  for (const auto& c : kSpeccheck) {
    SCOPED_TRACE("case " + std::to_string(index++));
    auto pk = ha<32>(c.pk);
    auto sig = ha<64>(c.sig);
    Bytes msg = hx(c.msg);
    EXPECT_EQ(verify_plain(pk, msg, sig), c.plain);
    EXPECT_EQ(verify_strict(pk, msg, sig), c.strict);
    EXPECT_EQ(verify_plain_repeated_key(pk, msg, sig), c.plain);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(verify_strict_repeated_key(pk, msg, sig), c.strict);
    EXPECT_TRUE(is_valid_point(pk));
  }
}

// A signature (R, S) = (rB, r) is valid under a small-order key A whenever [h]A is the
// identity, that is when h mod L is a multiple of A's order (a divisor of 8). Search r
// until that holds; libsodium's group operations build it, independently of the code
// under test.
Signature forge_for_small_order_key(const PublicKey& pk, vesk_core::ByteSpan msg) {
  for (uint8_t counter = 1;; ++counter) {
    uint8_t wide[64] = {};
    wide[0] = counter;
    wide[1] = 0x5a;
    uint8_t r[32];
    crypto_core_ed25519_scalar_reduce(r, wide);
    Signature sig{};
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), r), 0);
    std::copy(r, r + 32, sig.begin() + 32);
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, sig.data(), 32);
    crypto_hash_sha512_update(&st, pk.data(), 32);
    crypto_hash_sha512_update(&st, msg.data(), msg.size());
    uint8_t h64[64], h[32];
    crypto_hash_sha512_final(&st, h64);
    crypto_core_ed25519_scalar_reduce(h, h64);
    if ((h[0] & 7) == 0) return sig;
  }
}

TEST(Ed25519, SmallOrderKeysPassPlainAndFailStrict) {
  // The eight small-order points, then non-canonical encodings of them: x = 0 with the
  // sign bit set ("-0"), and y >= p.
  const char* keys[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
      "0100000000000000000000000000000000000000000000000000000000000080",  // identity, -0
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // order 2, -0
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // identity, y = p + 1
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // identity, y = p + 1, -0
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 4, y = p
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // order 4, y = p
  };
  Bytes msg = vesk_core::to_bytes("small-order key");
  for (const char* k : keys) {
    SCOPED_TRACE(k);
    auto pk = ha<32>(k);
    EXPECT_TRUE(is_valid_point(pk));
    Signature sig = forge_for_small_order_key(pk, msg);
    EXPECT_TRUE(verify_plain(pk, msg, sig));
    EXPECT_FALSE(verify_strict(pk, msg, sig));
  }
}

// S + L encodes the same scalar non-canonically; both modes refuse it, as they refuse
// S with any of the top bits set.
TEST(Ed25519, NonCanonicalSIsRefusedByBothModes) {
  KeyPair kp = keypair_from_seed(ha<32>(kRfc8032[1].seed));
  Bytes msg = hx(kRfc8032[1].msg);
  Signature sig = sign(kp, msg);
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  Signature plus_l = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = unsigned(plus_l[32 + i]) + L[i] + carry;
    plus_l[32 + i] = uint8_t(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  Signature high_bit = sig;
  high_bit[63] |= 0x80;
  for (const Signature& bad : {plus_l, high_bit}) {
    EXPECT_FALSE(verify_plain(kp.public_key, msg, bad));
    EXPECT_FALSE(verify_strict(kp.public_key, msg, bad));
    EXPECT_FALSE(verify_plain_repeated_key(kp.public_key, msg, bad));
    EXPECT_FALSE(verify_strict_repeated_key(kp.public_key, msg, bad));
    EXPECT_EQ(detail::table_verify(kp.public_key, msg, bad), false);
  }
}

TEST(Ed25519, PointDecodingMatchesLibsodiumOnCanonicalEncodings) {
  // For canonical encodings, decoding succeeds exactly when libsodium can add the point
  // to the base point (its addition decodes without a subgroup check).
  static const uint8_t base[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                   0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                   0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  uint8_t state[32] = {7};
  int valid = 0;
  for (int i = 0; i < 400; ++i) {
    PublicKey enc;
    crypto_generichash(enc.data(), 32, state, 32, nullptr, 0);
    std::copy(enc.begin(), enc.end(), state);
    enc[31] &= 0x7f;
    if (i % 2) enc[31] |= 0x80;
    if (enc[31] == 0x7f || enc[31] == 0xff) continue;  // keep y below p
    uint8_t out[32];
    bool sodium_ok = crypto_core_ed25519_add(out, enc.data(), base) == 0;
    EXPECT_EQ(is_valid_point(enc), sodium_ok) << vesk_core::hex_encode(enc);
    valid += sodium_ok;
  }
  EXPECT_GT(valid, 100);
  EXPECT_LT(valid, 300);
}

TEST(Ed25519, LargeOrderAgreesWithLibsodiumsEightfold) {
  // Eight times the point by three of libsodium's own additions, against its neutral
  // element.
  ASSERT_GE(sodium_init(), 0);
  static const uint8_t neutral[32] = {1};
  uint8_t state[32] = {9};
  int large = 0;
  for (int i = 0; i < 400; ++i) {
    PublicKey enc;
    crypto_generichash(enc.data(), 32, state, 32, nullptr, 0);
    std::copy(enc.begin(), enc.end(), state);
    if (i % 2) enc[31] |= 0x80;
    if ((enc[31] & 0x7f) == 0x7f) continue;  // keep y below p
    uint8_t p2[32], p4[32], p8[32];
    if (crypto_core_ed25519_add(p2, enc.data(), enc.data()) != 0) {
      EXPECT_FALSE(has_large_order(enc)) << vesk_core::hex_encode(enc);
      continue;
    }
    ASSERT_EQ(crypto_core_ed25519_add(p4, p2, p2), 0);
    ASSERT_EQ(crypto_core_ed25519_add(p8, p4, p4), 0);
    const bool sodium_large = std::memcmp(p8, neutral, 32) != 0;
    EXPECT_EQ(has_large_order(enc), sodium_large) << vesk_core::hex_encode(enc);
    large += sodium_large;
  }
  EXPECT_GT(large, 100);
  // The eight points of order 1, 2, 4 and 8 (libsodium's small-order list, canonical
  // forms), and a base-point multiple that is not of small order.
  for (const char* small : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "0000000000000000000000000000000000000000000000000000000000000080",
                            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
                            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"}) {
    EXPECT_FALSE(has_large_order(ha<32>(small))) << small;
  }
  EXPECT_TRUE(has_large_order(keypair_from_seed(ha<32>(kRfc8032[0].seed)).public_key));
  PublicKey off{};
  off[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(has_large_order(off));
}

TEST(Ed25519, NonCanonicalYDecodesLikeItsReduction) {
  // y in [p, 2^255): y - p is 0..18; the encoding decodes iff y - p does.
  for (int k = 0; k <= 18; ++k) {
    PublicKey high{}, low{};
    // p + k = 2^255 - 19 + k
    unsigned borrow_val = 0xed + k;
    high[0] = uint8_t(borrow_val);
    for (int i = 1; i < 31; ++i) high[i] = 0xff;
    high[31] = 0x7f;
    if (borrow_val > 0xff) {  // carry into byte 1 would need y >= 2^255: not representable
      continue;
    }
    low[0] = uint8_t(k);
    for (uint8_t sign : {uint8_t(0), uint8_t(0x80)}) {
      high[31] = uint8_t(0x7f | sign);
      low[31] = sign;
      EXPECT_EQ(is_valid_point(high), is_valid_point(low)) << k;
    }
  }
}

TEST(Ed25519, ValidKeysWithInvalidSignaturesAndInvalidKeys) {
  KeyPair kp = keypair_from_seed(ha<32>(kRfc8032[2].seed));
  Bytes msg = hx(kRfc8032[2].msg);
  Signature sig = sign(kp, msg);
  for (size_t byte : {size_t(0), size_t(31), size_t(32), size_t(63)}) {
    Signature bad = sig;
    bad[byte] ^= 0x01;
    EXPECT_FALSE(verify_plain(kp.public_key, msg, bad)) << byte;
    EXPECT_FALSE(verify_strict(kp.public_key, msg, bad)) << byte;
  }
  // A key that is not on the curve never verifies.
  PublicKey off{};
  off[0] = 2;
  if (!is_valid_point(off)) {
    EXPECT_FALSE(verify_plain(off, msg, sig));
    EXPECT_FALSE(verify_strict(off, msg, sig));
  }
}

// The plain mode answers with libsodium where it can; it must agree with OpenSSL alone,
// the definition of the mode, on valid signatures, tampered ones, and ones whose key or
// R was replaced by a small-order or non-canonical encoding.
TEST(Ed25519, PlainModeAgreesWithOpenSslOnTamperedInputs) {
  const char* odd_points[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  uint8_t rng[32] = {42};
  auto next = [&] {
    crypto_generichash(rng, 32, rng, 32, nullptr, 0);
    return vesk_core::load_le32(rng);
  };
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    Seed seed{};
    seed[0] = uint8_t(i);
    seed[1] = uint8_t(i >> 8);
    KeyPair kp = keypair_from_seed(seed);
    Bytes msg = vesk_core::to_bytes("tamper " + std::to_string(i));
    Signature sig = sign(kp, msg);
    PublicKey pk = kp.public_key;
    switch (i % 6) {
      case 0: break;
      case 1: sig[next() % 64] ^= uint8_t(1 << (next() % 8)); break;
      case 2: pk[next() % 32] ^= uint8_t(1 << (next() % 8)); break;
      case 3: pk = ha<32>(odd_points[next() % 6]); break;
      case 4: {
        auto r = ha<32>(odd_points[next() % 6]);
        std::copy(r.begin(), r.end(), sig.begin());
        break;
      }
      case 5: msg.back() ^= 1; break;
    }
    bool expected = detail::openssl_verify(pk, msg, sig);
    EXPECT_EQ(verify_plain(pk, msg, sig), expected) << i;
    EXPECT_EQ(verify_plain_repeated_key(pk, msg, sig), expected) << i;
    const bool strict = verify_strict(pk, msg, sig);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(verify_strict_repeated_key(pk, msg, sig), strict) << i;
    accepted += expected;
  }
  EXPECT_GE(accepted, 50);
}

// The table engine alone, where it decides, against libsodium's generic check: 48 keys
// (more than the key cache holds, then the first ones again), each signing messages of
// several lengths, with valid signatures and with R, S, the message or the key altered.
TEST(Ed25519, TableEngineMatchesLibsodiumOnOrdinaryKeys) {
  int decided = 0, accepted = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 48; ++i) {
      Seed seed{};
      seed[0] = uint8_t(i);
      seed[5] = 0xC3;
      KeyPair kp = keypair_from_seed(seed);
      Bytes msg(size_t((i * 37) % 300), uint8_t(i));
      Signature sig = sign(kp, msg);
      PublicKey pk = kp.public_key;
      Signature bad_r = sig, bad_s = sig, zero_s = sig;
      bad_r[i % 32] ^= uint8_t(1 << (i % 8));
      bad_s[32 + (i % 31)] ^= uint8_t(1 << (i % 8));
      std::fill(zero_s.begin() + 32, zero_s.end(), 0);
      PublicKey other_pk = pk;
      other_pk[(i * 5) % 31] ^= 0x10;
      Bytes other_msg = msg;
      other_msg.push_back(1);
      const struct {
        const PublicKey& pk;
        const Bytes& msg;
        const Signature& sig;
      } cases[] = {{pk, msg, sig}, {pk, msg, bad_r}, {pk, msg, bad_s}, {pk, msg, zero_s},
                   {other_pk, msg, sig}, {pk, other_msg, sig}};
      for (const auto& c : cases) {
        const bool want = detail::sodium_verify(c.pk, c.msg, c.sig);
        if (const auto half = detail::half_scalar_verify(c.pk, c.msg, c.sig)) {
          EXPECT_EQ(*half, want) << i;
        }
        const auto got = detail::table_verify(c.pk, c.msg, c.sig);
        if (got) {
          ++decided;
          EXPECT_EQ(*got, want) << round << " " << i;
        }
        EXPECT_EQ(verify_plain_repeated_key(c.pk, c.msg, c.sig), verify_plain(c.pk, c.msg, c.sig)) << i;
        EXPECT_EQ(verify_strict_repeated_key(c.pk, c.msg, c.sig), want) << i;
        accepted += want;
      }
      EXPECT_TRUE(detail::table_verify(pk, msg, sig).has_value()) << i;
    }
  }
  EXPECT_EQ(accepted, 96);
  EXPECT_GE(decided, 2 * 48 * 5);
}

// Points and scalars from libsodium's own group operations, independently of the code
// under test.
struct Sodium {
  static std::array<uint8_t, 32> scalar(uint32_t seed, uint8_t tag) {
    uint8_t in[5] = {uint8_t(seed), uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24), tag};
    uint8_t wide[64];
    crypto_generichash(wide, 64, in, sizeof in, nullptr, 0);
    std::array<uint8_t, 32> s;
    crypto_core_ed25519_scalar_reduce(s.data(), wide);
    return s;
  }
  static std::array<uint8_t, 32> base_times(const std::array<uint8_t, 32>& s) {
    std::array<uint8_t, 32> p;
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
    return p;
  }
  static std::array<uint8_t, 32> add(const std::array<uint8_t, 32>& p, const std::array<uint8_t, 32>& q) {
    std::array<uint8_t, 32> r;
    EXPECT_EQ(crypto_core_ed25519_add(r.data(), p.data(), q.data()), 0);
    return r;
  }
  // [k]T for the order-8 point T, k in 0..7 (k = 0: none, the caller skips the addition).
  static std::array<uint8_t, 32> torsion(int k) {
    auto t = ha<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
    auto m = t;
    for (int i = 1; i < k; ++i) m = add(m, t);
    return m;
  }
  static std::array<uint8_t, 32> hram(const Signature& sig, const PublicKey& pk, vesk_core::ByteSpan msg) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, sig.data(), 32);
    crypto_hash_sha512_update(&st, pk.data(), 32);
    crypto_hash_sha512_update(&st, msg.data(), msg.size());
    uint8_t wide[64];
    crypto_hash_sha512_final(&st, wide);
    std::array<uint8_t, 32> h;
    crypto_core_ed25519_scalar_reduce(h.data(), wide);
    return h;
  }
};

// The half-size-scalar engine must give the cofactorless verdict, torsion included: keys
// A = aB + [j]T and nonces R = rB + [k]T with T of order 8, S = r + h*a. Such a signature
// satisfies [S]B - [h]A = R exactly when k = -h*j (mod 8), about one in eight; the others
// pass a cofactored check but not libsodium's or OpenSSL's. Every verdict must be both
// libraries' verdict, and the engine must decide every one of these inputs.
TEST(Ed25519, HalfScalarEngineKeepsTheCofactorlessVerdictWithTorsion) {
  const Bytes msg = vesk_core::to_bytes("torsion on A and R");
  int accepted = 0, refused = 0, accepted_with_torsion = 0;
  for (uint32_t n = 0; n < 160; ++n) {
    const int j = int(n % 8), k = int((n / 8) % 8);
    const auto a = Sodium::scalar(n, 1), r = Sodium::scalar(n, 2);
    PublicKey pk = Sodium::base_times(a);
    if (j != 0) pk = Sodium::add(pk, Sodium::torsion(j));
    Signature sig{};
    auto big_r = Sodium::base_times(r);
    if (k != 0) big_r = Sodium::add(big_r, Sodium::torsion(k));
    std::copy(big_r.begin(), big_r.end(), sig.begin());
    const auto h = Sodium::hram(sig, pk, msg);
    std::array<uint8_t, 32> ha_, s;
    crypto_core_ed25519_scalar_mul(ha_.data(), h.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ha_.data());
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    Signature off_by_one = sig;
    off_by_one[32] ^= 1;
    for (const Signature& sg : {sig, off_by_one}) {
      SCOPED_TRACE("j " + std::to_string(j) + " k " + std::to_string(k) + " n " + std::to_string(n));
      const bool sodium = detail::sodium_verify(pk, msg, sg);
      ASSERT_EQ(detail::openssl_verify(pk, msg, sg), sodium);
      const auto half = detail::half_scalar_verify(pk, msg, sg);
      ASSERT_TRUE(half.has_value());
      EXPECT_EQ(*half, sodium);
      EXPECT_EQ(verify_strict(pk, msg, sg), sodium);
      EXPECT_EQ(verify_plain(pk, msg, sg), sodium);
      accepted += sodium;
      refused += !sodium;
      accepted_with_torsion += sodium && (j != 0 || k != 0);
    }
  }
  EXPECT_GT(accepted_with_torsion, 0);  // mixed-order A and R that the equation accepts
  EXPECT_GE(accepted, 20);
  EXPECT_GE(refused, 160);
}

// The equation for chosen h, where the hash cannot reach: h = 0, the values around 2^128
// (where the Euclidean steps stop at once or after one step), random ones (both parities
// of the last cofactor) and L - 1, whose lattice has no short vector with an odd u (the
// short ones are multiples of (-8, 8)), so the engine leaves it to the full-length check.
// R = [S]B - [h]A by libsodium holds, R + B does not.
TEST(Ed25519, HalfScalarEquationAtTheEdgesOfH) {
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  struct Case {
    std::array<uint8_t, 32> h{};
    bool decided = true;
  };
  std::vector<Case> cases;
  auto with = [&](std::initializer_list<std::pair<int, uint8_t>> bytes) {
    Case c;
    for (auto [i, v] : bytes) c.h[size_t(i)] = v;
    cases.push_back(c);
  };
  with({});                 // 0
  with({{0, 1}});           // 1
  with({{0, 2}});           // 2
  with({{15, 0x80}});       // 2^127
  with({{16, 1}});          // 2^128
  with({{0, 1}, {16, 1}});  // 2^128 + 1
  {
    Case c;
    for (int i = 0; i < 16; ++i) c.h[size_t(i)] = 0xff;  // 2^128 - 1
    cases.push_back(c);
  }
  {
    Case c;
    std::copy(kL, kL + 32, c.h.begin());
    c.h[0] = uint8_t(c.h[0] - 1);  // L - 1
    c.decided = false;
    cases.push_back(c);
  }
  for (uint32_t i = 0; i < 24; ++i) cases.push_back(Case{Sodium::scalar(i, 9), true});
  const auto b = Sodium::base_times(Sodium::scalar(7, 7));
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    const auto& h = cases[n].h;
    const auto a = Sodium::scalar(uint32_t(n), 3), s = Sodium::scalar(uint32_t(n), 4);
    const PublicKey pk = Sodium::base_times(a);
    // [S]B - [h]A = [S - h*a]B.
    std::array<uint8_t, 32> ha_, e;
    crypto_core_ed25519_scalar_mul(ha_.data(), h.data(), a.data());
    crypto_core_ed25519_scalar_sub(e.data(), s.data(), ha_.data());
    const auto big_r = Sodium::base_times(e);
    Signature sig{}, other{};
    std::copy(big_r.begin(), big_r.end(), sig.begin());
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    const auto moved = Sodium::add(big_r, b);
    std::copy(moved.begin(), moved.end(), other.begin());
    std::copy(s.begin(), s.end(), other.begin() + 32);
    const std::optional<bool> want_sig = cases[n].decided ? std::optional<bool>(true) : std::nullopt;
    const std::optional<bool> want_other = cases[n].decided ? std::optional<bool>(false) : std::nullopt;
    EXPECT_EQ(detail::half_scalar_equation(pk, sig, h.data()), want_sig);
    EXPECT_EQ(detail::half_scalar_equation(pk, other, h.data()), want_other);
  }
}

TEST(Ed25519, BatchGivesExactlyThePlainVerdicts) {
  std::vector<Bytes> messages;
  std::vector<BatchItem> items;
  for (int i = 0; i < 37; ++i) messages.push_back(vesk_core::to_bytes("message " + std::to_string(i)));
  for (int i = 0; i < 37; ++i) {
    Seed seed{};
    seed[0] = uint8_t(i);
    KeyPair kp = keypair_from_seed(seed);
    BatchItem item{kp.public_key, messages[i], sign(kp, messages[i])};
    if (i % 5 == 1) item.signature[40] ^= 4;                     // broken S
    if (i % 7 == 3) item.message = messages[(i + 1) % 37];       // wrong message
    items.push_back(item);
  }
  // A small-order key with a signature only the plain mode accepts.
  PublicKey identity{};
  identity[0] = 1;
  items.push_back({identity, messages[0], forge_for_small_order_key(identity, messages[0])});
  std::vector<bool> expected;
  for (const auto& it : items) expected.push_back(verify_plain(it.public_key, it.message, it.signature));
  EXPECT_TRUE(expected.back());
  for (unsigned threads : {0u, 1u, 3u, 64u}) {
    EXPECT_EQ(verify_batch_plain(items, threads), expected) << threads;
  }
  EXPECT_TRUE(verify_batch_plain({}, 0).empty());
}

// Gossip authors earn a table: not on a first sighting, on a later one once the build
// budget allows; a flood of fresh keys builds none, and keys coming back in a crowd build
// at most one table per 10 ms, so no sender pattern costs more than the generic check.
TEST(Ed25519, StrictRepeatedKeyTablesAreEarnedAndPaced) {
  auto make = [](int i, uint8_t tag) {
    Seed seed{};
    seed[0] = uint8_t(i);
    seed[1] = uint8_t(i >> 8);
    seed[2] = tag;
    return keypair_from_seed(seed);
  };
  const Bytes msg = vesk_core::to_bytes("gossip");
  KeyPair a = make(0, 0xA7);
  const Signature sa = sign(a, msg);
  EXPECT_TRUE(verify_strict_repeated_key(a.public_key, msg, sa));
  EXPECT_FALSE(detail::gossip_table_cached(a.public_key)) << "a first sighting builds nothing";
  std::this_thread::sleep_for(std::chrono::milliseconds(11));  // past any earlier build's pace
  EXPECT_TRUE(verify_strict_repeated_key(a.public_key, msg, sa));
  EXPECT_TRUE(detail::gossip_table_cached(a.public_key));
  Signature bad = sa;
  bad[40] ^= 1;
  EXPECT_FALSE(verify_strict_repeated_key(a.public_key, msg, bad));

  const uint64_t before_flood = detail::gossip_tables_built();
  for (int i = 1; i <= 300; ++i) {
    KeyPair k = make(i, 0xF1);
    EXPECT_TRUE(verify_strict_repeated_key(k.public_key, msg, sign(k, msg)));
  }
  EXPECT_EQ(detail::gossip_tables_built(), before_flood) << "fresh keys, each seen once";

  std::vector<std::pair<KeyPair, Signature>> crowd;
  for (int i = 0; i < 64; ++i) {
    KeyPair k = make(i, 0xC5);
    crowd.emplace_back(k, sign(k, msg));
  }
  const uint64_t before = detail::gossip_tables_built();
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 3; ++pass)
    for (const auto& [k, sig] : crowd) EXPECT_TRUE(verify_strict_repeated_key(k.public_key, msg, sig));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(detail::gossip_tables_built() - before, uint64_t(1 + ms / 10));
}

// Signature checks run on threads that may outlive main (the dashboard's detached sync
// worker, the gossip check pool): a check under way while the process exits must still
// read whole tables. A child builds B's table, a key table and a gossip table, keeps a
// thread checking over them, runs its exit handlers and static destructors
// (__cxa_finalize, which exit runs, then returns) and waits for 64 more checks.
TEST(Ed25519, TableChecksUnderWayWhileTheProcessExitsReadWholeTables) {
  // A fresh process: no thread or set-once state of an earlier test in the same binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    Seed seed{};
    seed[0] = 0xE8;
    seed[1] = 0x17;
    const KeyPair kp = keypair_from_seed(seed);
    const Bytes msg = vesk_core::to_bytes("checked while the process exits");
    const Signature sig = sign(kp, msg);
    auto check = [&] {
      return detail::table_verify(kp.public_key, msg, sig) == std::optional<bool>(true) &&
             verify_strict_repeated_key(kp.public_key, msg, sig);
    };
    for (int i = 0; i < 50 && !detail::gossip_table_cached(kp.public_key); ++i) {
      if (!check()) std::_Exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(11));  // past the gossip builds' pace
    }
    if (!detail::gossip_table_cached(kp.public_key)) std::_Exit(4);
    static std::atomic<bool> exiting{false}, wrong{false};
    static std::atomic<int> after{0};
    int running[2];
    if (::pipe(running) != 0) std::_Exit(5);
    std::thread([&check, fd = running[1]] {
      (void)!::write(fd, "x", 1);
      while (after < 64) {
        const bool seen_exit = exiting;
        if (!check()) wrong = true;
        if (seen_exit) ++after;
      }
    }).detach();
    char b = 0;
    (void)!::read(running[0], &b, 1);  // the thread is checking
    __cxa_finalize(nullptr);
    exiting = true;
    for (int i = 0; i < 500 && after < 64; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::_Exit(after >= 64 && !wrong ? 0 : 6);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
