// pure::inflate beside libzstd on the same frames (zstd-tool frames of the tests and a
// v2 payload made by c::v2_compress). Both sides include allocating the output. After the
// table it prints, per frame, pure::inflate's speed as a fraction of libzstd's.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "header_only_bench.hpp"
#include "ormek_record/compress.hpp"
#include "ormek_record/dictionary.hpp"
#include "ormek_record/inflate.hpp"

using vesk_core::Bytes;

namespace {

// One input for both decoders. dict selects whether they get the built-in dictionary, and
// body_size is the size after decompression, which the throughput is counted in.
struct Frame {
  std::string name;
  Bytes bytes;
  bool dict;
  size_t body_size;
};

std::vector<Frame> load_frames() {
  std::vector<Frame> out;
  const auto dir = std::filesystem::path(ORMEK_SOURCE_DIR) / "ormek/ormek-record/tests/data/cli-frames";
  for (const char* n : {"block-dict-l3", "blocks-dict-l3", "blocks-l3", "text-l3", "text-l19", "mixed-l9",
                        "random-l3", "runs-l3", "text-fast4"}) {
    std::ifstream f(dir / (std::string(n) + ".zst"), std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as empty, so a missing frame drops out of the table
    // instead of stopping the run.
    if (b.empty()) continue;
    // The file name decides: blocks-dict-l3 gets the dictionary, blocks-l3 does not.
    const bool dict = std::string(n).find("-dict") != std::string::npos;
    out.push_back({n, std::move(b), dict, 0});
  }
  // A v2 payload of block-like bodies as the chain log writes them.
  Bytes body;
  // Each pass adds 25 bytes of piece and 32 bytes of array content, so 422 passes give a body of
  // 24054 bytes. The mask 0x7f keeps each element a one-byte MessagePack integer, as the array
  // head for 32 elements needs.
  for (size_t i = 0; body.size() < 24000; ++i) {
    static const char piece[] = "\xa6height\xcd\x01\x2c\xab" "parent_hash\xdc\x00\x20";
    // The length comes from sizeof because piece contains a zero byte, where strlen would stop;
    // the subtraction drops the terminator.
    body.insert(body.end(), piece, piece + sizeof(piece) - 1);
    for (int k = 0; k < 32; ++k) body.push_back(uint8_t((i * 131 + k * 7) & 0x7f));
  }
  out.push_back({"v2-record-24k", ormek_record::c::v2_compress(body).value(), true, 0});
  // The size is read from the frame header, so a frame added to the list must state its content
  // size: the libzstd benchmark allocates its output from this number.
  for (auto& f : out) f.body_size = ZSTD_getFrameContentSize(f.bytes.data(), f.bytes.size());
  return out;
}

// Filled by the reporter during the run and read by main afterwards. The first two share the bare
// frame name as key, while g_items keeps full benchmark names.
std::map<std::string, double> g_pure, g_lib, g_items;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Collected before the check for a byte rate, because the header-only benchmarks report
      // items and no bytes and would otherwise be skipped.
      if (auto items = r.counters.find("items_per_second"); items != r.counters.end())
        g_items[r.benchmark_name()] = items->second;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      // Five and eight are the lengths of the prefixes, so pure/text-l3 and libzstd/text-l3 both
      // end up under text-l3 and can be paired.
      if (name.rfind("pure/", 0) == 0) g_pure[name.substr(5)] = it->second;
      if (name.rfind("libzstd/", 0) == 0) g_lib[name.substr(8)] = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The benchmark lambdas hold references to these frames, so the vector must not change or go
  // away until the run is over.
  static std::vector<Frame> frames = load_frames();
  ZSTD_DCtx* plain = ZSTD_createDCtx();
  ZSTD_DCtx* with_dict = ZSTD_createDCtx();
  ZSTD_DCtx_loadDictionary(with_dict, ormek_record::builtin_dictionary().data(),
                           ormek_record::builtin_dictionary().size());
  const auto& pd = ormek_record::pure::builtin_dictionary();
  for (const auto& f : frames) {
    benchmark::RegisterBenchmark(("pure/" + f.name).c_str(), [&f, &pd](benchmark::State& s) {
      for (auto _ : s) {
        auto out = ormek_record::pure::inflate(f.bytes, f.dict ? &pd : nullptr);
        if (!out) s.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
      }
      s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(f.body_size));
    });
    benchmark::RegisterBenchmark(("libzstd/" + f.name).c_str(), [&f, plain, with_dict](benchmark::State& s) {
      for (auto _ : s) {
        // Allocated inside the loop on purpose: pure::inflate returns a new buffer per call, and
        // both sides should carry that cost.
        Bytes out(f.body_size);
        size_t n = ZSTD_decompressDCtx(f.dict ? with_dict : plain, out.data(), out.size(), f.bytes.data(),
                                       f.bytes.size());
        if (ZSTD_isError(n)) s.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
      }
      s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(f.body_size));
    });
  }
  register_header_only_benchmarks();
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\npure::inflate / libzstd decode speed (goal >= 0.50):\n");
  // A start value above any real ratio. If it is still there after the loop, no frame was measured
  // on both sides and the summary line is left out.
  double worst = 1e9;
  for (const auto& [name, lib] : g_lib) {
    auto it = g_pure.find(name);
    if (it == g_pure.end() || lib <= 0) continue;
    const double ratio = it->second / lib;
    worst = ratio < worst ? ratio : worst;
    std::printf("  %-16s %8.1f MB/s vs %8.1f MB/s  ratio %.2f\n", name.c_str(), it->second / 1e6, lib / 1e6, ratio);
  }
  if (worst < 1e9) std::printf("  worst ratio %.2f\n", worst);
  print_header_only_ratio(g_items);
  // The contexts are freed after the run because the registered lambdas keep using these pointers.
  ZSTD_freeDCtx(plain);
  ZSTD_freeDCtx(with_dict);
  benchmark::Shutdown();
  return 0;
}
