// The GPU engine's scan on pocl's CPU device against the CPU lane-A words on the same
// cores: `gpu_search` runs batches of `GpuBlake4::search` with a target no word meets
// (the whole batch is scanned); `cpu_words` runs one thread per core over `pow::scan`,
// the CPU engine's batch form (AVX-512, AVX2 or scalar as the processor allows). Both print words/s; the ratio line is gpu / cpu (goal >= 0.8).
//
// Cores: ORMEK_BENCH_CORES (default: all logical processors); pocl gets the same count
// through POCL_MAX_PTHREAD_COUNT. Pin both with taskset for a fair pair, e.g.
//   taskset -c 0-3 env ORMEK_BENCH_CORES=4 build/release/vesk/vesk-miner/vesk-miner-gpu-bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vesk_core/env.hpp"
#include "vesk_miner/gpu.hpp"
#include "vesk_miner/pow.hpp"

namespace {

using vesk_miner::gpu::GpuBlake4;

unsigned cores() {
  static const unsigned n = [] {
    uint64_t v = vesk_core::env_unsigned_or("ORMEK_BENCH_CORES", 0);
    if (v == 0) v = std::max(1u, std::thread::hardware_concurrency());
    return unsigned(v);
  }();
  return n;
}

vesk_core::Bytes header() {
  vesk_core::Bytes h(32);
  for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(i * 29 + 1);
  return h;
}

GpuBlake4* gpu() {
  static GpuBlake4* g = [] () -> GpuBlake4* {
    auto r = GpuBlake4::open();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return nullptr;
    }
    auto* opened = new GpuBlake4(std::move(r).value());
    // pocl compiles the kernel for a work-group size at its first run: not part of a batch.
    const auto h = header();
    (void)opened->search(h, 0, 7, 0, 1 << 22);
    return opened;
  }();
  return g;
}

void gpu_search(benchmark::State& st) {
  GpuBlake4* g = gpu();
  if (g == nullptr) {
    st.SkipWithError("no OpenCL device");
    return;
  }
  const auto h = header();
  const uint64_t batch = uint64_t(st.range(0));
  uint64_t base = 0;
  for (auto _ : st) {
    auto r = g->search(h, 0, 7, base, batch);  // target 0: in effect nothing is found
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
    base += batch;
  }
  st.SetItemsProcessed(int64_t(st.iterations() * batch));
}
BENCHMARK(gpu_search)->Arg(1 << 22)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

void cpu_words(benchmark::State& st) {
  const auto h = header();
  const uint64_t per_thread = uint64_t(st.range(0)) / cores();
  uint64_t base = 0;
  std::atomic<uint64_t> sink{0};
  for (auto _ : st) {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < cores(); ++t)
      threads.emplace_back([&, t] {
        // The CPU engine's scan: the widest batch form the processor has.
        auto found = vesk_miner::pow::scan(h, base + t * per_thread, per_thread, 0);
        sink.fetch_or(found ? 1 : 0, std::memory_order_relaxed);
      });
    for (auto& th : threads) th.join();
    base += per_thread * cores();
  }
  benchmark::DoNotOptimize(sink.load());
  st.SetItemsProcessed(int64_t(st.iterations() * per_thread * cores()));
}
BENCHMARK(cpu_words)->Arg(1 << 22)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wall time per iteration of every run (the work is spread over threads), medians under
// --benchmark_repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") ns[r.run_name.str()] = r.GetAdjustedRealTime();
      } else if (!ns.count(r.run_name.str()) || r.repetitions <= 1) {
        ns[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Before the first OpenCL call: pocl's worker count and a kernel cache of this run.
  const std::string n = std::to_string(cores());
  ::setenv("POCL_MAX_PTHREAD_COUNT", n.c_str(), 0);
  const auto cache = std::filesystem::temp_directory_path() / ("vesk-miner-bench-pocl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(cache);
  ::setenv("POCL_CACHE_DIR", cache.c_str(), 0);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(cache);  // the init log goes there, not into the caller's directory

  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (gpu() != nullptr) std::printf("device: %s, cores: %u\n", gpu()->device_name().c_str(), cores());
  for (const char* arg : {"4194304", "16777216"}) {
    auto a = rep.ns.find(std::string("gpu_search/") + arg + "/real_time");
    auto b = rep.ns.find(std::string("cpu_words/") + arg + "/real_time");
    if (a != rep.ns.end() && b != rep.ns.end() && a->second > 0) {
      const double words = std::stod(arg);
      std::printf("batch %-10s gpu_search %8.2f Mwords/s  cpu_words %8.2f Mwords/s  %.2fx\n", arg,
                  words / a->second / 1e3, words / b->second / 1e3, b->second / a->second);
    }
  }
  std::filesystem::current_path(cwd);
  std::error_code ec;
  std::filesystem::remove_all(cache, ec);
  return 0;
}
