#include "../src/first_bound.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vesk_search/signals.hpp"

namespace vesk_search {
namespace {

constexpr uint64_t kBoundDay = 86'400'000;

// Candidates for the first bound, one column each.
struct Candidates {
  std::vector<double> t, known, rank, authority, quality;
  std::vector<float> dot, norm_sq;
  std::vector<uint32_t> crawled;
  void add(double t_, double known_, float dot_, float norm_sq_, double rank_, double authority_, double quality_,
           uint32_t crawled_) {
    t.push_back(t_);
    known.push_back(known_);
    dot.push_back(dot_);
    norm_sq.push_back(norm_sq_);
    rank.push_back(rank_);
    authority.push_back(authority_);
    quality.push_back(quality_);
    crawled.push_back(crawled_);
  }
  first_bound::Columns columns() const {
    return {t.data(), known.data(), dot.data(), norm_sq.data(), rank.data(), authority.data(), quality.data(),
            crawled.data()};
  }
  size_t size() const { return t.size(); }
};

// The crawl time a slot keeps for a document crawled at `ms` (DocSlot::crawled).
uint32_t slot_crawled(uint64_t ms) { return uint32_t(1 + (ms + 999) / 1000); }

// Edge values of every input crossed, then random ones, over clocks and queries that
// take each branch of the freshness and the closeness: the four-at-a-time form must give
// the one-at-a-time form's bits (ties between candidates rest on them).
TEST(FirstBound, FourAtATimeGivesTheBitsOfOneAtATime) {
  if (!first_bound::four_at_a_time()) GTEST_SKIP() << "no AVX2 here: bounds are taken one at a time";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const uint64_t now = 1'798'000'000'000;  // a whole second
  const uint64_t far = first_bound::Query::kFarMs;
  const std::vector<uint32_t> crawled = {0,
                                         1,
                                         UINT32_MAX,
                                         UINT32_MAX - 1,
                                         slot_crawled(now),
                                         slot_crawled(now) + 1,  // a second ahead of the clock
                                         slot_crawled(now - 1000),
                                         slot_crawled(now - 30 * kBoundDay),
                                         slot_crawled(now - far),  // exactly at the far age
                                         slot_crawled(now - far) + 1,
                                         slot_crawled(now - far) - 1,
                                         slot_crawled(now - 1'134 * kBoundDay),
                                         0x80000000u,
                                         0x7FFFFFFFu};
  Candidates c;
  for (double t : {0.0, -0.0, 0.25, 1.0, 3.5, -0.5}) {
    for (double known : {nan, 0.55, 0.9}) {
      for (float dot : {0.0f, 0.4f, -0.3f}) {
        for (float norm_sq : {0.0f, 0.36f, 1.0f}) {
          for (uint32_t at : crawled) c.add(t, known, dot, norm_sq, 0.05, 0.72, 0.6, at);
        }
      }
    }
  }
  for (double rank : {0.0, 0.1, 0.2, 0.7}) {
    for (double authority : {0.5, 0.95}) {
      for (double quality : {0.0, 0.3, 1.0, 1.7}) c.add(0.5, nan, 0.2f, 0.5f, rank, authority, quality, 7);
    }
  }
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 5'000; ++i) {
    const uint64_t age = rng() % (1'300 * kBoundDay);
    c.add(unit(rng) * 2.0, rng() % 5 == 0 ? 0.55 + unit(rng) * 0.45 : nan, float(unit(rng) * 2.0 - 1.0),
          float(unit(rng)), unit(rng) * 0.3, i % 2 ? 0.5 : 0.82, unit(rng) * 1.2, slot_crawled(now - age));
  }
  c.add(0.1, nan, 0.1f, 0.1f, 0.1, 0.5, 0.1, 5);  // a tail of three past the fours
  c.add(0.2, nan, 0.2f, 0.2f, 0.2, 0.5, 0.2, 6);

  for (uint64_t clock : {now, now + 1, far, far - 1, uint64_t(5'000)}) {
    for (double title : {0.0, 0.5, 1.0}) {
      for (float q_norm_sq : {1.0f, 0.49f}) {
        SCOPED_TRACE(testing::Message() << "clock " << clock << " title " << title << " norm " << q_norm_sq);
        first_bound::Query q = first_bound::Query::make(title, 1.0, title > 0 ? 1.0 : 0.0, 0.5 + title / 4, clock);
        q.q_norm_sq = q_norm_sq;
        q.q_root = std::sqrt(q_norm_sq);
        std::vector<double> fast(c.size()), slow(c.size());
        std::vector<uint8_t> fast_ranked(c.size()), slow_ranked(c.size());
        first_bound::bounds(q, c.columns(), c.size(), {fast.data(), fast_ranked.data()});
        first_bound::bounds_one_by_one(q, c.columns(), c.size(), {slow.data(), slow_ranked.data()});
        size_t differ = 0;
        for (size_t i = 0; i < c.size(); ++i) {
          if (std::bit_cast<uint64_t>(fast[i]) != std::bit_cast<uint64_t>(slow[i]) || fast_ranked[i] != slow_ranked[i]) {
            if (++differ <= 5) {
              ADD_FAILURE() << "candidate " << i << ": " << fast[i] << " / " << slow[i] << ", ranked "
                            << int(fast_ranked[i]) << " / " << int(slow_ranked[i]);
            }
          }
        }
        EXPECT_EQ(differ, 0u);
      }
    }
  }
}

// The bound a query takes one at a time: the blend of the exact signals is never above
// it when the signals it stands for are at most what it takes (freshness from the
// slot's rounded-up crawl time), and a candidate is ranked by term score or closeness.
TEST(FirstBound, IsNeverBelowTheBlendOfTheExactSignals) {
  const uint64_t now = 1'798'000'000'123;
  first_bound::Query q = first_bound::Query::make(1.0, 1.0, 1.0, 0.5, now);
  q.q_norm_sq = 1.0f;
  q.q_root = 1.0f;
  const auto& bw = SearchEngine::kBaseWeights;
  const auto& rw = SearchEngine::kRankerWeights;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 20'000; ++i) {
    const double t = unit(rng), sim = unit(rng), rank = unit(rng) * 0.3, authority = 0.78, quality = unit(rng);
    const uint64_t crawled_ms = now - rng() % (1'500 * kBoundDay);
    const double f = freshness_score(crawled_ms, now);
    using first_bound::clamp01;
    const double pr5 = clamp01(5.0 * rank);
    const double base = clamp01(bw[0] * clamp01(t) + bw[1] * pr5 + bw[2] * f + bw[3] * quality + bw[4] * 0.5);
    const double ranker = clamp01(rw[0] * clamp01(t) + rw[1] * sim + rw[2] + rw[3] + rw[4] +
                                  rw[5] * (0.65 * pr5 + 0.35 * authority) + rw[6] * quality + rw[7] * f + rw[8] * 0.5);
    const double score = clamp01(0.45 * base + 0.55 * ranker);
    ASSERT_GE(first_bound::bound_of(q, t, sim, rank, authority, quality, slot_crawled(crawled_ms)), score) << i;
  }
  Candidates c;
  c.add(0.0, std::numeric_limits<double>::quiet_NaN(), 0.1f, 1.0f, 0, 0.5, 0, 1);  // closeness 0.55: ranked
  c.add(0.0, 0.5499, 0, 1.0f, 0, 0.5, 0, 1);                                        // neither: not ranked
  c.add(1e-300, 0.2, 0, 1.0f, 0, 0.5, 0, 1);                                        // a term score: ranked
  c.add(0.0, 0.55, 0, 0.0f, 0, 0.5, 0, 1);                                          // known at 0.55: ranked
  double bound[4];
  uint8_t ranked[4];
  first_bound::bounds(q, c.columns(), 4, {bound, ranked});
  EXPECT_EQ(std::vector<int>(ranked, ranked + 4), (std::vector<int>{1, 0, 1, 1}));
}

}  // namespace
}  // namespace vesk_search
