// Query intelligence: learning chain-like documents, and correcting unknown words in a
// full 50,000-word vocabulary through the deletion index beside the plain scan of every
// word (first character, length gap, then the edit distance), which gives the same
// answers. Run by hand: vesk-search-bench --benchmark_filter=QueryIntel
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vesk_search/query_intel.hpp"

namespace {

using vesk_search::query_intel::QueryIntelligence;

// Each word has 4 to 12 letters (4 + 0..8), and the seed is fixed, so every run gets the same
// list. Repeats are not filtered out. The list is built on the first call. The return is by value,
// so a caller's const reference holds its own copy alive.
std::vector<std::string> words() {
  static std::vector<std::string> out = [] {
    std::vector<std::string> w;
    std::mt19937_64 rng(5);
    while (w.size() < 50'000) {
      std::string s;
      const std::size_t len = 4 + rng() % 9;
      for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
      w.push_back(std::move(s));
    }
    return w;
  }();
  return out;
}

std::vector<std::string> queries() {
  std::vector<std::string> q;
  std::mt19937_64 rng(9);
  const auto& w = words();
  for (int i = 0; i < 1000; ++i) {
    std::string s = w[rng() % w.size()];
    // The position runs from 1 to size - 1, so the first letter stays as it was and the scan's
    // first-character test still admits the source word. The new letter can equal the old one,
    // which leaves the query one edit from its source instead of two.
    s[1 + rng() % (s.size() - 1)] = static_cast<char>('a' + rng() % 26);  // one substitution
    s.push_back('q');                                                        // one insertion
    q.push_back(std::move(s));
  }
  return q;
}

const QueryIntelligence& full() {
  static const QueryIntelligence qi = [] {
    QueryIntelligence x;
    // The count depends only on the word's length: 4 letters give 1 + 148 % 400 = 149, while 11
    // letters give 1 + 407 % 400 = 8.
    for (const auto& w : words()) x.add_word(w, 1 + static_cast<std::uint32_t>(w.size() * 37 % 400));
    return x;
  }();
  return qi;
}

// Levenshtein distance with two rows in place of the whole table: prev holds the costs for the
// first i - 1 letters of a, cur those for the first i. For "abcd" and "abxdq" it gives 2, one
// substitution and one insertion.
std::size_t distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: reaching the first j letters of b from nothing takes j insertions. If a is empty,
  // this row is the answer.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    // The finished row becomes prev, so after the last pass the result is read from prev and not
    // from cur.
    prev.swap(cur);
  }
  return prev[b.size()];
}

void BM_QueryIntel_CorrectIndexed(benchmark::State& state) {
  // The vocabulary and the queries are built before the loop, so only the corrections are timed.
  const auto& qi = full();
  const auto qs = queries();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& q : qs) found += qi.correct_word(q).has_value();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(qs.size()) * state.iterations());
}

void BM_QueryIntel_CorrectScan(benchmark::State& state) {
  const auto& w = words();
  std::vector<std::uint32_t> counts;
  for (const auto& s : w) counts.push_back(1 + static_cast<std::uint32_t>(s.size() * 37 % 400));
  const auto qs = queries();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& q : qs) {
      std::size_t best = SIZE_MAX;
      for (std::size_t i = 0; i < w.size(); ++i) {
        const std::string& v = w[i];
        // Sizes are unsigned, so the smaller is taken from the larger to avoid wrapping. A length
        // gap above 2 already needs more than 2 edits, so skipping those words loses no match and
        // saves the costly distance call.
        if (v[0] != q[0] || (v.size() > q.size() ? v.size() - q.size() : q.size() - v.size()) > 2) continue;
        if (distance(q, v) <= 2) best = i;
      }
      found += best != SIZE_MAX;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(qs.size()) * state.iterations());
}

void BM_QueryIntel_Observe(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> docs;
  static const char* kinds[] = {"Transfer", "Mined", "ShieldedSpend", "Vote", "Finalized"};
  for (int i = 0; i < 10'000; ++i) {
    std::string c = "ORMEK block height " + std::to_string(i) + " timestamp 1700000000 tx_count 4 producer "
                    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 events";
    // Document i takes four neighbouring kinds and leaves one out: i = 3 gives Vote, Finalized,
    // Transfer, Mined.
    for (int e = 0; e < 4; ++e) c += std::string(" {\"kind\":\"") + kinds[(i + e) % 5] + "\",\"amount\":\"12\"}";
    docs.emplace_back("Block " + std::to_string(i), std::move(c));
  }
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.first.size() + d.second.size();
  for (auto _ : state) {
    // A new object each iteration makes every pass learn from the same starting state; its
    // construction and destruction are part of the measured time.
    QueryIntelligence qi;
    for (const auto& [t, c] : docs) qi.observe_document(t, c);
    benchmark::DoNotOptimize(qi.vocabulary_size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

BENCHMARK(BM_QueryIntel_CorrectIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryIntel_CorrectScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryIntel_Observe)->Unit(benchmark::kMillisecond);

}  // namespace
