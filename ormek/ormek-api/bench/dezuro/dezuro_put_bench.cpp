// Writes of new content into the artifact store beside the file work they are made of,
// wall-clock time (fsync waits on the disk):
//   put of n bytes            beside the same file work: a new set directory (made, its
//                             parent fsync'd) and four fsync'd atomic replacements of the
//                             same sizes (block.json, shards.json, the blob, manifest.json;
//                             goal: puts/s >= 0.8 x their rate); the four replacements
//                             alone are shown too
// The store goes to ORMEK_BENCH_DIR (default: the current directory), so both sides hit
// the same file system. Ratios at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "ormek_api/dezuro.hpp"
#include "vesk_core/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormek_api::dezuro;

fs::path bench_dir(const char* what) {
  const char* d = std::getenv("ORMEK_BENCH_DIR");
  auto p = fs::path(d && *d ? d : ".") / ("ormek-dezuro-bench-" + std::string(what) + "-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

vesk_core::Bytes content(size_t n, uint64_t i) {
  vesk_core::Bytes b(n);
  std::mt19937_64 rng(i * 7919 + n);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

constexpr int kIterations = 200;

void put_new(benchmark::State& st) {
  const size_t n = size_t(st.range(0));
  const auto dir = bench_dir("put");
  auto store = DezuroStore::open(dir, "bench-node");
  std::vector<vesk_core::Bytes> contents;
  for (int i = 0; i < kIterations + 8; ++i) contents.push_back(content(n, uint64_t(i)));
  size_t i = 0;
  for (auto _ : st) {
    auto r = store->put("bench/artifact", contents[i++ % contents.size()]);
    if (!r.ok() || r->deduplicated) {
      st.SkipWithError(r.ok() ? "deduplicated" : r.error().c_str());
      break;
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
  fs::remove_all(dir);
}
BENCHMARK(put_new)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);

// The same four files a put of new content writes, at their sizes, replaced atomically;
// with `dirs`, each set in a new directory whose name is made durable, as a put does.
void replacements(benchmark::State& st, bool dirs) {
  const size_t n = size_t(st.range(0));
  const auto dir = bench_dir("files");
  auto probe = DezuroStore::open(dir / "probe", "bench-node");
  auto r = probe->put("bench/artifact", content(n, 1));
  if (!r.ok()) {
    st.SkipWithError(r.error().c_str());
    return;
  }
  const fs::path set = probe->dir() / "shards" / r->content_hash;
  const auto read = [](const fs::path& p) { return *vesk_core::read_file(p); };
  const vesk_core::Bytes block = read(set / "block.json"), shards = read(set / "shards.json"),
                         blob = read(probe->dir() / "blobs" / r->content_hash),
                         manifest = read(probe->dir() / "manifest.json");
  fs::create_directories(dir / "set");
  size_t i = 0;
  for (auto _ : st) {
    const std::string tag = std::to_string(i++);
    fs::path into = dir / "set";
    if (dirs) {
      into /= tag;
      if (!vesk_core::create_private_dir(into).ok() || !vesk_core::fsync_dir(dir / "set").ok()) {
        st.SkipWithError("mkdir failed");
        break;
      }
    }
    bool ok = vesk_core::write_file_atomic(into / ("block-" + tag), block).ok() &&
              vesk_core::write_file_atomic(into / ("shards-" + tag), shards).ok() &&
              vesk_core::write_file_atomic(dir / ("blob-" + tag), blob).ok() &&
              vesk_core::write_file_atomic(dir / "manifest.json", manifest).ok();
    if (!ok) {
      st.SkipWithError("write failed");
      break;
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(replacements, with_dirs, true)
    ->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);
BENCHMARK_CAPTURE(replacements, files_only, false)
    ->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);

// Put and its file work taking turns, write by write, so a disk shared with other work
// slows both alike: the median of the per-turn ratios.
struct Turns {
  double same = 0, files = 0;
};
Turns interleaved(size_t n, int turns) {
  const auto dir = bench_dir("turns");
  auto store = DezuroStore::open(dir / "store", "bench-node");
  auto probe = DezuroStore::open(dir / "probe", "bench-node");
  auto r = probe->put("bench/artifact", content(n, 1));
  if (!r.ok()) return {};
  const fs::path set = probe->dir() / "shards" / r->content_hash;
  const auto read = [](const fs::path& p) { return *vesk_core::read_file(p); };
  const vesk_core::Bytes block = read(set / "block.json"), shards = read(set / "shards.json"),
                         blob = read(probe->dir() / "blobs" / r->content_hash),
                         manifest = read(probe->dir() / "manifest.json");
  fs::create_directories(dir / "peer");
  std::vector<double> same, files;
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < turns; ++i) {
    const auto c = content(n, uint64_t(1000 + i));
    const std::string tag = std::to_string(i);
    const auto t0 = Clock::now();
    if (!store->put("bench/artifact", c).ok()) return {};
    const auto t1 = Clock::now();
    const fs::path into = dir / "peer" / tag;
    (void)vesk_core::create_private_dir(into);
    (void)vesk_core::fsync_dir(dir / "peer");
    for (int pass = 0; pass < 2; ++pass) {
      const fs::path d = pass == 0 ? into : dir / "peer";
      (void)vesk_core::write_file_atomic(d / ("block-" + tag), block);
      (void)vesk_core::write_file_atomic(d / ("shards-" + tag), shards);
      (void)vesk_core::write_file_atomic(dir / ("blob-" + tag + "-" + std::to_string(pass)), blob);
      (void)vesk_core::write_file_atomic(dir / "manifest.json", manifest);
      if (pass == 0) same.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    }
    const auto t3 = Clock::now();
    const double put = std::chrono::duration<double>(t1 - t0).count();
    files.push_back(std::chrono::duration<double>(t3 - t1).count() - same.back());
    same.back() /= put;
    files.back() /= put;
  }
  fs::remove_all(dir);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(same), median(files)};
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> secs;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median")
        secs[r.run_name.str()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* n : {"4096", "65536"}) {
    double put = 0, same = 0, files = 0;
    for (const auto& [name, s] : rep.secs) {
      if (name.starts_with(std::string("put_new/") + n)) put = s;
      if (name.starts_with(std::string("replacements/with_dirs/") + n)) same = s;
      if (name.starts_with(std::string("replacements/files_only/") + n)) files = s;
    }
    if (put > 0 && same > 0 && files > 0)
      std::printf("put of %s new bytes: %.0f/s beside %.0f/s of the same file work = %.2fx; "
                  "%.0f/s of the four replacements alone = %.2fx\n",
                  n, 1 / put, 1 / same, same / put, 1 / files, files / put);
    const Turns t = interleaved(size_t(std::stoul(n)), 200);
    std::printf("  taking turns (median of 200): %.2fx the same file work (goal >= 0.8), %.2fx the replacements alone\n",
                t.same, t.files);
  }
}
