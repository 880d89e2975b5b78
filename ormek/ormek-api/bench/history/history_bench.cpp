// query_range(all) over a year of daily rollups beside LevelDB iterating the same rows, in
// one run. Both engines hold the same keys and values (a year of daily buckets, 60 days of
// hourly buckets, 48 hours of raw samples), flushed to their tables and compacted, with
// their block caches warm. Prints our speed over each peer's at the end:
//   leveldb_iterate         LevelDB seeks to the daily tier and walks its rows
//   leveldb_iterate_decode  the same rows, each decoded and averaged as query_range does
//   ours_query_all_changed  query_range(all) when every row differs from the last read
// Usage: ormek-api-history-bench [--benchmark_repetitions=N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ormek_api/mining_history.hpp"
#include "vesk_core/bytes.hpp"

namespace {

namespace mh = ormek_api::mining_history;

constexpr uint64_t kNow = 1'735'689'600;  // 2025-01-01 00:00:00 UTC
constexpr int kDays = 365;

struct Rows {
  std::vector<std::pair<std::string, std::string>> kv;  // ascending keys
};

// Sums of reported rates carry every digit a double holds, as real buckets do.
double rate(uint64_t i) { return 1.1e9 + double((i * 2654435761u) % 1'000'003) * 0.3183098861837907; }

Rows make_rows() {
  Rows r;
  auto add = [&](uint8_t tier, uint64_t t, std::string v) {
    auto k = mh::make_key(tier, t);
    r.kv.emplace_back(std::string(k.begin(), k.end()), std::move(v));
  };
  for (uint64_t t = kNow - 172'800; t < kNow; t += 60) add(mh::kTierRaw, t, mh::encode_point({t, rate(t), uint32_t(t % 40)}));
  for (uint64_t t = kNow - 5'184'000; t < kNow - 172'800; t += 3'600)
    add(mh::kTierHourly, t, mh::encode_agg({60 * rate(t), rate(t + 1), 60 * 17.0 + double(t % 13), 23, 60}));
  for (int d = 0; d < kDays; ++d) {
    const uint64_t t = kNow - 5'184'000 - uint64_t(kDays - d) * 86'400;
    add(mh::kTierDaily, t, mh::encode_agg({1'440 * rate(t), rate(t + 7) * 1.5, 1'440 * 12.5 + double(d), 31, 1'440}));
  }
  return r;
}

struct Fixture {
  std::filesystem::path root;
  std::unique_ptr<mh::MiningHistoryStore> ours;
  std::unique_ptr<mh::MiningHistoryStore> other;  // the same keys, every value different
  leveldb::DB* ldb = nullptr;
  leveldb::Cache* cache = nullptr;
  const leveldb::FilterPolicy* filter = nullptr;

  Fixture() {
    std::string t = (std::filesystem::temp_directory_path() / "history-bench-XXXXXX").string();
    root = ::mkdtemp(t.data());
    ::setenv("VESK_DB_QUIET", "1", 1);
    const Rows rows = make_rows();
    ours = std::move(*mh::MiningHistoryStore::open(root / "vesk"));
    vesk_db::Database db = ours->db();
    for (const auto& [k, v] : rows.kv) (void)db.put(vesk_core::as_bytes(k), vesk_core::as_bytes(v));
    (void)db.flush();
    (void)db.compact();
    db.wait_for_background();
    other = std::move(*mh::MiningHistoryStore::open(root / "vesk-other"));
    vesk_db::Database odb = other->db();
    for (const auto& [k, v] : rows.kv) {
      auto a = mh::decode_agg(vesk_core::as_bytes(v));
      const std::string w = a ? mh::encode_agg({a->sum_hashrate + 0.25, a->max_hashrate, a->sum_miners, a->max_miners, a->n}) : v;
      (void)odb.put(vesk_core::as_bytes(k), vesk_core::as_bytes(w));
    }
    (void)odb.flush();
    (void)odb.compact();
    odb.wait_for_background();

    cache = leveldb::NewLRUCache(16 << 20);
    filter = leveldb::NewBloomFilterPolicy(10);
    leveldb::Options o;
    o.create_if_missing = true;
    o.block_cache = cache;
    o.filter_policy = filter;
    leveldb::DB::Open(o, (root / "leveldb").string(), &ldb);
    for (const auto& [k, v] : rows.kv) ldb->Put(leveldb::WriteOptions(), k, v);
    ldb->CompactRange(nullptr, nullptr);
  }
  ~Fixture() {
    ours.reset();
    delete ldb;
    delete cache;
    delete filter;
    std::filesystem::remove_all(root);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void ours_query_all(benchmark::State& st) {
  auto& f = fixture();
  size_t n = 0;
  for (auto _ : st) {
    auto points = f.ours->query_range(mh::HistoryRange::All, kNow);
    n = points.size();
    benchmark::DoNotOptimize(points.data());
  }
  if (n != size_t(kDays)) st.SkipWithError("wrong point count");
  st.SetItemsProcessed(int64_t(st.iterations() * kDays));
}

// Two stores of the same keys read in turn: no row's bytes are the ones the previous
// query saw, so every row is decoded (a first read, or every bucket changed since).
void ours_query_all_changed(benchmark::State& st) {
  auto& f = fixture();
  bool flip = false;
  size_t n = 0;
  for (auto _ : st) {
    auto points = (flip ? f.other : f.ours)->query_range(mh::HistoryRange::All, kNow);
    flip = !flip;
    n = points.size();
    benchmark::DoNotOptimize(points.data());
  }
  if (n != size_t(kDays)) st.SkipWithError("wrong point count");
  st.SetItemsProcessed(int64_t(st.iterations() * kDays));
}
BENCHMARK(ours_query_all_changed);

// Our engine's walk alone and our decoding alone: where query_range's time goes.
void vesk_iterate(benchmark::State& st) {
  auto& f = fixture();
  vesk_db::Database db = f.ours->db();
  size_t n = 0;
  for (auto _ : st) {
    auto it = db.iter_from(mh::make_key(mh::kTierDaily, 0));
    n = 0;
    while (auto kv = it.next()) {
      if (kv->first.empty() || kv->first[0] != mh::kTierDaily) break;
      ++n;
      benchmark::DoNotOptimize(kv->second.data());
    }
  }
  if (n != size_t(kDays)) st.SkipWithError("wrong row count");
}
void decode_only(benchmark::State& st) {
  const std::string v = mh::encode_agg({1'440 * rate(7), rate(14) * 1.5, 1'440 * 12.5 + 7, 31, 1'440});
  for (auto _ : st) {
    for (int i = 0; i < kDays; ++i) {
      auto a = mh::decode_agg(vesk_core::as_bytes(v));
      benchmark::DoNotOptimize(a);
    }
  }
}
void decode_general_only(benchmark::State& st) {
  const std::string v = mh::encode_agg({1'440 * rate(7), rate(14) * 1.5, 1'440 * 12.5 + 7, 31, 1'440});
  for (auto _ : st) {
    for (int i = 0; i < kDays; ++i) {
      auto a = mh::decode_agg_general(vesk_core::as_bytes(v));
      benchmark::DoNotOptimize(a);
    }
  }
}
BENCHMARK(vesk_iterate);
BENCHMARK(decode_only);
BENCHMARK(decode_general_only);

template <bool kDecode>
void leveldb_walk(benchmark::State& st) {
  auto& f = fixture();
  const auto start = mh::make_key(mh::kTierDaily, 0);
  size_t n = 0;
  for (auto _ : st) {
    std::vector<mh::HistoryPoint> points;
    size_t bytes = 0;
    std::unique_ptr<leveldb::Iterator> it(f.ldb->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(leveldb::Slice(reinterpret_cast<const char*>(start.data()), start.size())); it->Valid(); it->Next()) {
      const leveldb::Slice k = it->key();
      if (k.empty() || uint8_t(k[0]) != mh::kTierDaily) break;
      const leveldb::Slice v = it->value();
      if constexpr (kDecode) {
        if (k.size() != mh::kKeySize) continue;
        if (auto a = mh::decode_agg(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size())))
          points.push_back(mh::bucket_point(vesk_core::load_be64(reinterpret_cast<const uint8_t*>(k.data()) + 1), *a));
      } else {
        // Touch what a reader must: the key's time and every value byte's length.
        bytes += k.size() + v.size();
        points.push_back({vesk_core::load_be64(reinterpret_cast<const uint8_t*>(k.data()) + 1), double(v.size()), 0});
      }
    }
    n = points.size();
    benchmark::DoNotOptimize(points.data());
    benchmark::DoNotOptimize(bytes);
  }
  if (n != size_t(kDays)) st.SkipWithError("wrong row count");
  st.SetItemsProcessed(int64_t(st.iterations() * kDays));
}
void leveldb_iterate(benchmark::State& st) { leveldb_walk<false>(st); }
void leveldb_iterate_decode(benchmark::State& st) { leveldb_walk<true>(st); }

BENCHMARK(ours_query_all);
BENCHMARK(leveldb_iterate);
BENCHMARK(leveldb_iterate_decode);

// CPU time per iteration of every run (medians with --benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") ns[r.run_name.str()] = r.GetAdjustedCPUTime();
      } else if (!ns.count(r.run_name.str()) || r.repetitions <= 1) {
        ns[r.run_name.str()] = r.GetAdjustedCPUTime();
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
  auto ratio = [&](const char* ours, const char* peer) {
    auto a = rep.ns.find(ours), b = rep.ns.find(peer);
    if (a != rep.ns.end() && b != rep.ns.end() && a->second > 0)
      std::printf("%s, %d daily points: %.1f us, %s %.1f us: %.2fx\n", ours, kDays, a->second / 1e3, peer,
                  b->second / 1e3, b->second / a->second);
  };
  ratio("ours_query_all", "leveldb_iterate");
  ratio("ours_query_all", "leveldb_iterate_decode");
  ratio("ours_query_all_changed", "leveldb_iterate");
  ratio("ours_query_all_changed", "leveldb_iterate_decode");
  return 0;
}
