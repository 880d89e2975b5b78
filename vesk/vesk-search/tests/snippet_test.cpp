#include "vesk_search/snippet.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../src/engine_text.hpp"
#include "../src/snippet_text.hpp"
#include "vesk_search/tokenizer.hpp"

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

// The window rule as snippet.hpp states it, counted in each lower-cased window afresh.
std::string snippet_by_the_rule(const std::string& content, const std::string& query, size_t max_chars) {
  if (content.empty()) return "";
  if (max_chars >= content.size()) return content;
  std::string lower = content;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
  const std::vector<std::string> terms = tokenize(query);
  size_t best = 0, best_start = 0;
  for (size_t start = 0; !terms.empty() && start <= content.size() - max_chars; start += 50) {
    const std::string window = lower.substr(start, max_chars);
    size_t hits = 0;
    for (const std::string& t : terms) {
      for (size_t at = window.find(t); at != std::string::npos; at = window.find(t, at + t.size())) ++hits;
    }
    if (hits > best) {
      best = hits;
      best_start = start;
    }
  }
  return (best_start > 0 ? "..." : "") + content.substr(best_start, max_chars) +
         (best_start + max_chars < content.size() ? "..." : "");
}

// ASCII contents of a few letters, so that terms meet often, overlap (aa, aba) or not.
TEST(Snippet, WindowsAsTheRuleCountsThem) {
  std::mt19937 rng(5);
  const std::string letters = "abA x";
  const std::vector<std::string> queries{"ab", "ba", "aba", "a", "bab x", "aa", "AB ab"};
  for (int round = 0; round < 300; ++round) {
    std::string content;
    for (size_t i = rng() % 420; i > 0; --i) content += letters[rng() % letters.size()];
    for (const std::string& q : queries) {
      for (size_t max_chars : {10, 50, 100}) {
        ASSERT_EQ(generate_snippet(content, q, max_chars), snippet_by_the_rule(content, q, max_chars))
            << '"' << content << "\" \"" << q << "\" " << max_chars;
      }
    }
  }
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

// The page's snippet and best line found together (each term's places once) are what
// each gives alone, over lines of every ending, terms that overlap themselves, capitals,
// non-ASCII text and contents shorter or longer than the snippet.
TEST(PageTexts, AreTheSnippetAndTheBestLine) {
  const std::string long_line = std::string(180, 'x') + " Honor honor " + std::string(120, '-') + " honorhonor";
  const std::vector<std::string> contents = {
      "",
      "honor",
      "no match here at all",
      "first line\nsecond honor line\r\nthird HONOR honor\n",
      "honor\n\nhonor honor\n\r\nhonor",
      "aaaa aaa\naa\naaaaaa",
      "a line\r\nhonor\r\n",
      "\n\n\n",
      long_line,
      long_line + "\n" + long_line + " honor",
      std::string(400, 'b') + "\nhonor " + std::string(300, 'c') + "\nhonor honor",
      "caf\xc3\xa9 honor\ncaf\xc3\xa9 caf\xc3\xa9",
      "bad \xff byte honor\nhonor",
  };
  const std::vector<std::string> queries = {"honor", "HONOR honor", "aa", "aaa aa", "caf\xc3\xa9", "zz", "honor line",
                                            ""};
  for (const std::string& content : contents) {
    for (const std::string& query : queries) {
      for (uint64_t max_chars : {uint64_t(5), uint64_t(40), uint64_t(200)}) {
        SCOPED_TRACE(testing::Message() << "content '" << content << "', query '" << query << "', " << max_chars);
        const std::vector<std::string> terms = tokenize(query);
        const bool ascii = text::is_ascii(content);
        const snippet_text::PageTexts both = snippet_text::page_texts(content, ascii, terms, max_chars);
        EXPECT_EQ(both.snippet, snippet_text::generate_snippet(content, ascii, terms, max_chars));
        const auto [line, line_text] = snippet_text::best_match_line(content, ascii, terms);
        EXPECT_EQ(both.line, line);
        EXPECT_EQ(both.line_text, line_text);
        if (!content.empty()) {
          EXPECT_EQ(both.snippet, generate_snippet(content, query, max_chars));
        }
        EXPECT_EQ(std::make_pair(both.line, both.line_text), best_match_line(content, query));
        // The terms' places found beforehand (in a buffer that held another text's) give the same.
        snippet_text::Places places = {{1, 2, 3}, {4}};
        snippet_text::find_places(content, terms, places);
        const snippet_text::PageTexts given = snippet_text::page_texts(
            content, ascii, terms, snippet_text::counted_by_places(terms), max_chars, ascii ? &places : nullptr);
        EXPECT_EQ(given.snippet, both.snippet);
        EXPECT_EQ(given.line, both.line);
        EXPECT_EQ(given.line_text, both.line_text);
      }
    }
  }
}

}  // namespace
}  // namespace vesk_search
