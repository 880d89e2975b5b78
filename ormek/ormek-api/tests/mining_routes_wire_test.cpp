/*
 * Pins the text forms the mining routes read and write: float literals, the challenge query, the
 * cleaned rig name, and the JSON of the challenge and submit answers. The parsers return a result
 * that holds either a value or an error text, and the tests compare that text exactly, so
 * rewording an error breaks them. The JSON answers are matched as strings, not parsed back, which
 * makes member order, spacing and number format part of the contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ormek_api/mining.hpp"
#include "ormek_api/mining_routes.hpp"

namespace ormek_api::mining_routes {
namespace {

uint64_t bits_of(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

TEST(MiningFloat, GrammarAndValues) {
  struct Ok {
    const char* text;
    double value;
  } ok[] = {
      {"1e6", 1e6},       {"1E6", 1e6},     {"+1.5", 1.5},     {"-2", -2.0},       {"0", 0.0},
      {".5", 0.5},        {"5.", 5.0},      {"1.e3", 1000.0},  {"1e-3", 1e-3},     {"1e+3", 1000.0},
      {"007", 7.0},       {"0.1", 0.1},     {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {"1e-400", 0.0},
      {"inf", HUGE_VAL},  {"-Infinity", -HUGE_VAL}, {"INF", HUGE_VAL}, {"+iNfInItY", HUGE_VAL},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993", 9007199254740992.0},  // ties to even
      {"179769313486231580793728971405301e276", 1.7976931348623158e308},
  };
  // Out-of-range magnitudes are accepted, not refused: 1e400 becomes infinity and 1e-400 becomes
  // 0.0.
  for (const auto& c : ok) {
    auto v = parse_float(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(bits_of(*v), bits_of(c.value)) << c.text;
  }
  // NaN is checked apart from the table because it has many bit patterns and compares unequal even
  // to itself.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = parse_float(nan);
    ASSERT_TRUE(v.ok()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
  EXPECT_EQ(parse_float("").error(), "cannot parse float from empty string");
  // Near misses: a lone sign or dot, an exponent without digits, outer spaces, a cut-off word and
  // a full-width digit. The whole text must match, so a valid prefix such as 1.2 in 1.2.3 is not
  // enough.
  for (const char* bad : {"abc", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10", "1_000", "infinit",
                          "nan(1)", "1,5", "++1", "1e5.0", "in", "∞", "１"}) {
    auto v = parse_float(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error(), "invalid float literal") << bad;
  }
}

TEST(ChallengeQuery, KeysInOrderFirstRefusalWins) {
  // The values are form-decoded, + to a space and %21 to an exclamation mark, and the unknown keys
  // v and other are skipped. The rig is not yet cleaned here; that is left to clean_rig.
  auto q = parse_challenge_query("v=0.3.1&wallet=0xAB&hps=1e6&rig=my+rig%21&kind=GPU&other=1");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->wallet, "0xAB");
  EXPECT_EQ(q->hps, 1e6);
  EXPECT_EQ(q->rig, "my rig!");
  EXPECT_EQ(q->kind, "GPU");

  auto only_v = parse_challenge_query("v=1");
  ASSERT_TRUE(only_v.ok());
  EXPECT_FALSE(only_v->wallet || only_v->hps || only_v->rig || only_v->kind);

  struct Bad {
    const char* query;
    const char* error;
  } bad[] = {
      {"hps=abc", "invalid float literal"},
      {"hps=", "cannot parse float from empty string"},
      {"wallet=a&wallet=b", "duplicate field `wallet`"},
      {"rig=a&kind=x&rig=b", "duplicate field `rig`"},
      {"kind=&kind=", "duplicate field `kind`"},
      {"hps=1&hps=x", "duplicate field `hps`"},
      {"hps=x&hps=1", "invalid float literal"},
      {"wallet=a&hps=&wallet=b", "cannot parse float from empty string"},
  };
  // Pairs are judged from left to right, and a repeated key is refused before its value is parsed:
  // hps=1&hps=x reports the duplicate, hps=x&hps=1 the bad float. An empty value still counts as
  // present, as kind=&kind= shows.
  for (const auto& b : bad) {
    auto r = parse_challenge_query(b.query);
    ASSERT_FALSE(r.ok()) << b.query;
    EXPECT_EQ(r.error(), b.error) << b.query;
  }
}

TEST(ChallengeQuery, RigKeepsTwentyFourSafeCharacters) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"left right", "leftright"},
      {"a_b!c", "abc"},
      {"rig-1.2+x", "rig-1.2+x"},
      {"abcdefghijklmnopqrstuvwxyzABCD", "abcdefghijklmnopqrstuvwx"},
      {"_ !__", std::nullopt},
      {"", std::nullopt},
      {"ümlaut€9", "mlaut9"},
      {"a b c d e f g h i j k l m n o p q r s t u v w x y z", "abcdefghijklmnopqrstuvwx"},
  };
  // Unsafe characters are dropped before the cut to 24. The spaced alphabet therefore yields a to
  // x, although its first 24 bytes hold only 12 letters. If nothing is left, the result is
  // nullopt, not an empty string.
  for (const auto& c : cases) EXPECT_EQ(clean_rig(c.in), c.out) << c.in;
}

TEST(MiningWire, ChallengeAnswerIsCompactAndExact) {
  shapes::MiningChallenge c;
  c.height = 42;
  // The largest value is 31 * 8 = 248, so the cast to a byte loses nothing.
  for (size_t i = 0; i < 32; ++i) c.vdf_input[i] = uint8_t(i * 8);
  c.blake4_target = 281474976710655ULL;          // 2^48 - 1
  c.vdf_t = 600;
  c.net_hps = 1500000.5;
  c.share_target = 18446744073709551615ULL >> 1;  // above 2^53
  c.share_vdf_t = 8;
  EXPECT_EQ(challenge_json(c),
            "{\"height\":42,\"vdf_input\":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,"
            "176,184,192,200,208,216,224,232,240,248],\"blake4_target\":281474976710655,\"vdf_t\":600,\"net_hps\":"
            "1500000.5,\"share_target\":9223372036854775807,\"share_vdf_t\":8}");
  // A whole net_hps keeps its fraction, 0.0 and not 0, so the member still reads as a float.
  c.net_hps = 0;
  c.share_target = 18446744073709551615ULL;
  c.blake4_target = 9007199254740993ULL;  // 2^53 + 1: not a double
  std::string j = challenge_json(c);
  EXPECT_NE(j.find("\"blake4_target\":9007199254740993,"), std::string::npos);
  EXPECT_NE(j.find("\"net_hps\":0.0,\"share_target\":18446744073709551615,"), std::string::npos);
  // JSON has no NaN, so null is written to keep the answer valid.
  c.net_hps = std::nan("");
  EXPECT_NE(challenge_json(c).find("\"net_hps\":null,"), std::string::npos);
}

TEST(MiningWire, SubmitAnswers) {
  EXPECT_EQ(submit_accepted_json(false), "{\"accepted\":true,\"reason\":null,\"share\":false}");
  EXPECT_EQ(submit_accepted_json(true), "{\"accepted\":true,\"reason\":null,\"share\":true}");
  EXPECT_EQ(submit_rejected_json("duplicate", "this (wallet, nonce) already credited at this height"),
            "{\"accepted\":false,\"reason\":\"duplicate: this (wallet, nonce) already credited at this height\","
            "\"share\":false}");
  // A share the node keeps no room for: its own code, a text that says what to expect.
  EXPECT_EQ(submit_rejected_json(mining::reject_key(mining::RejectKind::Busy), mining::kBusyText),
            "{\"accepted\":false,\"reason\":\"busy: too many shares are reserved (65536 at one height, 262144 in "
            "all, until their heights leave the credit window); this share was not checked, block solves still "
            "are\",\"share\":false}");
  // Quotes and line breaks in the text must be escaped, or the answer would stop being valid JSON.
  EXPECT_EQ(submit_rejected_json("no_tip", "a \"q\"\n"),
            "{\"accepted\":false,\"reason\":\"no_tip: a \\\"q\\\"\\n\",\"share\":false}");
}

}  // namespace
}  // namespace ormek_api::mining_routes
