#include "vesk_search/tokenizer.hpp"

#include "unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesk_search::tokenize;
using Terms = std::vector<std::string>;

struct TokenCase {
  const char* name;
  std::string text;
  Terms terms;
};

const std::string kHash64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(Tokenize, EdgeTable) {
  const std::vector<TokenCase> cases{
      {"numbers without letters drop", "Block #12 at 0xBEEF, fee: 5", {"block", "at", "0xbeef", "fee"}},
      {"64-char hex hash drops", kHash64, {}},
      {"66 bytes drops for length", "zz" + kHash64, {}},
      {"4 bytes, two letters two digits", "ab12", {"ab12"}},
      {"12 bytes, 10 hex digits (83 %)", "x0123456789z", {}},
      {"12 bytes, 9 hex digits (75 %)", "xy012345678z", {"xy012345678z"}},
      {"11 bytes, all hex, under the test", "abcdef01234", {"abcdef01234"}},
      {"underscore and hyphen split, diacritic does not", "naïve_test-case", {"naïve", "test", "case"}},
      {"one-byte pieces drop", "a b c de", {"de"}},
      {"64 bytes kept, 65 dropped", std::string(64, 'q') + " " + std::string(65, 'q'), {std::string(64, 'q')}},
      {"repeats kept in order", "Peer peer PEER", {"peer", "peer", "peer"}},
      {"final sigma", "ΟΔΟΣ ΟΔΟΣΑ", {"οδος", "οδοσα"}},
      {"other scripts are letters", "Ωmega 東京 ٣٤", {"ωmega", "東京"}},
      {"numbers join a piece; letter numbers are letters", "x² ²³ ⅻ", {"x²", "ⅻ"}},
      {"symbols separate", "a+b=c€dd", {"dd"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.terms) << c.name;
}

TEST(Tokenize, InvalidUtf8SeparatesAndNeverThrows) {
  EXPECT_EQ(tokenize(std::string("ab\xff" "cd\xc3", 6)), (Terms{"ab", "cd"}));
  EXPECT_EQ(tokenize(std::string("\xe2\x82", 2)), Terms{});
}

TEST(FoldCase, WholeStringMapping) {
  using vesk_search::fold_case;
  EXPECT_EQ(fold_case("ABC def"), "abc def");
  EXPECT_EQ(fold_case("ΟΔΟΣ"), "οδος");            // final sigma
  EXPECT_EQ(fold_case("ΣΑ"), "σα");                  // not final
  EXPECT_EQ(fold_case("İ"), "i\xcc\x87");            // grows: i + combining dot
  EXPECT_EQ(fold_case("\xe2\x84\xaa"), "k");          // Kelvin sign shrinks to one byte
  EXPECT_EQ(fold_case(std::string("A\xff", 2)), "a\xef\xbf\xbd");
}

TEST(ScalarText, CountAndPrefix) {
  using vesk_search::scalar_count;
  using vesk_search::scalar_prefix;
  EXPECT_EQ(scalar_count("naïve"), 5u);
  EXPECT_EQ(scalar_count("東京x"), 3u);
  EXPECT_EQ(scalar_prefix("naïve", 3), "naï");
  EXPECT_EQ(scalar_prefix("ab", 9), "ab");
  EXPECT_EQ(scalar_prefix("", 2), "");
}

// Long texts are lowered and split in chunks cut after ASCII white space: the same
// terms and folding as in one piece, final sigma included.
TEST(Tokenize, ChunkedTextGivesTheSameResult) {
  const std::string text =
      "ΟΔΟΣ ΟΔΟΣΑ naïve_test-case Straße\nΣΑΣ\tλόγοΣ. Ωmega x² ⅻ \xff ab12 " + std::string(40, 'k') + " ÉTÉ";
  // The longest run without white space is 40 bytes: every chunk can end after a space.
  for (std::size_t chunk : {41u, 44u, 50u, 64u, 97u}) {
    EXPECT_EQ(vesk_search::detail::tokenize_chunked(text, chunk), tokenize(text)) << chunk;
    EXPECT_EQ(vesk_search::detail::fold_case_chunked(text, chunk), vesk_search::fold_case(text)) << chunk;
  }
  // Without white space a chunk ends at a character boundary.
  EXPECT_EQ(vesk_search::detail::fold_case_chunked("ÉÉÉÉÉ", 3), "ééééé");
  EXPECT_EQ(vesk_search::detail::tokenize_chunked("ÉÉÉÉ", 4), (Terms{"éé", "éé"}));
}

// Texts of ASCII and any one character of two UTF-8 bytes (and a broken sequence) give
// the terms and folding of the whole Unicode road, whichever road they take.
TEST(Tokenize, TwoByteCharactersAmongAsciiMatchTheUnicodeRoad) {
  auto utf8 = [](char32_t c) {
    return std::string{char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
  };
  std::vector<std::string> extras = {"\xC2", "\xC2\xB7\xB7", "\xC0\xB7", "\xC2\xB7\xC2"};
  for (char32_t c = 0x80; c < 0x800; ++c) extras.push_back(utf8(c));
  for (const std::string& x : extras) {
    for (const std::string& text :
         {"ORMEK block 7 " + x + " 2 tx " + x + " 1 events", x + "Ab" + x + "cD9" + x, "naive" + x + "CASE" + x + x,
          "deadbeefdeadbeef" + x + "0123456789ABCDEF01", x, "Q" + x + "Z"}) {
      EXPECT_EQ(tokenize(text), vesk_search::detail::tokenize_chunked(text, size_t(1) << 20)) << text;
      EXPECT_EQ(vesk_search::fold_case(text), vesk_search::detail::fold_case_chunked(text, size_t(1) << 20)) << text;
    }
  }
  EXPECT_EQ(tokenize("ORMEK block 7 \u00b7 2 tx"), (Terms{"ormek", "block", "tx"}));
  EXPECT_EQ(vesk_search::fold_case("Block \u00b7 TX \u00d7"), "block \u00b7 tx \u00d7");
}

}  // namespace
