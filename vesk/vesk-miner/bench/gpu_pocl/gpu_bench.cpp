// The GPU engine's scan on pocl's CPU device against the CPU lane-A words on the same
// cores: `gpu_search` runs batches of `GpuBlake4::search` with a target no word meets
// (the whole batch is scanned); `cpu_words` runs one thread per core over `pow::scan`,
// the CPU engine's batch form (AVX-512, AVX2 or scalar as the processor allows). Both print words/s; the ratio line is gpu / cpu (goal >= 0.8).
//
// Cores: ORMEK_BENCH_CORES (default: all logical processors); pocl gets the same count
// through POCL_MAX_PTHREAD_COUNT. Pin both with taskset for a fair pair, e.g.
//   taskset -c 0-3 env ORMEK_BENCH_CORES=4 build/release/vesk/vesk-miner/vesk-miner-gpu-bench
// After the benchmarks, ORMEK_BENCH_PAIRS (default 5) alternating pairs per batch size: the
// device's scan of 2^25 nonces, then the CPU engine's scan of the same count; the ratio's
// min / median / max (a shared machine's load moves both sides of a pair alike).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Words/s of the CPU engine's scan of `total` nonces from `base` on cores() threads.
double cpu_rate(const vesk_core::Bytes& h, uint64_t base, uint64_t total) {
  const uint64_t per_thread = total / cores();
  std::atomic<uint64_t> sink{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < cores(); ++t)
    threads.emplace_back([&, t] {
      auto found = vesk_miner::pow::scan(h, base + t * per_thread, per_thread, 0);
      sink.fetch_or(found ? 1 : 0, std::memory_order_relaxed);
    });
  for (auto& th : threads) th.join();
  benchmark::DoNotOptimize(sink.load());
  return double(per_thread * cores()) / seconds_since(t0);
}

void run_pairs(GpuBlake4& g, uint64_t batch, unsigned pairs) {
  const auto h = header();
  const uint64_t total = uint64_t(1) << 25, batches = std::max<uint64_t>(1, total / batch);
  std::vector<double> gpu_rates, cpu_rates, ratios;
  uint64_t base = uint64_t(1) << 40;
  for (unsigned p = 0; p < pairs; ++p) {
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t b = 0; b < batches; ++b) {
      auto r = g.search(h, 0, 7, base + b * batch, batch);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return;
      }
    }
    const double gpu = double(batches * batch) / seconds_since(t0);
    const double cpu = cpu_rate(h, base, batches * batch);
    base += batches * batch;
    gpu_rates.push_back(gpu), cpu_rates.push_back(cpu), ratios.push_back(gpu / cpu);
  }
  for (auto* v : {&gpu_rates, &cpu_rates, &ratios}) std::sort(v->begin(), v->end());
  auto mid = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf("pairs batch %-10llu x%u: gpu_search %8.2f Mwords/s  cpu_words %8.2f Mwords/s (medians)  ratio "
              "min %.2f median %.2f max %.2f\n",
              static_cast<unsigned long long>(batch), pairs, mid(gpu_rates) / 1e6, mid(cpu_rates) / 1e6,
              ratios.front(), mid(ratios), ratios.back());
}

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
  if (gpu() != nullptr)
    std::printf("device: %s, lanes: %u, cores: %u\n", gpu()->device_name().c_str(), gpu()->lanes(), cores());
  for (const char* arg : {"4194304", "16777216"}) {
    auto a = rep.ns.find(std::string("gpu_search/") + arg + "/real_time");
    auto b = rep.ns.find(std::string("cpu_words/") + arg + "/real_time");
    if (a != rep.ns.end() && b != rep.ns.end() && a->second > 0) {
      const double words = std::stod(arg);
      std::printf("batch %-10s gpu_search %8.2f Mwords/s  cpu_words %8.2f Mwords/s  %.2fx\n", arg,
                  words / a->second / 1e3, words / b->second / 1e3, b->second / a->second);
    }
  }
  const unsigned pairs = unsigned(vesk_core::env_unsigned_or("ORMEK_BENCH_PAIRS", 5));
  if (gpu() != nullptr && pairs > 0)
    for (uint64_t batch : {uint64_t(1) << 22, uint64_t(1) << 24}) run_pairs(*gpu(), batch, pairs);
  std::filesystem::current_path(cwd);
  std::error_code ec;
  std::filesystem::remove_all(cache, ec);
  return 0;
}
