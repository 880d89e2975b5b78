// The block store beside LevelDB on the same rows (row bytes and height keys encoded once):
// durable commits of 4,096 blocks with a log sync, point lookups by height, and the batch
// encoder against one core. Prints each figure, then ours / the peer's.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "ormek_block_store/store.hpp"

namespace bs = ormek_block_store;
using ormek_header::OrmekBlockHeaderV0;

namespace {

constexpr size_t kBatch = 4096;

OrmekBlockHeaderV0 header_at(uint64_t h) {
  OrmekBlockHeaderV0 x;
  x.network_id = ormek_header::kNetworkG3;
  x.height = h;
  x.timestamp_ms = h * 1000;
  x.nonce_sqisign.bytes.assign(292, uint8_t(h));
  x.producer_sig.bytes.assign(64, 7);
  return x;
}

std::vector<OrmekBlockHeaderV0> headers(uint64_t from, size_t n) {
  std::vector<OrmekBlockHeaderV0> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) v.push_back(header_at(from + i));
  return v;
}

std::filesystem::path fresh_dir(const char* tag) {
  auto p = std::filesystem::temp_directory_path() / (std::string("ormek-bs-bench-") + tag);
  std::filesystem::remove_all(p);
  return p;
}

void BM_StoreDurableTrustedCommit(benchmark::State& st) {
  auto dir = fresh_dir("commit");
  auto store = bs::BlockStore::open_blocking(dir).value();
  uint64_t next = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto batch = headers(next, kBatch);
    next += kBatch;
    st.ResumeTiming();
    auto r = store.commit_bulk_trusted_durable(batch, true);
    if (!r.ok() || *r != kBatch) st.SkipWithError("commit failed");
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kBatch));
}

void BM_LevelDbWriteBatchSync(benchmark::State& st) {
  auto dir = fresh_dir("leveldb");
  leveldb::DB* raw = nullptr;
  leveldb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = 64 << 20;
  if (!leveldb::DB::Open(o, dir.string(), &raw).ok()) return st.SkipWithError("leveldb open");
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteOptions wo;
  wo.sync = true;
  uint64_t next = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // The same bytes the store writes: encoded rows under the hash text, then the index.
    auto entries = bs::BlockStore(vesk_db::Database::open(fresh_dir("enc-scratch")).value()).encode_batch(headers(next, kBatch));
    next += kBatch;
    st.ResumeTiming();
    leveldb::WriteBatch b;
    for (const auto& e : entries) {
      auto k = bs::height_key(e.height);
      b.Put(e.hash, leveldb::Slice(reinterpret_cast<const char*>(e.row.data()), e.row.size()));
      b.Put(leveldb::Slice(reinterpret_cast<const char*>(k.data()), k.size()), e.hash);
    }
    if (!db->Write(wo, &b).ok()) st.SkipWithError("leveldb write");
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kBatch));
}

constexpr size_t kReadRows = 100000;

void BM_StoreGetStoredAtHeight(benchmark::State& st) {
  static std::optional<bs::BlockStore> store;
  if (!store) {
    auto dir = fresh_dir("read");
    store.emplace(bs::BlockStore::open_blocking(dir).value());
    for (size_t i = 0; i < kReadRows; i += kBatch) (void)store->put_blocks_bulk_trusted(headers(i, std::min(kBatch, kReadRows - i)));
    (void)store->db.flush();
  }
  uint64_t h = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(store->get_stored_at_height(h));
    h = (h + 7919) % kReadRows;
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void BM_LevelDbTwoGetsDecode(benchmark::State& st) {
  static std::unique_ptr<leveldb::DB> db;
  if (!db) {
    auto dir = fresh_dir("leveldb-read");
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    o.create_if_missing = true;
    o.write_buffer_size = 64 << 20;
    if (!leveldb::DB::Open(o, dir.string(), &raw).ok()) return st.SkipWithError("leveldb open");
    db.reset(raw);
    auto scratch = bs::BlockStore(vesk_db::Database::open(fresh_dir("enc-scratch2")).value());
    for (size_t i = 0; i < kReadRows; i += kBatch) {
      leveldb::WriteBatch b;
      for (const auto& e : scratch.encode_batch(headers(i, std::min(kBatch, kReadRows - i)))) {
        auto k = bs::height_key(e.height);
        b.Put(e.hash, leveldb::Slice(reinterpret_cast<const char*>(e.row.data()), e.row.size()));
        b.Put(leveldb::Slice(reinterpret_cast<const char*>(k.data()), k.size()), e.hash);
      }
      (void)db->Write(leveldb::WriteOptions(), &b);
    }
  }
  uint64_t h = 0;
  std::string hash, row;
  for (auto _ : st) {
    auto k = bs::height_key(h);
    if (db->Get({}, leveldb::Slice(reinterpret_cast<const char*>(k.data()), k.size()), &hash).ok() &&
        db->Get({}, hash, &row).ok())
      benchmark::DoNotOptimize(bs::decode_stored_block(bs::as_bytes(row)));
    h = (h + 7919) % kReadRows;
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void BM_EncodeBatch(benchmark::State& st) {
  auto scratch = bs::BlockStore(vesk_db::Database::open(fresh_dir(st.range(0) ? "enc-all" : "enc-one")).value());
  scratch.processors = st.range(0) ? 0 : 1;
  auto batch = headers(0, kBatch);
  for (auto _ : st) benchmark::DoNotOptimize(scratch.encode_batch(batch));
  st.SetItemsProcessed(int64_t(st.iterations() * kBatch));
}

// Keeps items/s per benchmark to print the ratios after the run.
class Ratios : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_StoreDurableTrustedCommit)->Iterations(24)->UseRealTime();
BENCHMARK(BM_LevelDbWriteBatchSync)->Iterations(24)->UseRealTime();
BENCHMARK(BM_StoreGetStoredAtHeight);
BENCHMARK(BM_LevelDbTwoGetsDecode);
BENCHMARK(BM_EncodeBatch)->Arg(0)->Arg(1)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* ours, const char* peer, const char* what) {
    auto a = rep.rate.find(ours), b = rep.rate.find(peer);
    if (a != rep.rate.end() && b != rep.rate.end() && b->second > 0)
      std::printf("%-48s %12.0f/s vs %12.0f/s  ratio %.2fx\n", what, a->second, b->second, a->second / b->second);
  };
  ratio("BM_StoreDurableTrustedCommit/iterations:24/real_time", "BM_LevelDbWriteBatchSync/iterations:24/real_time",
        "durable trusted commit (4096, fsync) vs LevelDB");
  ratio("BM_StoreGetStoredAtHeight", "BM_LevelDbTwoGetsDecode", "get_stored_at_height vs LevelDB 2 gets + decode");
  ratio("BM_EncodeBatch/1/real_time", "BM_EncodeBatch/0/real_time", "batch encoding, all workers vs one core");
  const unsigned cores = std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
  std::printf("(encoding goal: >= 0.8 x min(cores, 16) = %.1fx)\n", 0.8 * cores);
  return 0;
}
