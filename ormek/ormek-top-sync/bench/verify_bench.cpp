// verify_to_parallel against the physical limit: every core hashing headers. Prints our
// rate beside cores x one core's header hash rate, and the ratio (goal: >= 0.8).
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include "ormek_block_store/store.hpp"
#include "ormek_header/header.hpp"
#include "ormek_top_sync/chain_verify.hpp"

namespace {

using ormek_header::OrmekBlockHeaderV0;

constexpr uint64_t kHeights = 200000;
double g_hash_cpu_us = 0;  // one core's CPU time per header hash
double g_verify_one_cpu_us = 0, g_sequential_one_cpu_us = 0;
double g_hash_rate = 0, g_verify_rate = 0, g_all_cores_rate = 0, g_verify_one_rate = 0;
// verify_sequential's store: the heights the driver's sequential pass covers at once.
constexpr uint64_t kSequentialHeights = 2000000;
double g_sequential_rate = 0, g_sequential_one_rate = 0;

// CPU seconds of the whole process (every thread) so far: on a shared machine the rate
// swings with the load, the CPU spent per height much less.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

OrmekBlockHeaderV0 header_at(uint64_t height, const vesk_core::Hash32& parent) {
  OrmekBlockHeaderV0 h;
  h.network_id = ormek_header::kNetworkG3;
  h.height = height;
  h.parent_hash = parent;
  h.timestamp_ms = 1760000000000ull + height * 1000;
  h.nonce_sqisign.bytes = vesk_core::Bytes(ormek_header::kNonceLength, uint8_t(height));
  h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
  h.difficulty = 1000;
  h.tx_count = uint32_t(height % 17);
  h.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
  h.producer_sig.bytes = vesk_core::Bytes(64, uint8_t(height * 3));
  h.shielded_pool_root = vesk_core::Hash32{};
  return h;
}

void BM_HeaderHash(benchmark::State& state) {
  auto h = header_at(12345, {});
  for (auto _ : state) {
    h.timestamp_ms++;
    benchmark::DoNotOptimize(h.hash());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["headers/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The store as a node leaves it once its writes are done: the memtable written out and the
// compactions the writes set off finished, so no background merge shares the cores with
// the pass being timed.
void settle(vesk_db::Database& db) {
  (void)db.flush();
  (void)db.compact();
  db.wait_for_background();
}

struct Store {
  std::filesystem::path dir;
  ormek_block_store::BlockStore store;
};

Store* make_store(uint64_t heights, const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("ormek-top-sync-bench-" + tag + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto opened = ormek_block_store::BlockStore::open_blocking(dir);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    std::abort();
  }
  std::vector<OrmekBlockHeaderV0> batch;
  vesk_core::Hash32 parent{};
  for (uint64_t h = 0; h < heights; ++h) {
    batch.push_back(header_at(h, parent));
    parent = batch.back().hash();
    if (batch.size() == 16384 || h + 1 == heights) {
      (void)opened->commit_bulk_trusted_durable(batch, false);
      batch.clear();
    }
  }
  settle(opened->db);
  return new Store{dir, std::move(*opened)};
}

Store*& sequential_store() {
  static Store* s = nullptr;
  return s;
}

Store& bench_store() {
  static Store* s = [] {
    auto dir = std::filesystem::temp_directory_path() / ("ormek-top-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto opened = ormek_block_store::BlockStore::open_blocking(dir);
    if (!opened.ok()) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
      std::abort();
    }
    std::vector<OrmekBlockHeaderV0> batch;
    vesk_core::Hash32 parent{};
    for (uint64_t h = 0; h < kHeights; ++h) {
      batch.push_back(header_at(h, parent));
      parent = batch.back().hash();
      if (batch.size() == 16384 || h + 1 == kHeights) {
        (void)opened->commit_bulk_trusted_durable(batch, false);
        batch.clear();
      }
    }
    settle(opened->db);
    return new Store{dir, std::move(*opened)};
  }();
  return *s;
}

// Arg: the pool's threads (0: all). With one thread the figure is the work per height,
// which a shared machine's load does not change much.
void BM_VerifyToParallel(benchmark::State& state) {
  auto& s = bench_store();
  std::optional<tbb::global_control> limit;
  if (state.range(0) > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    state.PauseTiming();
    s.store.set_verified_to(0);
    state.ResumeTiming();
    auto r = ormek_top_sync::chain_verify::verify_to_parallel(s.store, kHeights);
    if (r.checked != kHeights) state.SkipWithError("verification stopped early");
  }
  state.counters["cpu_us/header"] = (process_cpu_seconds() - cpu0) * 1e6 / double(state.iterations() * kHeights);
  state.SetItemsProcessed(int64_t(state.iterations() * kHeights));
  state.counters["headers/s"] =
      benchmark::Counter(double(state.iterations() * kHeights), benchmark::Counter::kIsRate);
}

// The sequential pass over a store of 2,000,000 heights (built on first use, once); Arg as
// for BM_VerifyToParallel.
void BM_VerifySequential(benchmark::State& state) {
  Store*& s = sequential_store();
  std::optional<tbb::global_control> limit;
  if (state.range(0) > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
  if (!s) s = make_store(kSequentialHeights, "seq-");
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    state.PauseTiming();
    s->store.set_verified_to(0);
    state.ResumeTiming();
    std::string last_line;
    auto r = ormek_top_sync::chain_verify::verify_sequential(s->store, kSequentialHeights,
                                                             [&](std::string line) { last_line = std::move(line); });
    if (std::getenv("ORMEK_BENCH_VERBOSE")) std::fprintf(stderr, "%s\n", last_line.c_str());
    if (r.checked != kSequentialHeights) {
      std::fprintf(stderr, "verify_sequential checked %llu: %s; %s\n", (unsigned long long)r.checked,
                   r.first_break ? r.first_break->second.to_string().c_str() : "no break", last_line.c_str());
      state.SkipWithError("verification stopped early");
      break;
    }
  }
  state.counters["cpu_us/header"] =
      (process_cpu_seconds() - cpu0) * 1e6 / double(state.iterations() * kSequentialHeights);
  state.SetItemsProcessed(int64_t(state.iterations() * kSequentialHeights));
  state.counters["headers/s"] =
      benchmark::Counter(double(state.iterations() * kSequentialHeights), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_HeaderHash)->UseRealTime();
// Every core hashing at once: what this machine gives in parallel right now.
BENCHMARK(BM_HeaderHash)->UseRealTime()->Threads(int(std::max(1u, std::thread::hardware_concurrency())));
BENCHMARK(BM_VerifyToParallel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_VerifySequential)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("headers/s");
      if (it == r.counters.end()) continue;
      if (r.benchmark_name().starts_with("BM_HeaderHash") && r.threads == 1) {
        g_hash_rate = it->second;
        if (r.iterations > 0) g_hash_cpu_us = r.cpu_accumulated_time * 1e6 / double(r.iterations);
      }
      auto cpu = r.counters.find("cpu_us/header");
      if (cpu != r.counters.end() && r.benchmark_name().starts_with("BM_VerifyToParallel/1"))
        g_verify_one_cpu_us = cpu->second;
      if (cpu != r.counters.end() && r.benchmark_name().starts_with("BM_VerifySequential/1"))
        g_sequential_one_cpu_us = cpu->second;
      if (r.benchmark_name().starts_with("BM_HeaderHash") && r.threads > 1) g_all_cores_rate = it->second;
      if (r.benchmark_name().starts_with("BM_VerifyToParallel/0")) g_verify_rate = it->second;
      if (r.benchmark_name().starts_with("BM_VerifyToParallel/1")) g_verify_one_rate = it->second;
      if (r.benchmark_name().starts_with("BM_VerifySequential/0")) g_sequential_rate = it->second;
      if (r.benchmark_name().starts_with("BM_VerifySequential/1")) g_sequential_one_rate = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (g_hash_rate > 0 && g_verify_rate > 0) {
    const double limit = g_hash_rate * cores;
    std::printf("verify_to_parallel %.0f headers/s; %u cores x one core's hash rate %.0f = %.0f headers/s; ratio %.2f\n",
                g_verify_rate, cores, g_hash_rate, limit, g_verify_rate / limit);
    if (g_all_cores_rate > 0)
      std::printf("all %u cores hashing at once: %.0f headers/s (%.2f of the limit); verify / that: %.2f\n", cores,
                  g_all_cores_rate, g_all_cores_rate / limit, g_verify_rate / g_all_cores_rate);
  }
  // On one thread, by CPU time: what the rate would be on every core with perfect scaling.
  if (g_hash_rate > 0 && g_verify_one_rate > 0)
    std::printf("verify_to_parallel on one thread %.0f headers/s; ratio to one core's hash rate %.2f; by CPU time "
                "%.2f us vs %.2f us a hash: %.2f\n",
                g_verify_one_rate, g_verify_one_rate / g_hash_rate, g_verify_one_cpu_us, g_hash_cpu_us,
                g_verify_one_cpu_us > 0 ? g_hash_cpu_us / g_verify_one_cpu_us : 0.0);
  if (g_hash_rate > 0 && g_sequential_rate > 0)
    std::printf("verify_sequential %.0f headers/s over %llu heights; ratio to %u x one core's hash rate %.2f\n",
                g_sequential_rate, (unsigned long long)kSequentialHeights, cores, g_sequential_rate / (g_hash_rate * cores));
  if (g_hash_rate > 0 && g_sequential_one_rate > 0)
    std::printf("verify_sequential on one thread %.0f headers/s; ratio to one core's hash rate %.2f; by CPU time "
                "%.2f us vs %.2f us a hash: %.2f\n",
                g_sequential_one_rate, g_sequential_one_rate / g_hash_rate, g_sequential_one_cpu_us, g_hash_cpu_us,
                g_sequential_one_cpu_us > 0 ? g_hash_cpu_us / g_sequential_one_cpu_us : 0.0);
  std::error_code ec;
  std::filesystem::remove_all(bench_store().dir, ec);
  if (Store* s = sequential_store()) std::filesystem::remove_all(s->dir, ec);
  return 0;
}
