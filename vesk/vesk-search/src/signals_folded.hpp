// The query-dependent signals over texts folded beforehand: the ranked query folds the
// query once and keeps every document's folded title and content from indexing. Each
// gives exactly what its public form in signals.hpp gives for the unfolded texts.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_text.hpp"

namespace vesk_search::signals_folded {

// fold(title + " " + content) is fold(title) + " " + fold(content): a space ends every
// case context, and no token holds one, so a token is inside one of the two.
double term_coverage(const std::vector<std::string>& tokens, text::Folded title, text::Folded content);
// q: the folded query; q_tokens its tokens; t: the folded title.
double title_match(std::string_view q, const std::vector<std::string>& q_tokens, text::Folded t);
// q: the trimmed, folded query; in the folded title + " " + the folded content.
double exact_phrase(std::string_view q, text::Folded title, text::Folded content);

// exp(x) for -700 <= x <= 0, within a relative 1e-14 of the exact value (so of what
// std::exp gives): x = (64 k + j) ln 2 / 64 + r with |r| <= ln 2 / 128 (ln 2 / 64 in two
// parts, the first exact in products with k), 2^(j / 64) from a table, a degree-6 Taylor
// polynomial of r, then times 2^k. No call and no branch, for a bound evaluated per
// candidate.
struct ExpTable {
  double at[64];
  ExpTable();
};
extern const ExpTable kExpTable;
inline double exp_near(double x) {
  constexpr double k64Log2e = 64 * 1.4426950408889634, kLn2Hi = 0x1.62e42fee00000p-7, kLn2Lo = 0x1.a39ef35793c76p-39;
  constexpr double kRound = 0x1.8p52;  // adding and taking it away rounds to an integer
  const double nd = (x * k64Log2e + kRound) - kRound;
  const double r = (x - nd * kLn2Hi) - nd * kLn2Lo;
  const int64_t n = int64_t(nd);
  const double r2 = r * r;
  const double p = (1.0 + r) + r2 * ((0.5 + r * (1.0 / 6.0)) + r2 * ((1.0 / 24.0 + r * (1.0 / 120.0)) + r2 * (1.0 / 720.0)));
  return p * kExpTable.at[n & 63] * std::bit_cast<double>(uint64_t((n >> 6) + 1023) << 52);
}

// A freshness never below freshness_score(last_crawled, now) and above it by at most a
// relative 1e-9 (and 1e-300): for a crawl at most 20,000 days before `now` or later. The
// age in days over 30 by one product (within a relative 1e-15 of the two divisions).
inline double freshness_at_most(uint64_t last_crawled, uint64_t now) {
  const uint64_t age = std::min<uint64_t>(now > last_crawled ? now - last_crawled : 0, uint64_t(1) << 62);
  const double f = exp_near(double(int64_t(age)) * (-1.0 / (86'400'000.0 * 30.0)));
  return std::min(1.0, f + f * 1e-9 + 1e-300);
}

}  // namespace vesk_search::signals_folded
