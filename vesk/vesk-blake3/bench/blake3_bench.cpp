// Single-thread BLAKE3 throughput on 16 MiB beside Debian's b3sum --num-threads 1 on
// the same data. Run by hand: vesk-blake3-bench (prints the ratio at the end).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vesk_blake3/blake3.hpp"

namespace {

constexpr size_t kSize = 16 << 20;

const vesk_core::Bytes& input() {
  static const vesk_core::Bytes data = [] {
    vesk_core::Bytes d(kSize);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i % 251);
    return d;
  }();
  return data;
}

double ours_gib_per_s = 0;

void BM_Blake3_16MiB(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(vesk_blake3::hash(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  state.SetLabel(vesk_blake3::simd_level());
}
BENCHMARK(BM_Blake3_16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Blake3_64B(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(vesk_blake3::hash(vesk_core::ByteSpan(data).first(64)));
  state.SetBytesProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_Blake3_64B);

void BM_Blake3_16B(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(vesk_blake3::hash(vesk_core::ByteSpan(data).first(16)));
  state.SetBytesProcessed(int64_t(state.iterations()) * 16);
}
BENCHMARK(BM_Blake3_16B);

// The size of a canonical header text: a few chunks, below the widest kernel.
void BM_Blake3_3600B(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(vesk_blake3::hash(vesk_core::ByteSpan(data).first(3600)));
  state.SetBytesProcessed(int64_t(state.iterations()) * 3600);
}
BENCHMARK(BM_Blake3_3600B);

// A group of 16 inputs of one size, as the verifiers hash them: header texts (1,888
// bytes, a full chunk and a short one) and delay-function inputs (324 bytes). Arg: the
// size. hash_each side by side against 16 one-shot hash() calls on the same inputs.
std::vector<vesk_core::ByteSpan> group_of_16(size_t size) {
  std::vector<vesk_core::ByteSpan> in;
  for (size_t i = 0; i < 16; ++i) in.emplace_back(input().data() + i * 4099, size);
  return in;
}

void BM_HashEach16(benchmark::State& state) {
  const auto in = group_of_16(size_t(state.range(0)));
  vesk_blake3::Hash32 out[16];
  for (auto _ : state) {
    vesk_blake3::hash_each(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 16);
  state.SetLabel(vesk_blake3::simd_level());
}
BENCHMARK(BM_HashEach16)->Arg(1888)->Arg(324);

void BM_Hash16OneByOne(benchmark::State& state) {
  const auto in = group_of_16(size_t(state.range(0)));
  vesk_blake3::Hash32 out[16];
  for (auto _ : state) {
    for (size_t i = 0; i < 16; ++i) out[i] = vesk_blake3::hash(in[i]);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 16);
}
BENCHMARK(BM_Hash16OneByOne)->Arg(1888)->Arg(324);

// b3sum hashes files it maps into memory. One process is given the same 16 MiB file
// many times, so start-up is paid once; subtracting a run with a single empty file
// removes it. The file sits in the page cache after the first pass.
double b3sum_gib_per_s() {
  constexpr int kRepeats = 24;
  auto dir = std::filesystem::temp_directory_path();
  auto big = dir / ("vesk-blake3-bench-" + std::to_string(::getpid()));
  auto empty = dir / ("vesk-blake3-bench-empty-" + std::to_string(::getpid()));
  {
    std::ofstream f(big, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input().data()), std::streamsize(kSize));
    std::ofstream e(empty, std::ios::binary);
  }
  auto best = [](const std::string& cmd) {
    double b = 1e9;
    for (int i = 0; i < 7; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) return -1.0;
      b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return b;
  };
  std::string many = "b3sum --num-threads 1";
  for (int i = 0; i < kRepeats; ++i) {
    many += ' ';
    many += big.string();
  }
  double t_big = best(many + " >/dev/null");
  double t_empty = best("b3sum --num-threads 1 " + empty.string() + " >/dev/null");
  std::filesystem::remove(big);
  std::filesystem::remove(empty);
  if (t_big < 0 || t_empty < 0) return -1;
  return double(kSize) * kRepeats / (t_big - t_empty) / double(1 << 30);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Our speed, measured the same way as b3sum's: best of repeated whole-input hashes.
  double best = 1e9;
  for (int i = 0; i < 30; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vesk_blake3::hash(input()));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ours_gib_per_s = double(kSize) / best / double(1 << 30);
  double theirs = b3sum_gib_per_s();
  std::printf("\nvesk_blake3 (%s): %.2f GiB/s\n", vesk_blake3::simd_level(), ours_gib_per_s);
  if (theirs > 0) {
    std::printf("b3sum --num-threads 1: %.2f GiB/s\n", theirs);
    std::printf("ratio ours/b3sum: %.2f (goal >= 0.80)\n", ours_gib_per_s / theirs);
  } else {
    std::printf("b3sum not available: run scripts/setup\n");
  }
  return 0;
}
