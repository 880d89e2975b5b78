/*
 * Checks the ranks, iteration counts and stored edges of PageRankCalculator on small graphs whose
 * results can be worked out by hand or by a plain loop. Each test builds its own calculator, adds
 * pages and links, and then asks for the ranks by page number or by URL. The iteration count is
 * checked beside the ranks because normalising at the end can hide a run that stopped too early or
 * too late.
 */
#include "vesk_search/pagerank.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using vesk_search::pagerank::PageRankCalculator;

TEST(PageRank, EdgeTable) {
  struct Link {
    const char* from;
    const char* to;
    double weight;
  };
  struct Case {
    const char* name;
    // Rows with links leave this empty and so also check that add_link creates the pages it names.
    std::vector<const char*> pages;
    std::vector<Link> links;
    std::vector<std::pair<const char*, double>> ranks;
    std::size_t iterations;
  };
  // For a->b with weight 1 and damping 0.85, a settles at 0.15 / 2 = 0.075 and b at 0.075 + 0.85 *
  // 0.075 = 0.13875. Divided by their sum these are 20/57 and 37/57. With weight 2 both ways each
  // round multiplies by 1.7, so the values grow until the limit of 100, yet normalising still
  // gives one half each.
  const std::vector<Case> cases{
      {"one page", {"a"}, {}, {{"a", 1.0}}, 2},
      {"three unlinked", {"a", "b", "c"}, {}, {{"a", 1.0 / 3}, {"b", 1.0 / 3}, {"c", 1.0 / 3}}, 2},
      {"a->b weight 1", {}, {{"a", "b", 1.0}}, {{"a", 20.0 / 57}, {"b", 37.0 / 57}}, 3},
      {"a->b weight 0.5", {}, {{"a", "b", 0.5}}, {{"a", 40.0 / 97}, {"b", 57.0 / 97}}, 3},
      {"mutual weight 1", {}, {{"a", "b", 1.0}, {"b", "a", 1.0}}, {{"a", 0.5}, {"b", 0.5}}, 1},
      {"mutual weight 2 never converges", {}, {{"a", "b", 2.0}, {"b", "a", 2.0}}, {{"a", 0.5}, {"b", 0.5}}, 100},
  };
  for (const auto& c : cases) {
    PageRankCalculator calc;
    for (const char* p : c.pages) calc.add_page(p);
    for (const auto& l : c.links) calc.add_link(l.from, l.to, l.weight);
    std::size_t iterations = 0;
    calc.ranks_by_page(&iterations);
    EXPECT_EQ(iterations, c.iterations) << c.name;
    const auto ranks = calc.calculate_pagerank();
    ASSERT_EQ(ranks.size(), c.ranks.size()) << c.name;
    for (const auto& [url, r] : c.ranks) EXPECT_NEAR(ranks.at(url), r, 1e-6) << c.name << " " << url;
  }
}

// Pages without links, bit for bit against a plain power iteration: every page's rank,
// the iteration count, the one- and the two-iteration stop and the run to the limit.
TEST(PageRank, UnlinkedPagesMatchThePowerIteration) {
  for (std::size_t n : {1u, 2u, 7u, 1000u}) {
    // The first change is 0.85 / n, so 1.0 stops after one round and 1e-6 after two; no change is
    // below 0.0, so that run goes to the limit.
    for (double tolerance : {1e-6, 1.0, 0.0}) {
      PageRankCalculator calc;
      calc.tolerance = tolerance;
      for (std::size_t i = 0; i < n; ++i) calc.add_page("p" + std::to_string(i));
      std::vector<double> rank(n, 1.0 / double(n)), next(n);
      std::size_t want_iterations = 0;
      for (std::size_t iter = 0; iter < calc.max_iterations; ++iter) {
        double change = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          next[i] = (1.0 - calc.damping_factor) / double(n);
          change = std::max(change, std::fabs(next[i] - rank[i]));
        }
        rank.swap(next);
        want_iterations = iter + 1;
        if (change < tolerance) break;
      }
      // Summed page by page like a plain loop, since n times one value could round differently and
      // the comparison is exact.
      double sum = 0.0;
      for (double r : rank) sum += r;
      for (double& r : rank) r /= sum;
      std::size_t iterations = 0;
      EXPECT_EQ(calc.ranks_by_page(&iterations), rank) << n << " " << tolerance;
      EXPECT_EQ(iterations, want_iterations) << n << " " << tolerance;
    }
  }
}

TEST(PageRank, EmptyGraphGivesEmptyMap) { EXPECT_TRUE(PageRankCalculator{}.calculate_pagerank().empty()); }

TEST(PageRank, RepeatedLinkOverwritesOneEdgeOnBothSides) {
  PageRankCalculator calc;
  calc.add_link("a", "b", 0.5);
  calc.add_link("a", "b", 0.25);
  ASSERT_EQ(calc.outbound(0).size(), 1u);
  ASSERT_EQ(calc.inbound(1).size(), 1u);
  // The second weight replaces the first: 0.25, not the sum 0.75. Numbers follow first appearance,
  // source before target, so a is 0 and b is 1.
  EXPECT_EQ(calc.outbound(0)[0], (PageRankCalculator::Edge{1, 0.25}));
  EXPECT_EQ(calc.inbound(1)[0], (PageRankCalculator::Edge{0, 0.25}));
  EXPECT_EQ(calc.add_page("a"), 0u);  // a new source got the lower number
  EXPECT_EQ(calc.add_page("c"), 2u);
}

}  // namespace
