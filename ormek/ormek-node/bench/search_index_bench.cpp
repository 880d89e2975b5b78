// The chain indexer over a generated chain log of ORMEK_BENCH_SEARCH_BLOCKS blocks
// (default 1,000,000; one Send event each, the chain log test fixtures' seeded blocks),
// written once under $ORMEK_BENCH_DIR (default the temp directory) and reused: one
// index_pass over the whole log (read, decode, documents, engine, PageRank, save) beside
// ChainLog::replay_from reading and decoding the same log. Counters: blocks/s of both, the
// ratio (goal >= 0.5), the save's share (the index file written) and how long the save
// holds the engine's mutex (PageRank and the snapshot; goal <= 10 ms), and the processor
// time of both sides a block (all threads: on a shared machine it moves less than the
// wall-clock rates when other work takes the cores).
#include <benchmark/benchmark.h>

#include <tbb/parallel_for.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "../../ormek-chain-log/tests/chain_log_support.hpp"
#include "ormek_api/search_memory.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_node/search_index/search_index.hpp"

namespace {

namespace fs = std::filesystem;
namespace si = ormek_node::search_index;
using Clock = std::chrono::steady_clock;

// Processor seconds of the whole process so far, every thread's.
double process_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

uint64_t block_count() {
  const char* v = std::getenv("ORMEK_BENCH_SEARCH_BLOCKS");
  return v ? std::strtoull(v, nullptr, 10) : 1'000'000;
}

// The log, made once: records encoded on every core, framed in height order.
fs::path bench_log() {
  const uint64_t n = block_count();
  const char* base = std::getenv("ORMEK_BENCH_DIR");
  const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / ("ormek-search-bench-" + std::to_string(n));
  if (fs::exists(dir / "chain.log.done")) return dir;
  fs::create_directories(dir);
  std::FILE* f = std::fopen((dir / "chain.log").c_str(), "wb");
  if (!f) std::abort();
  constexpr uint64_t kChunk = 16384;
  std::vector<vesk_core::Bytes> recs(kChunk);
  for (uint64_t first = 0; first < n; first += kChunk) {
    const uint64_t k = std::min(kChunk, n - first);
    tbb::parallel_for(uint64_t{0}, k, [&](uint64_t i) {
      recs[i] = ormek_chain_log::testing::record_of(ormek_chain_log::testing::seeded_block(first + i, 11));
    });
    for (uint64_t i = 0; i < k; ++i) {
      const uint32_t len = uint32_t(recs[i].size());
      uint8_t head[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
      std::fwrite(head, 1, 4, f);
      std::fwrite(recs[i].data(), 1, recs[i].size(), f);
    }
  }
  std::fclose(f);
  std::FILE* done = std::fopen((dir / "chain.log.done").c_str(), "wb");
  if (done) std::fclose(done);
  return dir;
}

void BM_SearchIndexPassVsReplayFrom(benchmark::State& state) {
  const fs::path dir = bench_log();
  const uint64_t n = block_count();
  ::setenv("ORMEK_SEARCH_BATCH", std::to_string(n).c_str(), 1);
  for (auto _ : state) {
    // The peer: replay_from reading and decoding every block.
    uint64_t replayed = 0;
    const double rc0 = process_cpu_s();
    const auto r0 = Clock::now();
    auto r = ormek_chain_log::chain_log::ChainLog::replay_from(dir, 0, [&](ormek_chain_log::block::Block&& b) {
      benchmark::DoNotOptimize(b.header.height);
      ++replayed;
    });
    const double replay_s = std::chrono::duration<double>(Clock::now() - r0).count();
    const double replay_cpu_s = process_cpu_s() - rc0;
    if (!r.ok() || replayed != n) state.SkipWithError("replay_from did not read the whole log");

    // The reading and the documents alone: a handle holding another engine takes none.
    fs::remove_all(dir / si::kDirName);
    ormek_api::search::SharedSearch no_engine(std::make_unique<ormek_api::search::MemorySearchEngine>());
    const auto d0 = Clock::now();
    const auto read_only = si::index_pass(dir, no_engine, stderr);
    const double docs_s = std::chrono::duration<double>(Clock::now() - d0).count();
    if (read_only.indexed != n) state.SkipWithError("the reading did not cover the whole log");

    // Ours: one pass from nothing, the index file written at its end.
    fs::remove_all(dir / si::kDirName);
    ormek_api::search::SharedSearch shared(si::load_or_new(dir));
    Clock::time_point lock_start{}, save_start{}, save_end{};
    si::set_save_hook([&](std::string_view p) {
      if (p == "lock") lock_start = Clock::now();
      if (p == "index") save_start = Clock::now();
      if (p == "checkpoint") save_end = Clock::now();
    });
    const double c0 = process_cpu_s();
    const auto t0 = Clock::now();
    const auto o = si::index_pass(dir, shared, stderr);
    const double pass_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double pass_cpu_s = process_cpu_s() - c0;
    si::set_save_hook({});
    if (o.indexed != n) state.SkipWithError("the pass did not index the whole log");
    state.SetIterationTime(pass_s);
    const double save_s = std::chrono::duration<double>(save_end - save_start).count();
    state.counters["ours_blocks_per_s"] = double(n) / pass_s;
    state.counters["replay_from_blocks_per_s"] = double(n) / replay_s;
    state.counters["ratio"] = replay_s / pass_s;
    state.counters["save_s"] = save_s;
    const double lock_ms = std::chrono::duration<double, std::milli>(save_start - lock_start).count();
    state.counters["save_lock_ms"] = lock_ms;
    state.counters["documents_blocks_per_s"] = double(n) / docs_s;
    state.counters["pass_cpu_us_per_block"] = pass_cpu_s * 1e6 / double(n);
    state.counters["replay_cpu_us_per_block"] = replay_cpu_s * 1e6 / double(n);
    state.counters["index_MB"] = double(fs::file_size(dir / si::kDirName / si::kIndexName)) / 1e6;
    std::printf(
        "search index pass: %.0f blocks/s (save %.2f s, engine locked %.1f ms before it; reading and documents alone %.0f blocks/s) | replay_from: "
        "%.0f blocks/s | ratio %.2f | processor time a block: pass %.1f us, replay_from %.1f us\n",
        double(n) / pass_s, save_s, lock_ms, double(n) / docs_s, double(n) / replay_s, replay_s / pass_s,
        pass_cpu_s * 1e6 / double(n), replay_cpu_s * 1e6 / double(n));
  }
}
BENCHMARK(BM_SearchIndexPassVsReplayFrom)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The pass's per-block work stage by stage on the calling thread (run it pinned to one
// core, so the engine's parallel loops take that one): the first 20,000 blocks
// (ORMEK_BENCH_STAGE_BLOCKS, at most the log's) of the
// log, decoded beforehand, made into documents, prepared in slices of 256 as the
// indexer's feed hands them over, and merged into one engine. Counters: microseconds of
// a block in each stage, wall-clock and the process's processor time (`*_cpu_us`);
// decoding is what replay_from costs, not timed here.
void BM_SearchIndexStages(benchmark::State& state) {
  const fs::path dir = bench_log();
  const char* stage_blocks = std::getenv("ORMEK_BENCH_STAGE_BLOCKS");
  const uint64_t n = std::min<uint64_t>(block_count(), stage_blocks ? std::strtoull(stage_blocks, nullptr, 10) : 20'000);
  std::vector<ormek_chain_log::block::Block> blocks;
  blocks.reserve(n);
  auto r = ormek_chain_log::chain_log::ChainLog::replay_from(dir, 0, [&](ormek_chain_log::block::Block&& b) {
    if (blocks.size() < n) blocks.push_back(std::move(b));
  });
  if (!r.ok() || blocks.size() != n) state.SkipWithError("replay_from did not read the blocks");
  constexpr size_t kSlice = 256;
  for (auto _ : state) {
    const double dc0 = process_cpu_s();
    const auto d0 = Clock::now();
    std::vector<si::Document> docs;
    docs.reserve(n);
    for (const auto& b : blocks) docs.push_back(si::block_document(b));
    const double docs_s = std::chrono::duration<double>(Clock::now() - d0).count();
    const double docs_cpu_s = process_cpu_s() - dc0;
    vesk_search::SearchEngine engine;
    double prepare_s = 0, merge_s = 0, prepare_cpu_s = 0, merge_cpu_s = 0;
    for (size_t first = 0; first < docs.size(); first += kSlice) {
      const size_t end = std::min(docs.size(), first + kSlice);
      std::vector<si::Document> slice(std::make_move_iterator(docs.begin() + long(first)),
                                      std::make_move_iterator(docs.begin() + long(end)));
      const double pc0 = process_cpu_s();
      const auto p0 = Clock::now();
      auto prepared = vesk_search::SearchEngine::prepare_documents(std::move(slice));
      const auto m0 = Clock::now();
      const double mc0 = process_cpu_s();
      engine.add_prepared(std::move(prepared), vesk_search::Replace::kRebuildAtFinish);
      const auto m1 = Clock::now();
      const double mc1 = process_cpu_s();
      prepare_cpu_s += mc0 - pc0;
      merge_cpu_s += mc1 - mc0;
      prepare_s += std::chrono::duration<double>(m0 - p0).count();
      merge_s += std::chrono::duration<double>(m1 - m0).count();
    }
    benchmark::DoNotOptimize(engine.document_count());
    state.counters["document_us"] = docs_s * 1e6 / double(n);
    state.counters["prepare_us"] = prepare_s * 1e6 / double(n);
    state.counters["merge_us"] = merge_s * 1e6 / double(n);
    state.counters["total_us"] = (docs_s + prepare_s + merge_s) * 1e6 / double(n);
    state.counters["total_cpu_us"] = (docs_cpu_s + prepare_cpu_s + merge_cpu_s) * 1e6 / double(n);
    state.counters["document_cpu_us"] = docs_cpu_s * 1e6 / double(n);
    state.counters["prepare_cpu_us"] = prepare_cpu_s * 1e6 / double(n);
    state.counters["merge_cpu_us"] = merge_cpu_s * 1e6 / double(n);
  }
}
BENCHMARK(BM_SearchIndexStages)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
