// Semantic index at scale: indexing chain-like documents, and the two calls the ranked
// query makes (top_k once, similarity per candidate), on 200,000 documents. Run by hand:
// vesk-search-bench --benchmark_filter=Semantic
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vesk_search/semantic.hpp"

namespace {

// BM_Semantic_Similarity1000 picks its urls by a stride that must stay below this count.
constexpr std::size_t kDocs = 200'000;

struct Doc {
  std::string id, url, title, content;
};

Doc make_doc(std::mt19937_64& rng, std::size_t i) {
  static const char* kinds[] = {"Transfer", "Mined", "ShieldedSpend", "Vote", "Finalized", "Stake",
                                "Unstake", "Swap", "Deposit", "Withdraw", "Slash", "Reward"};
  Doc d;
  d.id = std::to_string(i);
  // The similarity benchmark rebuilds this url from the number alone, so the two spellings must
  // match.
  d.url = "ormek://block/" + d.id;
  d.title = "Block " + d.id;
  d.content = "Block " + d.id + " at height " + d.id + " producer ab12cd34\nevents:";
  for (int e = 0; e < 4; ++e) {
    d.content += std::string(" {\"kind\":\"") + kinds[rng() % 12] + "\",\"amount\":\"" +
                 std::to_string(rng() % 100000) + "\"}";
  }
  return d;
}

// Built once, on the first call, and then shared by the top_k and similarity benchmarks. Both call
// it ahead of their timed loops, so the long build stays out of their figures, and a run that
// filters both out never pays for it.
const vesk_search::semantic::SemanticIndex& big_index() {
  static const vesk_search::semantic::SemanticIndex index = [] {
    vesk_search::semantic::SemanticIndex idx;
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i < kDocs; ++i) idx.index_document(make_doc(rng, i));
    return idx;
  }();
  return index;
}

void BM_Semantic_Index(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < 10'000; ++i) docs.push_back(make_doc(rng, i));
  for (auto _ : state) {
    // Starting from an empty index keeps the iterations alike, since a kept one would already hold
    // these documents from the second pass on.
    vesk_search::semantic::SemanticIndex idx;
    for (const auto& d : docs) idx.index_document(d);
    benchmark::DoNotOptimize(idx.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(docs.size()) * state.iterations());
}

void BM_Semantic_TopK(benchmark::State& state) {
  const auto& idx = big_index();
  const char* queries[] = {"shieldedspend", "block transfer", "slash reward validator"};
  std::size_t q = 0;
  for (auto _ : state) {
    // The three queries take turns, so the reported time is a mean over them, and it includes
    // embedding the query as well as the search.
    const auto qe = idx.embed_query(queries[q++ % 3]);
    benchmark::DoNotOptimize(idx.top_k(qe, 100));
  }
}

void BM_Semantic_Similarity1000(benchmark::State& state) {
  const auto& idx = big_index();
  const auto qe = idx.embed_query("shieldedspend");
  std::vector<std::string> urls;
  // The stride spreads the lookups over the index; the last is 999 * 197 = 196803, below kDocs, so
  // each url names an indexed document.
  for (std::size_t i = 0; i < 1000; ++i) urls.push_back("ormek://block/" + std::to_string(i * 197));
  for (auto _ : state) {
    double s = 0;
    for (const auto& u : urls) s += idx.similarity(qe, u);
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_Semantic_Index)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Semantic_TopK)->Unit(benchmark::kMillisecond);
// One iteration makes 1000 similarity calls, so the microseconds shown read directly as
// nanoseconds per call.
BENCHMARK(BM_Semantic_Similarity1000)->Unit(benchmark::kMicrosecond);

}  // namespace
