/*
 * Checks the finality vote from three sides: the exact bytes that get signed, the reasons verify
 * gives for refusing an altered vote, and the JSON forms the decoder takes or rejects. Votes are
 * made with FinalityVote::sign from fixed seeds, so every run sees the same keys and signatures.
 * The refusal tests start from one good vote or one good encoding and change a single thing at a
 * time, with a few inputs written out whole.
 */
#include "ormek_finality/vote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vesk_core/hex.hpp"

namespace ormek_finality {
namespace {

namespace ed = vesk_sqisign::ed25519;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The seed is one byte repeated 32 times, so equal arguments give the same validator and key(7)
// matches the openssl vector below.
ed::KeyPair key(uint8_t b) {
  ed::Seed s;
  s.fill(b);
  return ed::keypair_from_seed(s);
}

std::string str(const vesk_core::Bytes& b) { return std::string(b.begin(), b.end()); }

// Signature and public key from `openssl pkeyutl -sign -rawin` over the 94 bytes written
// by hand (domain, height 1 as 01 + seven zeros, 32 × AA, 32 × BB) with seed 32 × 07.
TEST(FinalityVote, SignsTheDocumentedMessage) {
  auto v = FinalityVote::sign(key(7), 1, filled(0xAA), filled(0xBB));
  auto m = v.message();
  EXPECT_EQ(std::string(m.begin(), m.begin() + 22), "ORMEK_FINALITY_VOTE_V0");
  // The height follows the 22-byte domain as eight little-endian bytes; the two 32-byte hashes
  // after it bring the message to 94.
  EXPECT_EQ(vesk_core::hex_encode({m.data() + 22, 8}), "0100000000000000");
  EXPECT_EQ(vesk_core::hex_encode(v.validator_id), "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c");
  // Ed25519 signatures are deterministic, which is why a signature from another tool can be
  // compared byte for byte.
  EXPECT_EQ(vesk_core::hex_encode(v.signature),
            "0d1272a6c9416508f6c8d0649228947b3e797c8d11be3e821e11e9d8b7a8490b"
            "44cf4ae028fcb2758757c1b827ce911c571c04d7c3c776f0d9de979ab8b33009");
  EXPECT_TRUE(v.verify().ok());
  // Height 0 is an ordinary value to sign and verify, not a marker for a missing height.
  auto zero = FinalityVote::sign(key(7), 0, filled(1), filled(2));
  EXPECT_TRUE(zero.verify().ok());
  EXPECT_EQ(vesk_core::hex_encode({zero.message().data() + 22, 8}), "0000000000000000");
}

TEST(FinalityVote, VerifyRefusals) {
  const FinalityVote good = FinalityVote::sign(key(3), 64, filled(1), filled(2));
  auto with = [&](auto f) {
    FinalityVote v = good;
    f(v);
    return v;
  };
  // Only byte 0 moves, the lowest byte of the little-endian y, so the search tries y = 2, 3, 4 and
  // so on.
  Hash32 not_a_point{};
  for (not_a_point[0] = 2; ed::is_valid_point(not_a_point); ++not_a_point[0]) {
  }  // the first small y with no x on the curve
  ASSERT_FALSE(ed::is_valid_point(not_a_point));
  struct Case {
    const char* name;
    FinalityVote vote;
    VoteRejection want;
  };
  // A signature of the wrong length counts as BadSignature, and so does another member's valid
  // key. The last case has two faults, an id that is no point and an empty signature, and must
  // report the key, which fixes the order of the checks.
  const Case cases[] = {
      {"height", with([](FinalityVote& v) { v.height++; }), VoteRejection::BadSignature},
      {"block", with([](FinalityVote& v) { v.spine_block_hash[0] ^= 1; }), VoteRejection::BadSignature},
      {"order", with([](FinalityVote& v) { v.order_hash[31] ^= 1; }), VoteRejection::BadSignature},
      {"63 bytes", with([](FinalityVote& v) { v.signature.pop_back(); }), VoteRejection::BadSignature},
      {"65 bytes", with([](FinalityVote& v) { v.signature.push_back(0); }), VoteRejection::BadSignature},
      {"other member's id", with([](FinalityVote& v) { v.validator_id = key(4).public_key; }),
       VoteRejection::BadSignature},
      {"no point, empty signature", with([&](FinalityVote& v) {
         v.validator_id = not_a_point;
         v.signature.clear();
       }),
       VoteRejection::InvalidValidatorKey},
  };
  for (const auto& c : cases) {
    auto r = c.vote.verify();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(FinalityVote, JsonForms) {
  const FinalityVote v = FinalityVote::sign(key(3), 96, filled(1), filled(2));
  std::string j = str(encode_vote_json(v));
  EXPECT_EQ(j.find(' '), std::string::npos);
  // Prefix test; together with the searches below it pins the member names and the compact number
  // arrays that other readers of this JSON would see.
  EXPECT_EQ(j.rfind("{\"height\":96,\"spine_block_hash\":[1,1,", 0), 0u);
  EXPECT_NE(j.find("],\"order_hash\":[2,"), std::string::npos);
  EXPECT_NE(j.find("],\"validator_id\":["), std::string::npos);
  EXPECT_NE(j.find("],\"signature\":["), std::string::npos);
  EXPECT_EQ(decode_vote_json(vesk_core::as_bytes(j)), v);

  // Members reordered, an extra member and blanks around; and the five-element array.
  auto arr = [](const Hash32& h) {
    // Writes the same compact form as the encoder, which the replacement of spine_block_hash below
    // relies on to find its text.
    std::string s = "[";
    for (size_t i = 0; i < h.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(h[i]);
    }
    return s + "]";
  };
  std::string sig = "[";
  for (size_t i = 0; i < v.signature.size(); ++i) {
    if (i) sig += ',';
    sig += std::to_string(v.signature[i]);
  }
  sig += "]";
  std::string shuffled = " {\"signature\":" + sig + ",\"grandpa\":{\"x\":[1]},\"validator_id\":" + arr(v.validator_id) +
                         ",\"order_hash\":" + arr(v.order_hash) + ",\"spine_block_hash\":" +
                         arr(v.spine_block_hash) + ",\"height\":96}\n";
  EXPECT_EQ(decode_vote_json(vesk_core::as_bytes(shuffled)), v);
  // The array form has no names, so position decides: height, block hash, order hash, validator,
  // signature.
  std::string array = "[96," + arr(v.spine_block_hash) + "," + arr(v.order_hash) + "," + arr(v.validator_id) + "," +
                      sig + "]";
  EXPECT_EQ(decode_vote_json(vesk_core::as_bytes(array)), v);

  // If the text to replace is not in the encoding, find returns npos and std::string::replace
  // throws, so a stale pattern fails the test instead of passing an unchanged vote.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = j;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Dropping the leading 2 leaves order_hash with 31 elements, and 256 does not fit a byte. The
  // four-element array lacks its signature, and the trailing x shows that nothing but blanks may
  // follow the value.
  const std::string refused[] = {
      "",
      "{\"grandpa\":1,\"round\":5}",  // a GRANDPA message lacks the vote's members
      replace("\"height\":96", "\"height\":96,\"height\":96"),
      replace("\"height\":96", "\"height\":-96"),
      replace("\"height\":96", "\"height\":9.5"),
      replace("\"spine_block_hash\":" + arr(v.spine_block_hash), "\"spine_block_hash\":\"" +
                                                                  vesk_core::hex_encode(v.spine_block_hash) + "\""),
      replace("\"order_hash\":[2,", "\"order_hash\":["),
      replace("\"signature\":[", "\"signature\":[256,"),
      "[96," + arr(v.spine_block_hash) + "," + arr(v.order_hash) + "," + arr(v.validator_id) + "]",
      j + "x",
      "true",
  };
  for (const auto& r : refused) EXPECT_FALSE(decode_vote_json(vesk_core::as_bytes(r)).has_value()) << r;
}

}  // namespace
}  // namespace ormek_finality
