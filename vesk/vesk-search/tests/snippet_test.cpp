#include "vesk_search/snippet.hpp"

#include <gtest/gtest.h>

namespace vesk_search {
namespace {

TEST(Snippet, Lengths) {
  EXPECT_EQ(generate_snippet("", "q", 10), "");
  EXPECT_EQ(generate_snippet("0123456789", "zz", 10), "0123456789");
  EXPECT_EQ(generate_snippet("0123456789x", "zz", 10), "0123456789...");
  EXPECT_EQ(generate_snippet("ééééé", "", 3), "ééé...");
}

TEST(Snippet, BestWindow) {
  // 300 characters: the term only in [60, 64), so windows 0 and 50 both see it... once
  // each; window 0 wins the tie. With the term twice in [50, 150) window 50 wins.
  std::string body(300, '-');
  body.replace(60, 4, "word");
  EXPECT_EQ(generate_snippet(body, "word", 100), body.substr(0, 100) + "...");
  body.replace(140, 4, "WoRd");  // found as folded
  EXPECT_EQ(generate_snippet(body, "word", 100), "..." + body.substr(50, 100) + "...");
  // The last window starts at 200 = n - max_chars: no mark after it.
  std::string tail(300, '-');
  tail.replace(250, 4, "word");
  EXPECT_EQ(generate_snippet(tail, "word", 100), "..." + tail.substr(200, 100));
  // Empty query: the first max_chars characters.
  EXPECT_EQ(generate_snippet(tail, "", 100), tail.substr(0, 100) + "...");
}

TEST(BestMatchLine, EarliestHighest) {
  auto [line, text] = best_match_line("alpha\n  beta gamma  \nbeta\ngamma beta", "beta gamma");
  EXPECT_EQ(line, 2u);
  EXPECT_EQ(text, "beta gamma");
  auto [none, none_text] = best_match_line("alpha\nbeta", "zeta");
  EXPECT_FALSE(none);
  EXPECT_FALSE(none_text);
  auto [repeat, _] = best_match_line("x\nBETA", "beta beta");
  EXPECT_EQ(repeat, 2u);
  EXPECT_FALSE(best_match_line("text", "12 !!").first);  // no terms
}

}  // namespace
}  // namespace vesk_search
