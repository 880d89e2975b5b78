// The wire forms the bridge's records travel in: the challenge answer compact with exact
// u64 members, and a submission body read in object and array forms alike.
#include <gtest/gtest.h>

#include "mining_support.hpp"
#include "vesk_codec/codec.hpp"

namespace {

using namespace mining_test;

TEST(MiningWire, ChallengeIsCompactWithExactU64s) {
  // 2^53 + 1 has no exact double, so a codec that passed integers through double would write
  // ...992. UINT64_MAX >> 19 is 2^45 - 1 = 35184372088831.
  Challenge c{UINT64_MAX, filled(1), (uint64_t(1) << 53) + 1, 600, 1.5e6, UINT64_MAX >> 19, 8};
  std::string input;
  for (int i = 0; i < 32; ++i) input += i ? ",1" : "1";
  EXPECT_EQ(vesk_codec::to_json_string(c),
            "{\"height\":18446744073709551615,\"vdf_input\":[" + input +
                "],\"blake4_target\":9007199254740993,\"vdf_t\":600,\"net_hps\":1500000.0,"
                "\"share_target\":35184372088831,\"share_vdf_t\":8}");
  const auto back = vesk_codec::from_json<Challenge>(vesk_codec::to_json_string(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

// The object form takes members in any order and skips the unknown x. The array form has only
// positions to go by: header, nonce, hash, then the proof as y, pi, t. Reordering the members of
// these records would thus change what an array body means.
TEST(MiningWire, SubmissionReadsInObjectAndArrayForms) {
  const std::string w = wallet_text(0xab);
  const std::string object = R"({"x":[1],"wallet":")" + w +
                             R"(","block":{"nonce":18446744073709551615,"header":[0,255],"blake4_hash":9007199254740993,)"
                             R"("vdf":{"t":3,"y":[2],"pi":[1,0]}},"height":12})";
  const std::string array =
      R"([12,")" + w + R"(",[[0,255],18446744073709551615,9007199254740993,[[2],[1,0],3]]])";
  const Submission want{12, w, {{0, 255}, UINT64_MAX, (uint64_t(1) << 53) + 1, {{2}, {1, 0}, 3}}};
  for (const auto& body : {object, array}) {
    const auto s = vesk_codec::from_json<Submission>(body);
    ASSERT_TRUE(s.ok()) << body;
    EXPECT_EQ(*s, want);
  }
  // 256 does not fit a byte, and 12.5 below is no integer height; both refuse the body instead of
  // being truncated.
  EXPECT_FALSE(vesk_codec::from_json<Submission>(R"([12,")" + w + R"(",[[256],1,1,[[2],[1],3]]])").ok());
  EXPECT_FALSE(vesk_codec::from_json<Submission>(R"([12.5,")" + w + R"(",[[1],1,1,[[2],[1],3]]])").ok());
}

}  // namespace
