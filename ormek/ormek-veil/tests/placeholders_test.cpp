#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "ormek_veil/veil.hpp"

namespace {

using ormek_veil::Kind;
using ormek_veil::Masked;
using ormek_veil::Refusal;
using ormek_veil::Replacement;
using ormek_veil::VeilMap;

std::string rep(std::string_view unit, size_t n) {
  std::string s;
  while (n--) s += unit;
  return s;
}

const std::string PHRASE =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

TEST(Pseudonymize, NumbersPerKindAndValue) {
  VeilMap map;
  const auto m = ormek_veil::pseudonymize("a@x.org, a@x.org, b@x.org, +1 234 567 890", map);
  EXPECT_EQ(m.text, "[EMAIL_1], [EMAIL_1], [EMAIL_2], [PHONE_1]");
  EXPECT_EQ(m.replaced, (std::vector<Replacement>{{Kind::EMAIL, "[EMAIL_1]"},
                                                  {Kind::EMAIL, "[EMAIL_1]"},
                                                  {Kind::EMAIL, "[EMAIL_2]"},
                                                  {Kind::PHONE, "[PHONE_1]"}}));
  // A later message of the turn keeps the placeholder; a fresh map starts again.
  EXPECT_EQ(ormek_veil::pseudonymize("again b@x.org", map).text, "again [EMAIL_2]");
  VeilMap fresh;
  EXPECT_EQ(ormek_veil::pseudonymize("again b@x.org", fresh).text, "again [EMAIL_1]");
}

TEST(Pseudonymize, ValueKeepsFirstPlaceholderWhateverTheKind) {
  VeilMap map;
  const std::string hex = rep("7f", 32);
  EXPECT_EQ(ormek_veil::pseudonymize("hash " + hex, map).text, "hash [HEX_1]");
  const auto m = ormek_veil::pseudonymize("private key: " + hex, map);
  EXPECT_EQ(m.text, "private key: [HEX_1]");
  EXPECT_EQ(m.replaced, (std::vector<Replacement>{{Kind::SECRET, "[HEX_1]"}}));
  EXPECT_EQ(map.issued(Kind::SECRET), 0u);
}

TEST(Gate, RefusesPhrasesAndSecretsTouchingNothing) {
  struct Case {
    std::string text;
    std::vector<Kind> refused;
  };
  const std::string hex = rep("3c", 32);
  const std::vector<Case> cases = {
      {PHRASE + " mail a@x.org", {Kind::MNEMONIC}},
      {"seed " + hex + " and secret " + rep("4d", 32) + " " + PHRASE, {Kind::MNEMONIC, Kind::SECRET}},
      {"[\"" + rep("abandon\",\"", 11) + "about\"]", {Kind::MNEMONIC}},
      {"sk_hex=" + rep("5e", 48), {Kind::SECRET}},
  };
  for (const auto& c : cases) {
    VeilMap map;
    const auto r = ormek_veil::gate(c.text, map);
    ASSERT_TRUE(std::holds_alternative<Refusal>(r)) << c.text;
    EXPECT_EQ(std::get<Refusal>(r).kinds, c.refused) << c.text;
    EXPECT_EQ(map.issued(Kind::EMAIL), 0u);
    EXPECT_EQ(ormek_veil::rehydrate("[EMAIL_1]", map), "[EMAIL_1]");
  }
  // The machine's own seed is refused in any case, even where it is no finding by itself.
  VeilMap map;
  const std::string seed = rep("9a", 32);
  const std::vector<std::string_view> own = {seed};
  const auto r = ormek_veil::gate("my hash " + rep("9A", 32), map, own);
  ASSERT_TRUE(std::holds_alternative<Refusal>(r));
  EXPECT_EQ(std::get<Refusal>(r).kinds, std::vector<Kind>{Kind::SECRET});
}

TEST(Gate, AcceptsAndMasks) {
  VeilMap map;
  for (const std::string text : {"", "hello"}) {
    const auto r = ormek_veil::gate(text, map);
    ASSERT_TRUE(std::holds_alternative<Masked>(r));
    EXPECT_EQ(std::get<Masked>(r).text, text);
    EXPECT_TRUE(std::get<Masked>(r).replaced.empty());
  }
  const auto r = ormek_veil::gate("ping 10.1.2.3 from /home/me/x", map);
  ASSERT_TRUE(std::holds_alternative<Masked>(r));
  EXPECT_EQ(std::get<Masked>(r).text, "ping [IP_1] from [PATH_1]");
  EXPECT_TRUE(ormek_veil::pseudonymize("", map).text.empty());
}

TEST(Rehydrate, Table) {
  VeilMap map;
  ASSERT_EQ(map.placeholder_for(Kind::EMAIL, "ann@example.org"), "[EMAIL_1]");
  const std::string far = "[" + std::string(23, 'x') + " [EMAIL_1]]";  // first "]" 34 bytes on
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"to [EMAIL_1].", "to ann@example.org."},
      {"[EMAIL_9]", "[EMAIL_9]"},
      {"[email_1]", "[email_1]"},
      {"[ EMAIL_1 ]", "[ EMAIL_1 ]"},
      {"[see [EMAIL_1]]", "[see [EMAIL_1]]"},
      {far, "[" + std::string(23, 'x') + " ann@example.org]"},
      {"[[EMAIL_1]", "[[EMAIL_1]"},  // the token is "[[EMAIL_1]", unknown
      {"[]", "[]"},
      {"[", "["},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ormek_veil::rehydrate(in, map), out) << in;
}

TEST(StreamRehydrator, HoldsOnlyAPossiblePlaceholder) {
  VeilMap map;
  ASSERT_EQ(map.placeholder_for(Kind::EMAIL, "ann@example.org"), "[EMAIL_1]");
  ormek_veil::StreamRehydrator s;
  EXPECT_EQ(s.push("Write to [EMA", map), "Write to ");
  EXPECT_EQ(s.push("IL_1] today.", map), "ann@example.org today.");
  EXPECT_EQ(s.finish(map), "");
  EXPECT_EQ(s.push("no bracket here", map), "no bracket here");

  ormek_veil::StreamRehydrator far;
  const std::string piece = "x[" + std::string(24, 'y');
  EXPECT_EQ(far.push(piece, map), piece);

  ormek_veil::StreamRehydrator held;
  EXPECT_EQ(held.push("a[" + std::string(23, 'y'), map), "a");
  EXPECT_EQ(held.pending().size(), 24u);
  EXPECT_EQ(held.push("", map), "");
  // A piece without a bracket still comes after what was held, and releases it.
  EXPECT_EQ(held.push("zz", map), "[" + std::string(23, 'y') + "zz");
  EXPECT_EQ(held.pending(), "");

  ormek_veil::StreamRehydrator tail;
  EXPECT_EQ(tail.push("[EMA", map), "");
  EXPECT_EQ(tail.finish(map), "[EMA");
  EXPECT_EQ(tail.finish(map), "");

  // Each release is restored on its own: an unclosed "[" sent earlier no longer pairs.
  ormek_veil::StreamRehydrator split;
  std::string out = split.push("[" + std::string(30, 'z'), map);
  out += split.push(" [EMAIL_1]]", map);
  out += split.finish(map);
  EXPECT_EQ(out, "[" + std::string(30, 'z') + " ann@example.org]");
}

TEST(VeilMap, WipedStringsUseTheWipingAllocator) {
  static_assert(std::is_same_v<ormek_veil::WipedString::allocator_type, ormek_veil::WipeAllocator<char>>);
  VeilMap map;
  const std::string big = "/home/" + std::string(200, 'q');
  const std::string ph = map.placeholder_for(Kind::PATH, big);
  ASSERT_NE(map.value_of(ph), nullptr);
  EXPECT_EQ(*map.value_of(ph), ormek_veil::WipedString(big));
  EXPECT_EQ(map.value_of("[PATH_2]"), nullptr);
}

}  // namespace
