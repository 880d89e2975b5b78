// The block store beside LevelDB and RocksDB on the same rows (row bytes and height keys
// encoded once): durable commits of 4,096 blocks with a log sync, the SST path against
// RocksDB's external-file ingest, point lookups by height, the window scan over 1M rows
// against a LevelDB iterator and the tables' sequential read, and the batch encoder
// against one core. Prints each figure, then ours / the peer's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "ormek_block_store/store.hpp"

namespace bs = ormek_block_store;
using ormek_header::OrmekBlockHeaderV0;

namespace {

constexpr size_t kBatch = 4096;

// Every field set here follows from the height or is constant, so any benchmark can rebuild the
// same header. The nonce fill keeps only the low 8 bits of the height (300 fills with 44); height
// and timestamp are what tell such headers apart.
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

// The path depends on the tag alone, which lets the sequential-read benchmark find the tables that
// scan_store wrote under "scan".
std::filesystem::path bench_dir(const char* tag) {
  return std::filesystem::temp_directory_path() / (std::string("ormek-bs-bench-") + tag);
}

// Removes what an earlier run left but does not create the directory; that is up to whoever opens
// it. Each database that is open at the same time needs its own tag, or this call would delete
// files still in use.
std::filesystem::path fresh_dir(const char* tag) {
  auto p = bench_dir(tag);
  std::filesystem::remove_all(p);
  return p;
}

// Heights continue from one iteration to the next, so each batch is new to the store, and a result
// other than 4,096 counts as a failure. Hashing and encoding happen inside the timed commit, while
// the LevelDB and RocksDB counterparts start from rows encoded with the clock paused.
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
  // LevelDB hands over a raw pointer that the caller must delete; the unique_ptr closes the
  // database on each way out from here.
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteOptions wo;
  // Without sync, Write would return before the log reaches the disk and the comparison with a
  // durable commit would not hold.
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
      // One block becomes two entries, hash to row and height to hash, so a batch holds 8,192 puts
      // but is counted as 4,096 items. The slices may point at the local k because Put copies the
      // bytes into the batch.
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
  // The library calls this function several times while it looks for a suitable iteration count;
  // the static store is filled on the first call only.
  static std::optional<bs::BlockStore> store;
  if (!store) {
    auto dir = fresh_dir("read");
    store.emplace(bs::BlockStore::open_blocking(dir).value());
    // The min trims the last batch: 24 full ones cover 98,304 rows and the 25th holds the
    // remaining 1,696.
    for (size_t i = 0; i < kReadRows; i += kBatch) (void)store->put_blocks_bulk_trusted(headers(i, std::min(kBatch, kReadRows - i)));
    (void)store->db.flush();
  }
  uint64_t h = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(store->get_stored_at_height(h));
    // 7919 is prime and shares no factor with 100,000, so the walk visits every height once before
    // it repeats, in jumps that defeat simple sequential caching: 0, 7919, ... 95028, 2947.
    h = (h + 7919) % kReadRows;
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

// Does by hand what a lookup by height needs: fetch the hash under the height key, fetch the row
// under that hash, decode it. It uses the same rows and the same stride as the store's benchmark.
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
  // Declared outside the loop so that Get can reuse their buffers instead of allocating on each
  // lookup.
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

// Arg 0 limits the encoder to one processor; arg 1 leaves the setting at 0, which the closing
// ratio reports as all workers. The batch is encoded over and over and nothing is written to the
// database.
void BM_EncodeBatch(benchmark::State& st) {
  auto scratch = bs::BlockStore(vesk_db::Database::open(fresh_dir(st.range(0) ? "enc-all" : "enc-one")).value());
  scratch.processors = st.range(0) ? 0 : 1;
  auto batch = headers(0, kBatch);
  for (auto _ : st) benchmark::DoNotOptimize(scratch.encode_batch(batch));
  st.SetItemsProcessed(int64_t(st.iterations() * kBatch));
}

// RocksDB as vesk-db's benchmark adapter sets it up: 64 MiB write buffer, LZ4, 4 KiB
// blocks, a 16 MiB block cache and a 10-bit Bloom filter.
rocksdb::Options rocks_options() {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = 64 << 20;
  o.compression = rocksdb::kLZ4Compression;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = 4096;
  t.block_cache = rocksdb::NewLRUCache(16 << 20);
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

// Returns null when the open fails; callers turn that into a skipped benchmark.
std::unique_ptr<rocksdb::DB> rocks_open(const std::filesystem::path& dir) {
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(rocks_options(), dir.string(), &raw).ok()) return nullptr;
  return std::unique_ptr<rocksdb::DB>(raw);
}

// These overloads only view their argument, which must outlive the slice.
rocksdb::Slice slice(const std::string& s) { return {s.data(), s.size()}; }
template <size_t N>
rocksdb::Slice slice(const std::array<uint8_t, N>& k) { return {reinterpret_cast<const char*>(k.data()), N}; }
rocksdb::Slice slice(const bs::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Writes the same two entries per block as the LevelDB benchmark, also with a synced log, so the
// three durable commit figures count the same items.
void BM_RocksDbWriteBatchSync(benchmark::State& st) {
  auto db = rocks_open(fresh_dir("rocksdb"));
  if (!db) return st.SkipWithError("rocksdb open");
  rocksdb::WriteOptions wo;
  wo.sync = true;
  auto scratch = bs::BlockStore(vesk_db::Database::open(fresh_dir("enc-scratch-r")).value());
  uint64_t next = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto entries = scratch.encode_batch(headers(next, kBatch));
    next += kBatch;
    st.ResumeTiming();
    rocksdb::WriteBatch b;
    for (const auto& e : entries) {
      b.Put(slice(e.hash), slice(e.row));
      // The temporary key lives until the end of this statement, and Put has copied it into the
      // batch by then.
      b.Put(slice(bs::height_key(e.height)), slice(e.hash));
    }
    if (!db->Write(wo, &b).ok()) st.SkipWithError("rocksdb write");
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kBatch));
}

// The SST path: each batch hashed, encoded, tested against the index, built into one table
// and ingested (table and directory synced), then the log syncs of a durable commit.
void BM_StoreSstIngestCommit(benchmark::State& st) {
  auto store = bs::BlockStore::open_blocking(fresh_dir("ingest")).value();
  // Apart from its directory, this flag is all that separates the run from
  // BM_StoreDurableTrustedCommit.
  store.sst_ingest = true;
  uint64_t next = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto batch = headers(next, kBatch);
    next += kBatch;
    st.ResumeTiming();
    auto r = store.commit_bulk_trusted_durable(batch, true);
    if (!r.ok() || *r != kBatch) st.SkipWithError("ingest commit failed");
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kBatch));
}

// RocksDB's external-file ingest of the same pre-encoded rows: the sorted table written by
// SstFileWriter (synced by Finish), then IngestExternalFile.
void BM_RocksDbIngestExternalFile(benchmark::State& st) {
  const auto dir = fresh_dir("rocksdb-ingest");
  auto db = rocks_open(dir);
  if (!db) return st.SkipWithError("rocksdb open");
  auto scratch = bs::BlockStore(vesk_db::Database::open(fresh_dir("enc-scratch-i")).value());
  const auto files = fresh_dir("rocksdb-ingest-files");
  // SstFileWriter does not create parent directories, and fresh_dir has just removed this one.
  std::filesystem::create_directories(files);
  uint64_t next = 0;
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto entries = scratch.encode_batch(headers(next, kBatch));
    next += kBatch;
    std::vector<std::pair<std::string, std::string>> kv;
    kv.reserve(2 * entries.size());
    for (const auto& e : entries) {
      const auto k = bs::height_key(e.height);
      kv.emplace_back(e.hash, std::string(reinterpret_cast<const char*>(e.row.data()), e.row.size()));
      kv.emplace_back(std::string(reinterpret_cast<const char*>(k.data()), k.size()), e.hash);
    }
    // SstFileWriter refuses keys that do not arrive in ascending order. std::string compares bytes
    // as unsigned, which agrees with RocksDB's default comparator, so height keys and hash texts
    // end up in the order it expects. The sort runs while the clock is paused.
    std::sort(kv.begin(), kv.end());
    const std::string path = (files / ("batch-" + std::to_string(n++) + ".sst")).string();
    st.ResumeTiming();
    // Uses the database's own options so that the table gets the same compression, block size and
    // filter as the ones RocksDB writes itself.
    rocksdb::SstFileWriter w(rocksdb::EnvOptions(), rocks_options());
    if (!w.Open(path).ok()) return st.SkipWithError("sst open");
    for (const auto& [k, v] : kv) (void)w.Put(k, v);
    if (!w.Finish().ok()) return st.SkipWithError("sst finish");
    rocksdb::IngestExternalFileOptions io;
    // Lets RocksDB link the file into its directory rather than copy it, which keeps a second
    // write of the data out of the timing.
    io.move_files = true;
    if (!db->IngestExternalFile({path}, io).ok()) st.SkipWithError("rocksdb ingest");
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kBatch));
}

// ---- the window scan over 1M rows, flushed and settled, beside LevelDB holding the same
// rows. Both map each row the same way (decode it, keep its height).
constexpr size_t kScanRows = 1000000;

// Returns nullopt for a row that does not decode, so both scans can notice a bad row instead of
// counting it.
std::optional<uint64_t> map_row(vesk_core::ByteSpan row) {
  auto b = bs::decode_stored_block(row);
  if (!b) return std::nullopt;
  return b->header.height;
}

// Built once and shared by the window scan and the sequential table read; whichever runs first
// pays for loading the million rows, before its timed loop starts.
bs::BlockStore& scan_store() {
  static std::optional<bs::BlockStore> store;
  if (!store) {
    store.emplace(bs::BlockStore::open_blocking(fresh_dir("scan")).value());
    for (size_t i = 0; i < kScanRows; i += kBatch)
      (void)store->put_blocks_bulk_trusted(headers(i, std::min(kBatch, kScanRows - i)));
    (void)store->db.flush();
    // Background work left running would compete with the timed passes and could replace table
    // files while the sequential read goes through its list.
    store->db.wait_for_background();
  }
  return *store;
}

void BM_StoreScanWindow(benchmark::State& st) {
  auto& store = scan_store();
  for (auto _ : st) {
    auto r = store.scan_window<uint64_t>(0, kScanRows, map_row);
    // The number of slots and a filled last slot show that the scan covered the whole window.
    if (!r.ok() || r->slots.size() != kScanRows || !r->slots.back()) return st.SkipWithError("scan failed");
    // Where the time went, from the last pass: the index walk and the body walk.
    st.counters["index_ms"] = double(r->index_ms);
    st.counters["scan_ms"] = double(r->scan_ms);
    st.counters["ssts"] = double(r->ssts);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kScanRows));
}

void BM_LevelDbIterator(benchmark::State& st) {
  static std::unique_ptr<leveldb::DB> db;
  if (!db) {
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    o.create_if_missing = true;
    o.write_buffer_size = 64 << 20;
    if (!leveldb::DB::Open(o, fresh_dir("leveldb-scan").string(), &raw).ok()) return st.SkipWithError("leveldb open");
    db.reset(raw);
    auto scratch = bs::BlockStore(vesk_db::Database::open(fresh_dir("enc-scratch3")).value());
    for (size_t i = 0; i < kScanRows; i += kBatch) {
      leveldb::WriteBatch b;
      for (const auto& e : scratch.encode_batch(headers(i, std::min(kBatch, kScanRows - i)))) {
        auto k = bs::height_key(e.height);
        b.Put(e.hash, leveldb::Slice(reinterpret_cast<const char*>(e.row.data()), e.row.size()));
        b.Put(leveldb::Slice(reinterpret_cast<const char*>(k.data()), k.size()), e.hash);
      }
      (void)db->Write(leveldb::WriteOptions(), &b);
    }
    // Null bounds compact the entire key range, so LevelDB is also measured in a settled state.
    db->CompactRange(nullptr, nullptr);
  }
  for (auto _ : st) {
    // The rows follow the index (0x01) and meta (0x02) keys: hash texts start at '0'.
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator({}));
    size_t n = 0;
    // This walk meets the rows in hash order, as they are keyed, whereas the window scan is asked
    // for a range of heights.
    for (it->Seek("0"); it->Valid(); it->Next()) {
      const auto v = it->value();
      if (map_row(vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(v.data()), v.size()))) ++n;
    }
    if (n != kScanRows) st.SkipWithError("leveldb rows");
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kScanRows));
}

// The store's tables read front to back with read(2), 1 MiB at a time, counted in the rows
// they hold: arg 0 through the page cache (as warm as the scan's), arg 1 with O_DIRECT (the
// device's sequential rate, the cache bypassed).
void BM_TablesSequentialRead(benchmark::State& st) {
  (void)scan_store();
  const bool direct = st.range(0) != 0;
  std::vector<std::filesystem::path> tables;
  uint64_t bytes = 0;
  // The summed file sizes become the byte count that every pass must reach.
  for (const auto& e : std::filesystem::directory_iterator(bench_dir("scan"))) {
    const auto name = e.path().filename().string();
    if (e.is_regular_file() && name.ends_with(".sst")) {
      tables.push_back(e.path());
      bytes += e.file_size();
    }
  }
  if (tables.empty()) return st.SkipWithError("no tables");
  constexpr size_t kChunk = 1 << 20;
  // O_DIRECT needs an aligned buffer and length; 1 MiB is 256 x 4096, which also satisfies
  // aligned_alloc's size rule. Memory from aligned_alloc must go back through free, hence the
  // custom deleter.
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::aligned_alloc(4096, kChunk)), &std::free);
  for (auto _ : st) {
    uint64_t got = 0;
    for (const auto& t : tables) {
      const int fd = ::open(t.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
      if (fd < 0) return st.SkipWithError("open table");
      // The loop stops at end of file and also on a read error; the comparison with bytes below
      // catches the second case.
      for (ssize_t n; (n = ::read(fd, buf.get(), kChunk)) > 0;) got += uint64_t(n);
      ::close(fd);
    }
    if (got != bytes) st.SkipWithError("short read");
  }
  st.counters["table_MiB"] = double(bytes) / double(1 << 20);
  st.SetBytesProcessed(int64_t(st.iterations() * bytes));
  // A full pass counts as one million rows, whatever its size in bytes, so its items/s can be
  // divided directly into the scan's.
  st.SetItemsProcessed(int64_t(st.iterations() * kScanRows));
}

// Keeps items/s per benchmark to print the ratios after the run.
class Ratios : public benchmark::ConsoleReporter {
 public:
  // Keyed by the full printed name, including suffixes such as /iterations:24/real_time.
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // This counter exists only for runs that called SetItemsProcessed.
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    // Passes the runs on so that the usual console table still appears.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// The fixed count makes each commit benchmark write 24 x 4,096 = 98,304 blocks. Wall-clock time is
// needed because waiting for a sync, or for worker threads, barely shows in the main thread's CPU
// time. Both settings add to the benchmark's name, so changing them means changing the names
// looked up in main.
BENCHMARK(BM_StoreDurableTrustedCommit)->Iterations(24)->UseRealTime();
BENCHMARK(BM_LevelDbWriteBatchSync)->Iterations(24)->UseRealTime();
BENCHMARK(BM_RocksDbWriteBatchSync)->Iterations(24)->UseRealTime();
BENCHMARK(BM_StoreSstIngestCommit)->Iterations(24)->UseRealTime();
BENCHMARK(BM_RocksDbIngestExternalFile)->Iterations(24)->UseRealTime();
BENCHMARK(BM_StoreGetStoredAtHeight);
BENCHMARK(BM_LevelDbTwoGetsDecode);
BENCHMARK(BM_StoreScanWindow)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LevelDbIterator)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TablesSequentialRead)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBatch)->Arg(0)->Arg(1)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Prints nothing if either side has no recorded rate, for example when a filter on the command
  // line left it out. A name that no longer matches a registration therefore drops its line
  // silently.
  auto ratio = [&](const char* ours, const char* peer, const char* what) {
    auto a = rep.rate.find(ours), b = rep.rate.find(peer);
    if (a != rep.rate.end() && b != rep.rate.end() && b->second > 0)
      std::printf("%-48s %12.0f/s vs %12.0f/s  ratio %.2fx\n", what, a->second, b->second, a->second / b->second);
  };
  ratio("BM_StoreDurableTrustedCommit/iterations:24/real_time", "BM_LevelDbWriteBatchSync/iterations:24/real_time",
        "durable trusted commit (4096, fsync) vs LevelDB");
  ratio("BM_StoreDurableTrustedCommit/iterations:24/real_time", "BM_RocksDbWriteBatchSync/iterations:24/real_time",
        "durable trusted commit (4096, fsync) vs RocksDB (goal 0.7x)");
  ratio("BM_StoreSstIngestCommit/iterations:24/real_time", "BM_RocksDbIngestExternalFile/iterations:24/real_time",
        "SST path vs RocksDB external-file ingest");
  ratio("BM_StoreScanWindow/iterations:3/real_time", "BM_LevelDbIterator/iterations:3/real_time",
        "scan_window 1M rows vs LevelDB iterator");
  ratio("BM_StoreScanWindow/iterations:3/real_time", "BM_TablesSequentialRead/0/iterations:3/real_time",
        "scan_window 1M rows vs tables' read, page cache");
  ratio("BM_StoreScanWindow/iterations:3/real_time", "BM_TablesSequentialRead/1/iterations:3/real_time",
        "scan_window 1M rows vs tables' read, O_DIRECT (goal 0.5x)");
  ratio("BM_StoreGetStoredAtHeight", "BM_LevelDbTwoGetsDecode", "get_stored_at_height vs LevelDB 2 gets + decode");
  ratio("BM_EncodeBatch/1/real_time", "BM_EncodeBatch/0/real_time", "batch encoding, all workers vs one core");
  // hardware_concurrency may return 0, so the count is kept between 1 and 16: 8 cores print a goal
  // of 6.4x, 64 cores 12.8x.
  const unsigned cores = std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
  std::printf("(encoding goal: >= 0.8 x min(cores, 16) = %.1fx)\n", 0.8 * cores);
  return 0;
}
