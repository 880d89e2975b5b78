// The bridge vault beside what it is made of, wall-clock time (fsync waits on the disk,
// proving runs on the engine's thread pool):
//   prepare of a k-part lock   beside one appended line + fsync + close (goal: prepares/s
//                              >= 0.8 x fsyncs/s / k)
//   build_unshield of k parts  beside the pool tree once + k build_spend_v7 on a store of
//                              its own (goal: <= 1.2 x), over a full 32,768-leaf epoch
// The ledger goes to ORMEK_BENCH_DIR (default: the current directory), so both sides hit
// the same file system. Ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "ormek_api/bridge_vault.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/wallet_v7.hpp"

namespace {

namespace bv = ormek_api::bridge_vault;
namespace wv7 = ormek_shield::wallet_v7;
using bv::Hash32;

// Amounts whose split has k parts.
bv::u128 amount_of_parts(int k) {
  static const bv::u128 amounts[] = {0, 200, 250, 255, 257, 258, 758, 1758, 7758};
  return amounts[k];
}

std::filesystem::path bench_dir() {
  const char* d = std::getenv("ORMEK_BENCH_DIR");
  auto p = std::filesystem::path(d && *d ? d : ".") / ("ormek-vault-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  return p;
}

bv::Seed seed_of(uint8_t b) {
  bv::Seed s;
  s.fill(b);
  return s;
}

void fsync_append(benchmark::State& st) {
  const auto dir = bench_dir();
  const std::string path = (dir / "plain.jsonl").string();
  const std::string line(150, 'x');
  for (auto _ : st) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != ssize_t(line.size()) || ::fsync(fd) != 0)
      st.SkipWithError("append failed");
    ::close(fd);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(fsync_append)->UseRealTime()->Unit(benchmark::kMicrosecond);

void prepare(benchmark::State& st) {
  const int k = int(st.range(0));
  const auto dir = bench_dir();
  const std::string seed = (dir / "seed").string();
  {
    std::FILE* f = std::fopen(seed.c_str(), "w");
    std::fputs(std::string(64, 'a').c_str(), f);
    std::fclose(f);
    ::chmod(seed.c_str(), 0600);
  }
  auto v = bv::BridgeVault::open(seed, (dir / "notes.jsonl").string());
  if (!v.ok()) {
    st.SkipWithError(v.error().message().c_str());
    return;
  }
  uint64_t id = 0;
  for (auto _ : st) {
    auto parts = (*v)->prepare(++id, amount_of_parts(k));
    if (!parts.ok() || int(parts->size()) != k) st.SkipWithError("prepare failed");
    (*v)->forget(id);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(prepare)->Arg(1)->Arg(5)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A full epoch: the k notes of one k-part lock first, then other accounts' notes up to
// 32,768 leaves.
struct Pool {
  std::vector<Hash32> leaves;
  std::vector<std::optional<std::string>> ciphertexts;
  std::vector<Hash32> nullifiers;
  std::shared_ptr<bv::BridgeVault> vault;
  std::vector<bv::IssuedPart> issued;
};

Hash32 unhex(const std::string& h) {
  Hash32 out;
  for (size_t b = 0; b < 32; ++b) out[b] = uint8_t(std::stoi(h.substr(2 * b, 2), nullptr, 16));
  return out;
}

Pool& pool_for(int k) {
  static std::map<int, Pool> pools;
  auto it = pools.find(k);
  if (it != pools.end()) return it->second;
  Pool& p = pools[k];
  p.vault = bv::BridgeVault::from_seed(seed_of(3));
  p.issued = *p.vault->prepare(1, amount_of_parts(k));
  for (const auto& part : p.issued) {
    p.leaves.push_back(unhex(part.cm));
    p.ciphertexts.push_back(part.ciphertext);
  }
  wv7::AccountV7 other(seed_of(9));
  for (uint64_t i = p.leaves.size(); i < bv::kPoolCapacity; ++i) p.leaves.push_back(other.note(i, 1000)->commitment().to_wire());
  p.ciphertexts.resize(p.leaves.size());
  return p;
}

void unlock(benchmark::State& st) {
  const int k = int(st.range(0));
  Pool& p = pool_for(k);
  const bv::PoolView view{p.leaves, p.ciphertexts, p.nullifiers, 1};
  const Hash32 to{};
  for (auto _ : st) {
    auto parts = p.vault->build_unshield(view, to, amount_of_parts(k));
    if (!parts.ok() || int(parts->size()) != k) {
      st.SkipWithError(parts.ok() ? "wrong part count" : parts.error().message().c_str());
      break;
    }
    std::vector<uint64_t> positions;
    for (const auto& part : *parts) positions.push_back(part.position);
    p.vault->release_positions(positions);
  }
}
BENCHMARK(unlock)->Arg(1)->Arg(3)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// The parts an unlock is made of: the tree of the leaves once, then k spends.
void tree_and_spends(benchmark::State& st) {
  const int k = int(st.range(0));
  Pool& p = pool_for(k);
  wv7::AccountV7 account(seed_of(3));
  const Hash32 to{};
  for (auto _ : st) {
    std::vector<ormek_shield::note_v7::Digest4> digests;
    digests.reserve(p.leaves.size());
    for (const auto& l : p.leaves) digests.push_back(*ormek_shield::note_v7::Digest4::from_wire(l));
    benchmark::DoNotOptimize(ormek_shield::note_v7::sparse_root_v7(digests, bv::kPoolCapacity));
    st.PauseTiming();
    wv7::NoteStoreV7 store;
    for (int i = 0; i < k; ++i) {
      const auto& part = p.issued[size_t(i)];
      store.record_derived(part.index, uint64_t(part.value), account.blinding(part.index));
      store.notes.back().position = uint64_t(i);
    }
    st.ResumeTiming();
    for (int i = 0; i < k; ++i) {
      const std::array<wv7::OutputRequest, 2> outs{wv7::OutputRequest{0, account.owner_pk()},
                                                   wv7::OutputRequest{0, account.owner_pk()}};
      auto b = wv7::build_spend_v7(account, store, p.leaves, bv::kPoolCapacity, size_t(i),
                                    uint64_t(p.issued[size_t(i)].value), outs, to);
      if (!b.ok()) {
        st.SkipWithError(b.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(b);
    }
  }
}
BENCHMARK(tree_and_spends)->Arg(1)->Arg(3)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// Real time per iteration of every run, in seconds (medians with --benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  static double seconds(const Run& r) { return r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") ns[r.run_name.str()] = seconds(r);
      } else if (!ns.count(r.run_name.str()) || r.repetitions <= 1) {
        ns[r.run_name.str()] = seconds(r);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string& name) {
    for (const auto& [n, t] : rep.ns)
      if (n.rfind(name, 0) == 0) return t;
    return 0.0;
  };
  const double fsync = get("fsync_append/real_time");
  for (int k : {1, 5, 8}) {
    const double ours = get("prepare/" + std::to_string(k) + "/real_time");
    if (ours > 0 && fsync > 0)
      std::printf("prepare, %d parts: %.0f/s beside %.0f fsyncs/s / %d = %.0f/s: %.2fx (goal >= 0.8)\n", k, 1.0 / ours,
                  1.0 / fsync, k, 1.0 / fsync / k, (1.0 / ours) / (1.0 / fsync / k));
  }
  for (int k : {1, 3, 5}) {
    const double ours = get("unlock/" + std::to_string(k) + "/iterations:4/real_time");
    const double peer = get("tree_and_spends/" + std::to_string(k) + "/iterations:4/real_time");
    if (ours > 0 && peer > 0)
      std::printf("unlock, %d parts: %.1f ms beside tree + %d spends %.1f ms: %.2fx (goal <= 1.2)\n", k, ours * 1e3, k,
                  peer * 1e3, ours / peer);
  }
  return 0;
}
