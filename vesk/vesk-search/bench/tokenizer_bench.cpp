// Tokenizer throughput on chain-like document texts (ASCII, and with Latin letters)
// beside Xapian's TermGenerator on the same texts without stemming, which does the same
// job for Xapian's indexer (split, lower-case, term list). Run by hand:
// vesk-search-bench --benchmark_filter=Tokenize (the ratios print at the end).
#include <benchmark/benchmark.h>
#include <xapian.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vesk_search/tokenizer.hpp"

namespace {

constexpr std::size_t kDocs = 20'000;

// Gives two digits per byte, so hex(rng, 32) is 64 characters long.
std::string hex(std::mt19937_64& rng, std::size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < bytes * 2; ++i) s.push_back(digits[rng() % 16]);
  return s;
}

// Each variant is built on its first request and kept; an empty slot means not built yet. Callers
// get a reference into the cache, so the tokenizer benchmarks compare on the very same strings.
const std::vector<std::string>& texts(bool latin) {
  static std::vector<std::string> cache[2];
  auto& out = cache[latin ? 1 : 0];
  if (!out.empty()) return out;
  std::mt19937_64 rng(7);
  static const char* kinds[] = {"Transfer", "Mined", "ShieldedSpend", "Vote", "Finalized"};
  static const char* latin_words[] = {"café", "Straße", "niño", "Ångström", "été", "Größe"};
  for (std::size_t i = 0; i < kDocs; ++i) {
    std::string t = "Block " + std::to_string(i) + " at height " + std::to_string(i) + "\nproducer " +
                    hex(rng, 32) + "\nparents " + hex(rng, 32) + "\nevents:";
    for (int e = 0; e < 4; ++e) {
      t += std::string(" {\"kind\":\"") + kinds[rng() % 5] + "\",\"from\":\"" + hex(rng, 20) +
           "\",\"amount\":\"" + std::to_string(rng() % 1000000) + "\"}";
    }
    if (latin) {
      // These draws advance the generator, so the two variants share the random parts of the first
      // text but differ in them from the second on.
      for (int w = 0; w < 6; ++w) t += std::string(" ") + latin_words[rng() % 6];
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Counts UTF-8 bytes, not characters: "é" adds 2.
std::size_t total_bytes(const std::vector<std::string>& ts) {
  std::size_t n = 0;
  for (const auto& t : ts) n += t.size();
  return n;
}

// Zero until the matching benchmark has run, which main uses to tell whether there is a pair to
// compare.
double rate[2][2];  // [latin][ours=0 / xapian=1], bytes per second

// Leaves the total bytes of all iterations in slot, not yet a rate; the caller must divide by its
// seconds right afterwards. The library may call a benchmark several times while choosing an
// iteration count, and as slot is assigned and not added to, the last call's figure stands.
void record(benchmark::State& state, const std::vector<std::string>& ts, double& slot) {
  const double bytes = static_cast<double>(total_bytes(ts)) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  slot = bytes;  // divided by the elapsed time in the report
}

void BM_Tokenize_Ours(benchmark::State& state) {
  const bool latin = state.range(0) != 0;
  const auto& ts = texts(latin);
  std::size_t terms = 0;
  // Taken after texts() so that building the corpus is not counted. This is wall time, while the
  // library's own bytes per second rests on CPU time by default, so the two figures can differ.
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& t : ts) terms += vesk_search::tokenize(t).size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(terms);
  record(state, ts, rate[latin][0]);
  rate[latin][0] /= secs;
}

void BM_Tokenize_Xapian(benchmark::State& state) {
  const bool latin = state.range(0) != 0;
  const auto& ts = texts(latin);
  // One generator serves all texts, which keeps its setup out of the timed loop.
  Xapian::TermGenerator gen;
  gen.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
  std::size_t terms = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& t : ts) {
      Xapian::Document doc;
      // Xapian::Document is a reference-counted handle, so the terms the generator adds show up in
      // doc. A new document per text keeps the term lists apart.
      gen.set_document(doc);
      gen.index_text(t);
      terms += doc.termlist_count();
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(terms);
  record(state, ts, rate[latin][1]);
  rate[latin][1] /= secs;
}

// Times the case folding on its own; it has no slot in rate and so no part in the closing ratios.
void BM_FoldCase(benchmark::State& state) {
  const auto& ts = texts(state.range(0) != 0);
  std::size_t n = 0;
  for (auto _ : state) {
    for (const auto& t : ts) n += vesk_search::fold_case(t).size();
  }
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(static_cast<int64_t>(total_bytes(ts)) * state.iterations());
}

BENCHMARK(BM_Tokenize_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenize_Xapian)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldCase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own is needed because the ratios can only be printed once all the selected
// benchmarks have finished.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (int latin = 0; latin < 2; ++latin) {
    // A filter that leaves out either side leaves its rate at 0, and the line is then skipped,
    // which also avoids dividing by zero.
    if (rate[latin][0] > 0 && rate[latin][1] > 0) {
      std::printf("tokenize %s: ours %.1f MB/s, Xapian TermGenerator %.1f MB/s, ratio %.2fx\n",
                  latin ? "latin" : "ascii", rate[latin][0] / 1e6, rate[latin][1] / 1e6,
                  rate[latin][0] / rate[latin][1]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
