// The engine's substring finders against string_view::find: exact, and folded ASCII
// (the text read lower-cased) against find in a lower-cased copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "../src/engine_text.hpp"
#include "vesk_search/tokenizer.hpp"

namespace vesk_search::text {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
  return s;
}

// Texts from a few bytes (so that anchors match often and full matches happen), of
// lengths around the 16-byte steps, searched from every start.
TEST(EngineText, FindersAgreeWithStringFind) {
  std::mt19937_64 rng(3);
  const std::string alphabet = "0aA1bB@`[{ \n";
  for (int round = 0; round < 3000; ++round) {
    std::string hay(rng() % 70, ' ');
    for (char& c : hay) c = alphabet[rng() % (round % 2 ? 4 : alphabet.size())];
    std::string needle(1 + rng() % 6, ' ');
    for (char& c : needle) c = alphabet[rng() % (round % 2 ? 4 : alphabet.size())];
    if (round % 3 == 0 && hay.size() >= needle.size()) {  // plant it at a random place
      hay.replace(rng() % (hay.size() - needle.size() + 1), needle.size(), needle);
    }
    const std::string folded_needle = lower(needle), folded_hay = lower(hay);
    for (size_t from = 0; from <= hay.size() + 1; ++from) {
      ASSERT_EQ(find_exact(hay, needle, from), std::string_view(hay).find(needle, from))
          << '"' << hay << "\" \"" << needle << "\" from " << from;
      ASSERT_EQ(find_folded(Folded{hay, true}, folded_needle, from),
                std::string_view(folded_hay).find(folded_needle, from))
          << '"' << hay << "\" \"" << folded_needle << "\" from " << from;
    }
    ASSERT_EQ(count_folded(Folded{hay, true}, folded_needle), count_occurrences(folded_hay, folded_needle));
  }
}

// Long needles (compared 16 bytes at a time) in texts long enough for the 32- and 16-byte
// steps and the bytes after them; the prepared needle counts what count_folded counts.
TEST(EngineText, LongNeedlesAndPreparedCounts) {
  std::mt19937_64 rng(8);
  const std::string alphabet = "0aA1bB@`[{ \x80\xc3";
  auto count_in = [](std::string_view hay, std::string_view needle) {
    uint32_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
  };
  for (int round = 0; round < 4000; ++round) {
    const size_t letters = round % 2 ? 3 : alphabet.size();
    std::string hay(rng() % 200, ' ');
    for (char& c : hay) c = alphabet[rng() % letters];
    std::string needle(1 + rng() % 40, ' ');
    for (char& c : needle) c = alphabet[rng() % letters];
    for (int k = 0; k < 3 && round % 3 == 0 && hay.size() >= needle.size(); ++k) {  // planted, in either case
      std::string planted = needle;
      for (char& c : planted) c = (rng() & 1) && c >= 'a' && c <= 'z' ? char(c - 32) : c;
      hay.replace(rng() % (hay.size() - needle.size() + 1), needle.size(), planted);
    }
    const std::string folded_needle = lower(needle), folded_hay = lower(hay);
    const uint32_t want = count_in(folded_hay, folded_needle);
    ASSERT_EQ(count_folded(Folded{hay, true, true}, folded_needle), want) << '"' << hay << "\" \"" << needle << '"';
    ASSERT_EQ(FoldedNeedle(folded_needle).count(Folded{hay, true, true}), want) << '"' << hay << "\" \"" << needle << '"';
    // A text kept folded is read as it is; a raw one never holds capitals, nor high
    // bytes unless it has some.
    ASSERT_EQ(FoldedNeedle(needle).count(Folded{hay, false}), count_in(hay, needle));
    const bool capitals = needle != folded_needle;
    const bool high = std::any_of(needle.begin(), needle.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    ASSERT_EQ(FoldedNeedle(needle).count(Folded{hay, true, true}), capitals ? 0u : want);
    ASSERT_EQ(FoldedNeedle(folded_needle).count(Folded{hay, true, false}), high ? 0u : want);
  }
}

// The prefix of the trimmed text, read without trimming the whole: texts of white space
// (ASCII, U+00A0, U+3000), letters, an invalid byte and cut sequences, around the cut.
TEST(EngineText, TrimmedPrefixIsThePrefixOfTheTrimmed) {
  const std::vector<std::string> pieces{" ", "\t", "\xc2\xa0", "\xe3\x80\x80", "a", "\xc3\xa9", "\xff", "\xe3\x80", "\r"};
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    const size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % (round % 2 ? pieces.size() : 4)];
    for (size_t chars : {0, 1, 3, 8, 40}) {
      ASSERT_EQ(trimmed_prefix(s, chars), scalar_prefix(trim_white(s), chars)) << '"' << s << "\" " << chars;
    }
  }
}

// Long needles whose first and last bytes match at every step of a periodic text (byte
// arrays a block's events write as "[0,0,0,...]", a memo of one letter), failing near
// their end: the finds and counts give string_view::find's answers, planted matches
// included, for work linear in the text, never the needle's length at each position.
TEST(EngineText, PeriodicTextsCostLinearWork) {
  auto repeat = [](std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  auto count_in = [](std::string_view hay, std::string_view needle) {
    uint32_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
  };
  const std::string commas = "[" + repeat("0,", 8192) + "]";
  const std::string zeros_needle = repeat("0,", 126) + "1,0";
  const std::string letters = repeat("a", 16384), capitals = repeat("A", 16384);
  const std::string letters_needle = repeat("a", 200) + "b" + repeat("a", 54);
  std::string planted = commas;
  for (size_t at : {size_t(1), size_t(5001), size_t(12001)}) planted.replace(at, zeros_needle.size(), zeros_needle);
  struct Case {
    const char* name;
    std::string hay, needle;
  };
  const Case cases[] = {
      {"comma array", commas, zeros_needle},
      {"comma array with matches", planted, zeros_needle},
      {"one letter", letters, letters_needle},
      {"one capital", capitals, letters_needle},
  };
  for (const Case& c : cases) {
    const std::string folded_hay = lower(c.hay);
    const uint64_t bound = 16 * (c.hay.size() + c.needle.size());
    auto work = [&](auto&& fn) {
      const uint64_t before = compared_bytes();
      fn();
      return compared_bytes() - before;
    };
    for (size_t from : {size_t(0), size_t(3), c.hay.size() / 2}) {
      size_t got = 0;
      EXPECT_LE(work([&] { got = find_exact(c.hay, c.needle, from); }), bound) << c.name << " from " << from;
      EXPECT_EQ(got, std::string_view(c.hay).find(c.needle, from)) << c.name << " from " << from;
      EXPECT_LE(work([&] { got = find_folded(Folded{c.hay, true}, c.needle, from); }), bound) << c.name;
      EXPECT_EQ(got, std::string_view(folded_hay).find(c.needle, from)) << c.name << " from " << from;
    }
    uint32_t n = 0;
    EXPECT_LE(work([&] { n = count_occurrences(c.hay, c.needle); }), bound) << c.name;
    EXPECT_EQ(n, count_in(c.hay, c.needle)) << c.name;
    EXPECT_LE(work([&] { n = FoldedNeedle(c.needle).count(Folded{c.hay, true}); }), bound) << c.name;
    EXPECT_EQ(n, count_in(folded_hay, c.needle)) << c.name;
    bool held = false;
    EXPECT_LE(work([&] { held = contains(c.hay, c.needle); }), bound) << c.name;
    EXPECT_EQ(held, c.hay.find(c.needle) != std::string::npos) << c.name;
  }
}

TEST(EngineText, FolderEdgeCases) {
  const std::string hex(64, 'f');
  struct Case {
    std::string hay, needle;
    bool raw_ascii;
    size_t want;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "z01", true, 25},  // across a 16-byte step
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" + hex, hex, true, 36},   // at the very end
      {"short", "longer than it", true, std::string::npos},
      {"abcABC", "ABC", true, std::string::npos},  // a folded needle has no capitals
      {"caf\xc3\xa9", "\xc3\xa9", true, std::string::npos},  // nor other bytes
      {"caf\xc3\xa9 caf\xc3\xa9", "\xc3\xa9", false, 3},     // kept folded texts are exact
      {"`@[{", "@", true, 1},                               // neighbours of the letters
      {"@", "`", true, std::string::npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_folded(Folded{c.hay, c.raw_ascii}, c.needle), c.want) << c.hay << " / " << c.needle;
  }
  EXPECT_EQ(count_folded(Folded{"ababababababababababab", true}, "abab"), 5u);  // not overlapping
  // A raw text that holds bytes from 0x80 up (folding left them as they are) finds them.
  const Folded dotted{"Block 7 \xc2\xb7 2 TX \xc2\xb7", true, true};
  EXPECT_EQ(find_folded(dotted, "7 \xc2\xb7 2 tx"), 6u);
  EXPECT_EQ(find_folded(dotted, "\xc2\xb7", 9), 16u);
  EXPECT_EQ(find_folded(dotted, "\xc2\xb7 2 TX"), std::string::npos);
  EXPECT_EQ(count_folded(dotted, "\xc2\xb7"), 2u);
}

}  // namespace
}  // namespace vesk_search::text
