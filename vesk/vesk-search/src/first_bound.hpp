// A ranked candidate's first bound: its score with the signals read from the document
// (title match, exact phrase, term coverage, domain boost) at the most the query allows
// and its freshness from the slot's rounded-up crawl time. Taken for every candidate of
// a query, so it is also taken four at a time (AVX2 where the processor has it), with
// the same operations in the same order: the same value, bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "signals_folded.hpp"
#include "vesk_search/engine.hpp"

namespace vesk_search::first_bound {

inline double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

// What a query fixes for all its candidates.
struct Query {
  // rw[2..4] times the title, phrase and coverage at their most; the boost's two terms.
  double title_part = 0, phrase_part = 0, coverage_part = 0, boost_base = 0, boost_part = 0;
  std::optional<uint64_t> now;  // the query's clock
  double far_cap = 1.0;         // the freshness of a crawl kFarMs before `now`, widened
  // The query embedding's squared norm and its root (QueryCloseness::q_root).
  float q_norm_sq = 0.0f, q_root = 0.0f;

  // Freshness only falls with age: one crawled kFarMs or more before the clock is at most
  // the freshness at that age (1e-17, below what any sum of the blend keeps), with no exp.
  static constexpr uint64_t kFarMs = 1'200 * uint64_t(86'400'000);
  // `title_cap`, `phrase`, `coverage`: the three signals at their most; `boost`: the
  // largest domain boost.
  static Query make(double title_cap, double phrase, double coverage, double boost, std::optional<uint64_t> now);

  // A candidate is ranked when it has a term score or is this close to the query.
  static constexpr double kSemanticThreshold = 0.55;
};

// The closeness of a row of squared norm nb whose dot product with the query is d, as
// QueryCloseness::of_norm gives it.
inline double closeness_of(const Query& q, float d, float nb) {
  if (q.q_norm_sq == 0.0f || nb == 0.0f) return 0.0;
  const float cosine = d / (std::sqrt(nb) * q.q_root);
  return static_cast<double>((cosine + 1.0f) * 0.5f);
}

// freshness_score of a slot's crawl time (DocSlot::crawled), never below it.
inline double freshness_cap(const Query& q, uint32_t crawled) {
  constexpr uint32_t kCrawledLate = UINT32_MAX;  // DocSlot::kCrawledLate
  if (crawled == 0) return 0.5;
  if (crawled == kCrawledLate || !q.now) return 1.0;
  const uint64_t at = uint64_t(crawled - 1) * 1000;
  if (at <= *q.now && *q.now - at >= Query::kFarMs) return q.far_cap;
  return signals_folded::freshness_at_most(at, *q.now);
}

// One candidate's first bound from its term sum t, closeness, page rank, authority,
// quality and crawl time.
inline double bound_of(const Query& q, double t, double sim, double rank, double authority, double quality,
                       uint32_t crawled) {
  const auto& bw = SearchEngine::kBaseWeights;
  const auto& rw = SearchEngine::kRankerWeights;
  const double tc = clamp01(t), pr5 = clamp01(5.0 * rank);
  const double base_part = bw[0] * tc + bw[1] * pr5;
  const double ranker_part = rw[0] * tc + rw[1] * clamp01(sim) + q.title_part + q.phrase_part + q.coverage_part +
                             rw[5] * (0.65 * pr5 + 0.35 * clamp01(authority)) + rw[6] * clamp01(quality);
  const double quality_part = bw[3] * quality;
  const double f = freshness_cap(q, crawled);
  const double base = clamp01(base_part + bw[2] * f + quality_part + q.boost_base);
  const double ranker = clamp01(ranker_part + rw[7] * std::min(f, 1.0) + q.boost_part);
  return clamp01(0.45 * base + 0.55 * ranker);
}

// The candidates' inputs, one array each: term sum, the closeness when known (NaN: from
// `dot` and `norm_sq`), page rank, authority, quality, crawl time.
struct Columns {
  const double *t, *known;
  const float *dot, *norm_sq;
  const double *rank, *authority, *quality;
  const uint32_t* crawled;
};
// Each candidate's first bound, and whether it is ranked at all (a term score or the
// threshold's closeness).
struct Out {
  double* bound;
  uint8_t* ranked;
};

inline void one(const Query& q, const Columns& c, size_t i, const Out& out) {
  const double sim = std::isnan(c.known[i]) ? closeness_of(q, c.dot[i], c.norm_sq[i]) : c.known[i];
  out.bound[i] = bound_of(q, c.t[i], sim, c.rank[i], c.authority[i], c.quality[i], c.crawled[i]);
  out.ranked[i] = c.t[i] > 0 || sim >= Query::kSemanticThreshold;
}

// Every candidate i < n's bound and whether it is ranked.
void bounds(const Query& q, const Columns& c, size_t n, const Out& out);
// The same one at a time (what `bounds` does on a processor without AVX2).
void bounds_one_by_one(const Query& q, const Columns& c, size_t n, const Out& out);
// Whether `bounds` takes four at a time here.
bool four_at_a_time();

}  // namespace vesk_search::first_bound
