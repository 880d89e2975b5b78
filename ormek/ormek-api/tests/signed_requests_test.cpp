// Wallet-signed requests: the canonical texts of every action, the written forms of a
// signature, the strict Ed25519 check against RFC 8032 vectors and hostile encodings,
// request keys against b3sum, and the nonce map's rules and bound.
#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ormek_api/signed_requests.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::signed_requests {
namespace {

using vesk_core::hex_encode;

Hash32 h32(std::string_view hex) { return *vesk_core::hex_decode_array<32>(hex); }
vesk_core::ByteSpan bytes_of(std::string_view s) {
  return vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(SignedRequestText, EveryActionHasItsCanonicalText) {
  const std::string F = "0xAbC1", T = "def2", P = "Pool", TA = "tokA", TB = "0Xtb";
  struct Case {
    std::string built, want;
  };
  const u128 big = ~u128(0);
  const Case cases[] = {
      {Message("swap").text(F).text(P).text("AtoB").num(100).num(0).finish(1),
       "ormek-rpc/v1|swap|0xAbC1|Pool|AtoB|100|0|nonce=1"},
      {Message("lp_deposit").text(F).text(TA).text(TB).num(5).num(7).num(10000).finish(18446744073709551615ULL),
       "ormek-rpc/v1|lp_deposit|0xAbC1|tokA|0Xtb|5|7|10000|nonce=18446744073709551615"},
      {Message("lp_withdraw").text(F).text(P).num(250).finish(12), "ormek-rpc/v1|lp_withdraw|0xAbC1|Pool|250|nonce=12"},
      {Message("usds_mint").text(F).num(big).finish(2),
       "ormek-rpc/v1|usds_mint|0xAbC1|340282366920938463463374607431768211455|nonce=2"},
      {Message("usds_redeem").text(F).num(10).finish(3), "ormek-rpc/v1|usds_redeem|0xAbC1|10|nonce=3"},
      {Message("usds_transfer").text(F).text(T).num(1).finish(4), "ormek-rpc/v1|usds_transfer|0xAbC1|def2|1|nonce=4"},
      {Message("bridge_lock_shielded").text(F).text("258").text("0xDest").num(200).text("cm0").num(50).text("cm1")
           .finish(5),
       "ormek-rpc/v1|bridge_lock_shielded|0xAbC1|258|0xDest|200|cm0|50|cm1|nonce=5"},
      {Message("bridge_unlock").text(T).num(9).text("0xBURN").finish(6), "ormek-rpc/v1|bridge_unlock|def2|9|0xBURN|nonce=6"},
      {Message("usds_bridge_lock").text(F).num(9).text("0xdest").finish(7),
       "ormek-rpc/v1|usds_bridge_lock|0xAbC1|9|0xdest|nonce=7"},
      {Message("usds_bridge_unlock").text(T).num(9).text("burn").finish(8),
       "ormek-rpc/v1|usds_bridge_unlock|def2|9|burn|nonce=8"},
      {Message("bridge_pause").text("true").finish(9), "ormek-rpc/v1|bridge_pause|true|nonce=9"},
      {Message("bridge_rotate_relayer").text(T).finish(10), "ormek-rpc/v1|bridge_rotate_relayer|def2|nonce=10"},
      {Message("usds_bridge_pause").text("false").finish(11), "ormek-rpc/v1|usds_bridge_pause|false|nonce=11"},
      {Message("usds_bridge_rotate_relayer").text(T).finish(12),
       "ormek-rpc/v1|usds_bridge_rotate_relayer|def2|nonce=12"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.want);
}

TEST(SignedRequestText, NamedBuilderAndDecimalDigits) {
  Message m("lp_withdraw");
  m.text("a").num(0);
  EXPECT_EQ(std::move(m).finish(0), "ormek-rpc/v1|lp_withdraw|a|0|nonce=0");
  EXPECT_EQ(dec(0), "0");
  EXPECT_EQ(dec(10), "10");
  EXPECT_EQ(dec(u128(1) << 64), "18446744073709551616");
  EXPECT_EQ(dec(~u128(0)), "340282366920938463463374607431768211455");
}

// RFC 8032 section 7.1, tests 1-3 (public key, message, signature).
struct Vector {
  std::string_view pk, msg, sig;
};
constexpr Vector kRfc[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

std::string msg_of(const Vector& v) {
  auto b = vesk_core::hex_decode(v.msg);
  return std::string(b->begin(), b->end());
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SignedRequestSig, RfcVectorsVerifyInEveryWrittenForm) {
  for (const auto& v : kRfc) {
    const Hash32 pk = h32(v.pk);
    const std::string m = msg_of(v), sig(v.sig);
    // libsodium agrees: the vectors are what we think they are.
    ASSERT_EQ(crypto_sign_verify_detached(vesk_core::hex_decode(sig)->data(),
                                          reinterpret_cast<const unsigned char*>(m.data()), m.size(), pk.data()),
              0);
    EXPECT_EQ(verify_sig(pk, m, sig), SigCheck::Ok);
    EXPECT_EQ(verify_sig(pk, m, "0x" + sig), SigCheck::Ok);
    EXPECT_EQ(verify_sig(pk, m, upper(sig)), SigCheck::Ok);
    EXPECT_EQ(verify_sig(pk, m, m + "x"), SigCheck::BadSig);
    EXPECT_EQ(verify_sig(pk, m + "x", sig), SigCheck::SigMismatch);
  }
}

TEST(SignedRequestSig, WrittenForms) {
  const Vector& v = kRfc[1];
  const Hash32 pk = h32(v.pk);
  const std::string m = msg_of(v), sig(v.sig);
  struct Case {
    std::string sig;
    SigCheck want;
  };
  const Case cases[] = {
      {"0x" + sig, SigCheck::Ok},                    // 130 characters, lower-case prefix
      {"0X" + sig, SigCheck::BadSig},                // upper-case X is not a prefix
      {sig.substr(0, 127), SigCheck::BadSig},        // odd
      {sig.substr(0, 126), SigCheck::BadSig},        // 63 bytes
      {sig + "00", SigCheck::BadSig},                // 65 bytes
      {"0x0x" + sig.substr(2), SigCheck::BadSig},    // one prefix only
      {"", SigCheck::BadSig},
      {"0x", SigCheck::BadSig},
      {" " + sig.substr(1), SigCheck::BadSig},       // no trimming
      {sig.substr(0, 127) + "g", SigCheck::BadSig},  // not hex
      {std::string(128, '0'), SigCheck::SigMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_sig(pk, m, c.sig), c.want) << c.sig;
}

// S + L (the group order) encodes the same scalar non-canonically: refused.
TEST(SignedRequestSig, NonCanonicalSRefused) {
  const Vector& v = kRfc[0];
  auto sig = *vesk_core::hex_decode_array<64>(v.sig);
  static constexpr uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned s = unsigned(sig[32 + i]) + L[i] + carry;
    sig[32 + i] = uint8_t(s);
    carry = s >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(verify_sig(h32(v.pk), "", hex_encode(sig)), SigCheck::SigMismatch);
}

// Keys of small order: with R the identity and S = 0 the cofactorless equation
// [S]B = R + [k]A holds for many messages; the strict check refuses them all.
TEST(SignedRequestSig, SmallOrderKeysAndRRefused) {
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string minus_one = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const std::string sig = identity + std::string(64, '0');
  for (const auto& key : {identity, minus_one})
    for (std::string_view m : {"", "ormek-rpc/v1|swap|x|nonce=1", "a", "b"})
      EXPECT_EQ(verify_sig(h32(key), m, sig), SigCheck::SigMismatch) << key << " " << m;
  // A real key with a small-order R and any S.
  auto kp = vesk_sqisign::ed25519::keypair_from_seed(h32(std::string(64, '1')));
  EXPECT_EQ(verify_sig(kp.public_key, "m", sig), SigCheck::SigMismatch);
}

// 32 bytes that are no curve point pass the address form and fail as a mismatch.
TEST(SignedRequestSig, NonPointWalletIsAMismatch) {
  Hash32 w{};
  for (uint8_t y = 2;; ++y) {
    w[0] = y;
    if (!vesk_sqisign::ed25519::is_valid_point(w)) break;
    ASSERT_LT(y, 200);
  }
  auto kp = vesk_sqisign::ed25519::keypair_from_seed(h32(std::string(64, '2')));
  const std::string sig = hex_encode(vesk_sqisign::ed25519::sign(kp, bytes_of("m")));
  EXPECT_EQ(verify_sig(w, "m", sig), SigCheck::SigMismatch);
  EXPECT_EQ(verify_sig(kp.public_key, "m", sig), SigCheck::Ok);
}

// Independent values from b3sum over the concatenated bytes.
TEST(SignedRequestKey, MatchesB3sumAndPartIsLittleEndian) {
  const std::string text = "ormek-rpc/v1|lp_withdraw|0xAB|cd|250|nonce=12";
  EXPECT_EQ(hex_encode(request_key(text)), "d3dd6d0609a0372ed6aed07a197fb23ca764ee2095a0f9a1e4c29e6057a56a31");
  EXPECT_EQ(hex_encode(request_key(text, 0x01020304)),
            "621333629a1e6ba3b5d40137b9c11c025a01c4c8c492bf54ae2a27e6ba6033be");
  EXPECT_EQ(hex_encode(request_key("")), "1b3a566a6172f7be5d75c782f2ad7f6b31fc06a689eb47dbf34f1fd95f31d430");
  // Every text is its own key: case, prefix and nonce count; part 0 is not "no part".
  EXPECT_NE(request_key(text), request_key("ormek-rpc/v1|lp_withdraw|0xab|cd|250|nonce=12"));
  EXPECT_NE(request_key(text), request_key("ormek-rpc/v1|lp_withdraw|0xAB|cd|250|nonce=13"));
  EXPECT_NE(request_key(text), request_key(text, 0));
  EXPECT_NE(request_key(text, 0), request_key(text, 1));
}

Hash32 wallet(uint8_t n) {
  Hash32 h{};
  h.fill(n);
  return h;
}

TEST(SignedRequestNonce, Rules) {
  NonceMap m;
  const Hash32 a = wallet(1), b = wallet(2);
  EXPECT_FALSE(m.check_and_record(a, 0));  // never accepted, also for a new wallet
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(m.check_and_record(a, 7));
  EXPECT_FALSE(m.check_and_record(a, 7));
  EXPECT_FALSE(m.check_and_record(a, 5));
  EXPECT_FALSE(m.check_and_record(a, 0));
  EXPECT_EQ(m.last(a), 7u);
  EXPECT_TRUE(m.check_and_record(a, 8));
  EXPECT_TRUE(m.check_and_record(a, 1000));  // gaps allowed
  EXPECT_EQ(m.last(a), 1000u);
  EXPECT_TRUE(m.check_and_record(b, 1));  // wallets are independent
  EXPECT_TRUE(m.check_and_record(b, UINT64_MAX));
  EXPECT_FALSE(m.check_and_record(b, UINT64_MAX));
  EXPECT_EQ(m.last(wallet(3)), std::nullopt);
  // Another queue's map: the same wallet starts again.
  NonceMap other;
  EXPECT_TRUE(other.check_and_record(a, 1));
}

TEST(NonceMap, ANonceGivenBackIsFreeAgainUnlessALaterOneMovedOn) {
  const Hash32 a = wallet(1), b = wallet(2);
  NonceMap m;
  std::optional<uint64_t> before = 99;
  ASSERT_TRUE(m.check_and_record(a, 4, &before));
  EXPECT_EQ(before, std::nullopt);  // the wallet had none
  m.give_back(a, 4, before);
  EXPECT_EQ(m.last(a), std::nullopt);
  EXPECT_EQ(m.size(), 0u);
  ASSERT_TRUE(m.check_and_record(a, 4));
  ASSERT_TRUE(m.check_and_record(a, 9, &before));
  EXPECT_EQ(before, 4u);
  m.give_back(a, 9, before);
  EXPECT_EQ(m.last(a), 4u);
  EXPECT_TRUE(m.check_and_record(a, 9));
  // A later nonce recorded meanwhile stays: giving back the older one changes nothing.
  ASSERT_TRUE(m.check_and_record(b, 3, &before));
  ASSERT_TRUE(m.check_and_record(b, 5));
  m.give_back(b, 3, before);
  EXPECT_EQ(m.last(b), 5u);
}

TEST(SignedRequestNonce, LeastRecentlyUsedWalletIsForgotten) {
  NonceMap m(3);
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(m.check_and_record(wallet(i), 10));
  ASSERT_TRUE(m.check_and_record(wallet(1), 11));  // 1 is now the most recent
  ASSERT_TRUE(m.check_and_record(wallet(4), 1));   // 2 leaves
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.last(wallet(2)), std::nullopt);
  EXPECT_EQ(m.last(wallet(1)), 11u);
  EXPECT_EQ(m.last(wallet(3)), 10u);
  // A forgotten wallet starts again from any nonce above 0 (the request key still
  // refuses a request that landed).
  EXPECT_TRUE(m.check_and_record(wallet(2), 1));
  EXPECT_EQ(m.last(wallet(3)), std::nullopt);  // 3 was the oldest then
  // A refused nonce is not a use, and a bound of 0 means 1.
  NonceMap one(0);
  EXPECT_TRUE(one.check_and_record(wallet(1), 1));
  EXPECT_FALSE(one.check_and_record(wallet(2), 0));
  EXPECT_EQ(one.last(wallet(1)), 1u);
  EXPECT_TRUE(one.check_and_record(wallet(2), 1));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(kMaxNonceWallets, size_t(1) << 20);
}

// Of concurrent requests with one wallet and one nonce exactly one passes.
TEST(SignedRequestNonce, ConcurrentEqualNoncesOnePasses) {
  for (int round = 0; round < 20; ++round) {
    NonceMap m;
    std::atomic<int> passed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (m.check_and_record(wallet(9), 5)) passed.fetch_add(1);
      });
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(passed.load(), 1);
  }
}

}  // namespace
}  // namespace ormek_api::signed_requests
