/*
 * Checks the per-document ranking signals against fixed values: freshness, quality, domain boost
 * and the ml_ranker scores for host, title, phrase and terms. The tests build a Document or pass
 * plain strings, and none depends on another. The freshness bound is compared with freshness_score
 * itself, so a change to the decay has to reach both functions. The two host-based scores treat
 * ports and letter case differently, and their tables hold those rules apart.
 */
#include "vesk_search/signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../src/signals_folded.hpp"

namespace vesk_search {
namespace {

constexpr uint64_t kDay = 86'400'000;

Document crawled(std::optional<uint64_t> at) {
  Document d;
  d.last_crawled = at;
  return d;
}

TEST(Freshness, DecaysOverThirtyDays) {
  const uint64_t now = 1'700'000'000'000;
  EXPECT_DOUBLE_EQ(freshness_score(crawled(now), now), 1.0);
  // The decay is exp(-age / 30 days): 30 days give e^-1 = 0.3679 and 60 days give e^-2 = 0.1353.
  EXPECT_NEAR(freshness_score(crawled(now - 30 * kDay), now), 0.3679, 5e-5);
  EXPECT_NEAR(freshness_score(crawled(now - 60 * kDay), now), 0.1353, 5e-5);
  // Times are unsigned milliseconds, so a bare now - last_crawled would wrap here to a huge age
  // and score near 0 instead of 1.
  EXPECT_DOUBLE_EQ(freshness_score(crawled(now + kDay), now), 1.0);  // the future is age 0
  EXPECT_DOUBLE_EQ(freshness_score(crawled(std::nullopt), now), 0.5);
  // With no current time the age counts as 0, whereas a missing crawl time gets the middle score
  // of 0.5.
  EXPECT_DOUBLE_EQ(freshness_score(crawled(now), std::nullopt), 1.0);  // clock before the epoch
}

// The ranked query's bound of a freshness: never below the score, in floating point, and
// close above it, at every age the query asks it for (up to 1,200 days, and later crawls).
TEST(Freshness, BoundIsNeverBelowTheScoreAndCloseToIt) {
  const uint64_t now = 1'700'000'000'000;
  std::vector<uint64_t> ages = {0, 1, 999, 1000, 1001, kDay / 2, kDay, 30 * kDay, 30 * kDay + 1, 1'200 * kDay - 1,
                                1'200 * kDay, 20'000 * kDay};
  // The fixed seed draws the same ages on every run, so an age printed by a failure can be
  // reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20'000; ++i) ages.push_back(rng() % (1'200 * kDay));
  for (int i = 0; i < 2'000; ++i) ages.push_back(rng() % (20'000 * kDay));
  for (int i = 0; i < 2'000; ++i) ages.push_back(rng() % (2 * kDay));
  for (uint64_t age : ages) {
    const double exact = freshness_score(crawled(now - age), now);
    const double bound = signals_folded::freshness_at_most(now - age, now);
    ASSERT_GE(bound, exact) << age;
    // The slack is mainly relative: at a score of 0.3679 the bound may lie about 7e-10 above it.
    ASSERT_LE(bound, exact * (1 + 2e-9) + 2e-300) << age;
  }
  EXPECT_EQ(signals_folded::freshness_at_most(now + kDay, now), 1.0);  // a later crawl: age 0
  // The exponential alone, against std::exp over its whole range.
  for (int i = 0; i <= 70'000; ++i) {
    const double x = -double(i) / 100.0;
    // The ratio is tested, not the difference: at x = -700 the exponential is about 1e-304, and an
    // absolute tolerance of 1e-14 would accept even 0.
    ASSERT_NEAR(signals_folded::exp_near(x) / std::exp(x), 1.0, 1e-14) << x;
  }
}

TEST(Quality, FullMarks) {
  Document d;
  d.title = "Four words in title here";  // 25 bytes, 5 words
  d.content = std::string(150, 'x');
  // The content is one unbroken run, so this count does not agree with it; full marks do not need
  // the two fields to match.
  d.word_count = 60;
  d.meta_description = std::string(100, 'm');
  d.url = "https://a.io/b/c/d";
  ASSERT_EQ(d.url.size(), 18u);
  d.url += "e";  // 19 bytes, four "/"
  EXPECT_DOUBLE_EQ(quality_score(d), 1.0);
}

TEST(Quality, Parts) {
  struct Case {
    std::string title, content, url;
    uint64_t words;
    // Absent and empty differ: the row with an empty string expects 0.2, where no title, content
    // or description at all gives 0.1.
    std::optional<std::string> description;
    double want;
  };
  const Case cases[] = {
      {"", "", "", 0, std::nullopt, 0.05 + 0.05},                      // no "?", <= 100 bytes
      {"short", "", "x", 0, std::nullopt, 0.1 + 0.05 + 0.05},          // title under 20 bytes
      {"a b c", "", "x", 0, std::nullopt, 0.1 + 0.1 + 0.05 + 0.05},    // three words
      {"", "", "x", 99, std::string(), 0.1 + 0.05 + 0.05},             // empty content: no word bonus
      {"", "c", "x?a&b&c&d", 50, std::nullopt, 0.1 + 0.1 + 0.05},     // "?" with three "&"
      {"", "c", "x?a&b&c", 50, std::nullopt, 0.1 + 0.1 + 0.05 + 0.05}, // "?" with two "&"
      {"", "", std::string(101, 'u'), 0, std::nullopt, 0.05},          // too long
  };
  for (const Case& c : cases) {
    Document d;
    d.title = c.title;
    d.content = c.content;
    d.url = c.url;
    d.word_count = c.words;
    d.meta_description = c.description;
    // Weights such as 0.1 and 0.05 are inexact in binary, so the order of adding can change the
    // last bits; 1e-12 absorbs that and is still far below the smallest weight.
    EXPECT_NEAR(quality_score(d), c.want, 1e-12) << c.title << "|" << c.url;
  }
}

TEST(DomainBoost, HostLookup) {
  std::unordered_map<std::string, double> scores{{"Example.com", 0.9}, {"other", 2.5}};
  Document d;
  d.url = "https://Example.com:8080/path";
  EXPECT_EQ(boost_host(d.url), "Example.com");
  EXPECT_DOUBLE_EQ(domain_boost(d, scores), 0.9);
  d.url = "other/x";
  EXPECT_DOUBLE_EQ(domain_boost(d, scores), 2.5);  // used as stored
  d.url = "https://example.com/";
  EXPECT_DOUBLE_EQ(domain_boost(d, scores), 0.5);  // case kept
  EXPECT_DOUBLE_EQ(domain_boost(d, {}), 0.5);
  // The host starts after the first "://"; searching for the last one would give "c".
  EXPECT_EQ(boost_host("a://b://c"), "b");
}

// Unlike boost_host, this lookup ignores letter case but keeps the port, so "x.gov:443" does not
// end in ".gov" and falls to the default 0.5. The dot belongs to the suffix: ".gov" matches and
// "gov" does not.
TEST(DomainAuthority, Table) {
  const std::pair<const char*, double> cases[] = {
      {"https://en.wikipedia.org/wiki/X", 0.95}, {"https://WWW.NASA.GOV/x", 0.95},
      {"https://x.gov:443/", 0.5},               {"https://github.com/a", 0.82},
      {"https://docs.rs/x", 0.82},               {"mit.edu/page", 0.82},
      {"https://arxiv.org/abs", 0.78},           {"https://research-vesk.io", 0.78},
      {"https://vesk.io", 0.72},                 {"ormek://block/7", 0.5},
      {".gov", 0.95},                            {"gov", 0.5},
  };
  for (auto [url, want] : cases) EXPECT_DOUBLE_EQ(ml_ranker::domain_authority(url), want) << url;
}

TEST(TitleMatch, Table) {
  using ml_ranker::title_match_score;
  EXPECT_DOUBLE_EQ(title_match_score("Block Events", "block events"), 1.0);
  EXPECT_DOUBLE_EQ(title_match_score("BLOCK", "ORMEK block 7"), 0.82);
  // One of the two query words, "block", occurs in the title.
  EXPECT_DOUBLE_EQ(title_match_score("block peers", "ORMEK block 7 tx"), 0.5);
  EXPECT_DOUBLE_EQ(title_match_score("123", "ORMEK block"), 0.0);
  // An empty string is contained in every title, so it must be ruled out before a containment test
  // could give it 0.82.
  EXPECT_DOUBLE_EQ(title_match_score("", "x"), 0.0);
  EXPECT_DOUBLE_EQ(title_match_score("x", ""), 0.0);
}

TEST(ExactPhrase, TrimsAndNeedsThreeBytes) {
  using ml_ranker::exact_phrase_score;
  EXPECT_DOUBLE_EQ(exact_phrase_score("ab", "ab ab ab"), 0.0);
  // Six bytes as passed but two once trimmed: the minimum length applies after trimming.
  EXPECT_DOUBLE_EQ(exact_phrase_score("  ab \t", "xxabxx"), 0.0);
  // The phrase may lie inside a longer word; no word boundary is needed.
  EXPECT_DOUBLE_EQ(exact_phrase_score("  ABC ", "xxabcxx"), 1.0);
  EXPECT_DOUBLE_EQ(exact_phrase_score("abd", "xxabcxx"), 0.0);
}

TEST(TermCoverage, CountsRepeats) {
  using ml_ranker::term_coverage;
  EXPECT_DOUBLE_EQ(term_coverage({}, "a", "b"), 0.0);
  // Repeats count above and below the line: two hits of three terms. Dropping duplicates would
  // give 1/2.
  EXPECT_NEAR(term_coverage({"block", "block", "zebra"}, "Block 7", "text"), 2.0 / 3.0, 1e-15);
  EXPECT_DOUBLE_EQ(term_coverage({"ck t"}, "bloCK", "Text"), 1.0);  // across the joining space
}

}  // namespace
}  // namespace vesk_search
