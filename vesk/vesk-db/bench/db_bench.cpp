// Side-by-side benchmark of vesk_db against LevelDB and RocksDB (comparison peers
// linked only into this program) through one adapter, with matched settings: 64 MiB
// write buffer, 4 KiB blocks, 16 MiB block cache, 10-bit bloom filters, LZ4 where the
// engine has it (LevelDB: Snappy), 16-byte keys and 100-byte values from one seed.
//
//   vesk-db-bench [--keys=N] [--mixed-seconds=S] [--dir=PATH] [--engines=vesk,leveldb,rocksdb]
//                 [--tables-only | --no-tables] [--read-threads=T]
// readrandom-mt runs readrandom's gets on T threads at once (15 unless told); its line
// "scaling" is its rate over T times the one-thread rate (1.00 when reads never meet).
// Prints ops/s per engine and the ratios vesk/peer. Also compares the table builder
// and reader with LevelDB's (same keys) unless --no-tables. Memory is sampled from
// /proc/self/status: the peak resident set per workload and for the whole run, split into
// anonymous memory (heap) and mapped files (tables read through mmap). Peaks are only
// comparable with one engine per process (--engines=vesk, then --engines=leveldb).
// After fillseq, overwrite and the mixed run every engine waits until its own background
// flushes and compactions have ended, so none works on behind a later timed workload; each
// read workload is timed right after an untimed pass of it (other keys) on the same engine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vesk_db/cache.hpp"
#include "vesk_db/db.hpp"
#include "vesk_db/sst.hpp"

#ifdef VESK_DB_BENCH_LEVELDB
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>
#include <leveldb/write_batch.h>
#endif
#ifdef VESK_DB_BENCH_ROCKSDB
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using vesk_core::Bytes;
using vesk_core::ByteSpan;

constexpr size_t kKeyLen = 16, kValueLen = 100;

std::string key_of(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llu", static_cast<unsigned long long>(n));
  return std::string(buf, kKeyLen);
}

// Values compressible to about half, from a fixed seed (as LevelDB's own db_bench does).
class ValueGen {
 public:
  ValueGen() {
    std::mt19937_64 rng(301);
    while (data_.size() < (1 << 20)) {
      std::string piece(50, ' ');
      for (auto& c : piece) c = char(' ' + rng() % 95);
      data_ += piece + piece;
    }
  }
  std::string_view next() {
    if (pos_ + kValueLen > data_.size()) pos_ = 0;
    std::string_view v(data_.data() + pos_, kValueLen);
    pos_ += kValueLen;
    return v;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Engine {
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual bool put(const std::string& k, std::string_view v) = 0;
  virtual bool get(const std::string& k, std::string* v) = 0;
  // Seeks to k and reads up to n entries; returns how many were read.
  virtual int seek(const std::string& k, int n) = 0;
  virtual void settle() {}
};

struct VeskEngine : Engine {
  std::optional<vesk_db::Database> db;
  explicit VeskEngine(const std::string& dir) {
    auto r = vesk_db::Database::open(dir);
    if (!r.ok()) {
      std::fprintf(stderr, "vesk open: %s\n", r.error().c_str());
      std::exit(1);
    }
    db.emplace(std::move(r).value());
  }
  ~VeskEngine() override { db->wait_for_background(); }
  const char* name() const override { return "vesk"; }
  bool put(const std::string& k, std::string_view v) override {
    return db->put(vesk_core::as_bytes(k), vesk_core::as_bytes(v)).ok();
  }
  bool get(const std::string& k, std::string* v) override {
    auto r = db->get(vesk_core::as_bytes(k));
    if (!r.ok() || !*r) return false;
    v->assign((*r)->begin(), (*r)->end());
    return true;
  }
  int seek(const std::string& k, int n) override {
    auto it = db->iter_from(vesk_core::as_bytes(k));
    int got = 0;
    while (got < n && it.next()) ++got;
    return got;
  }
  void settle() override { db->wait_for_background(); }
};

#ifdef VESK_DB_BENCH_LEVELDB
struct LevelEngine : Engine {
  leveldb::DB* db = nullptr;
  leveldb::Cache* cache = leveldb::NewLRUCache(16 << 20);
  const leveldb::FilterPolicy* filter = leveldb::NewBloomFilterPolicy(10);
  explicit LevelEngine(const std::string& dir) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.write_buffer_size = 64 << 20;
    o.block_size = 4096;
    o.block_cache = cache;
    o.filter_policy = filter;
    o.compression = leveldb::kSnappyCompression;
    auto s = leveldb::DB::Open(o, dir, &db);
    if (!s.ok()) {
      std::fprintf(stderr, "leveldb open: %s\n", s.ToString().c_str());
      std::exit(1);
    }
  }
  ~LevelEngine() override {
    delete db;
    delete cache;
    delete filter;
  }
  const char* name() const override { return "leveldb"; }
  bool put(const std::string& k, std::string_view v) override {
    return db->Put(leveldb::WriteOptions(), k, leveldb::Slice(v.data(), v.size())).ok();
  }
  bool get(const std::string& k, std::string* v) override { return db->Get(leveldb::ReadOptions(), k, v).ok(); }
  // LevelDB has no call that waits for its background work. Its table list is polled until
  // no level is over LevelDB's own compaction trigger (level 0: 4 files; level L >= 1:
  // 10 MiB x 10^(L-1) bytes) and the list has held still for 2 s (a memtable being written
  // out is not in the list, but adds a table when done).
  void settle() override {
    std::string prev;
    int still = 0;
    for (int i = 0; i < 36000 && still < 20; ++i) {
      std::string cur;
      if (!db->GetProperty("leveldb.sstables", &cur)) return;
      still = cur == prev && !compaction_due(cur) ? still + 1 : 0;
      prev = std::move(cur);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Lines "--- level N ---", then " number:size[smallest .. largest]" per table.
  static bool compaction_due(const std::string& tables) {
    std::vector<double> bytes(8, 0.0), files(8, 0.0);
    int level = 0;
    size_t pos = 0;
    while (pos < tables.size()) {
      size_t end = tables.find('\n', pos);
      if (end == std::string::npos) end = tables.size();
      const std::string line = tables.substr(pos, end - pos);
      pos = end + 1;
      unsigned long long number = 0, size = 0;
      int l = 0;
      if (std::sscanf(line.c_str(), "--- level %d ---", &l) == 1) {
        level = std::clamp(l, 0, 7);
      } else if (std::sscanf(line.c_str(), " %llu:%llu[", &number, &size) == 2) {
        files[size_t(level)] += 1;
        bytes[size_t(level)] += double(size);
      }
    }
    if (files[0] >= 4) return true;
    double limit = 10.0 * 1048576.0;
    for (size_t l = 1; l < 6; ++l, limit *= 10) {  // level 6, the last, is never compacted
      if (bytes[l] >= limit) return true;
    }
    return false;
  }
  int seek(const std::string& k, int n) override {
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    int got = 0;
    for (it->Seek(k); it->Valid() && got < n; it->Next()) {
      std::string kk = it->key().ToString(), vv = it->value().ToString();  // owned pairs, like vesk's iterator
      ++got;
    }
    return got;
  }
};
#endif

#ifdef VESK_DB_BENCH_ROCKSDB
struct RocksEngine : Engine {
  rocksdb::DB* db = nullptr;
  explicit RocksEngine(const std::string& dir) {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.write_buffer_size = 64 << 20;
    o.compression = rocksdb::kLZ4Compression;
    rocksdb::BlockBasedTableOptions t;
    t.block_size = 4096;
    t.block_cache = rocksdb::NewLRUCache(16 << 20);
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    auto s = rocksdb::DB::Open(o, dir, &db);
    if (!s.ok()) {
      std::fprintf(stderr, "rocksdb open: %s\n", s.ToString().c_str());
      std::exit(1);
    }
  }
  ~RocksEngine() override { delete db; }
  const char* name() const override { return "rocksdb"; }
  bool put(const std::string& k, std::string_view v) override {
    return db->Put(rocksdb::WriteOptions(), k, rocksdb::Slice(v.data(), v.size())).ok();
  }
  bool get(const std::string& k, std::string* v) override { return db->Get(rocksdb::ReadOptions(), k, v).ok(); }
  // Waits until RocksDB reports no flush or compaction running or pending.
  void settle() override {
    for (int i = 0; i < 36000; ++i) {
      uint64_t busy = 0, v = 0;
      for (const auto* p : {&rocksdb::DB::Properties::kNumRunningFlushes, &rocksdb::DB::Properties::kNumRunningCompactions,
                            &rocksdb::DB::Properties::kMemTableFlushPending, &rocksdb::DB::Properties::kCompactionPending}) {
        if (db->GetIntProperty(*p, &v)) busy += v;
      }
      if (busy == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  int seek(const std::string& k, int n) override {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    int got = 0;
    for (it->Seek(k); it->Valid() && got < n; it->Next()) {
      std::string kk = it->key().ToString(), vv = it->value().ToString();
      ++got;
    }
    return got;
  }
};
#endif

std::unique_ptr<Engine> make_engine(const std::string& kind, const std::string& dir) {
  if (kind == "vesk") return std::make_unique<VeskEngine>(dir);
#ifdef VESK_DB_BENCH_LEVELDB
  if (kind == "leveldb") return std::make_unique<LevelEngine>(dir);
#endif
#ifdef VESK_DB_BENCH_ROCKSDB
  if (kind == "rocksdb") return std::make_unique<RocksEngine>(dir);
#endif
  return nullptr;
}

// Samples the resident set every 5 ms on a thread of its own and keeps its peaks (KiB),
// per workload (reset by take_phase) and for the whole run.
class MemSampler {
 public:
  struct Peak {
    uint64_t rss = 0, anon = 0, file = 0;
    void merge(const Peak& o) {
      rss = std::max(rss, o.rss);
      anon = std::max(anon, o.anon);
      file = std::max(file, o.file);
    }
  };
  MemSampler() : th_([this] { run(); }) {}
  ~MemSampler() {
    stop_ = true;
    th_.join();
  }
  // The peaks since the last call; also folded into the run's peaks.
  Peak take_phase() {
    sample();
    std::lock_guard lk(mu_);
    Peak p = phase_;
    total_.merge(p);
    phase_ = Peak{};
    return p;
  }
  Peak total() {
    take_phase();
    std::lock_guard lk(mu_);
    return total_;
  }

 private:
  void sample() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return;
    Peak now;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long v = 0;
      if (std::sscanf(line, "VmRSS: %llu", &v) == 1) now.rss = v;
      else if (std::sscanf(line, "RssAnon: %llu", &v) == 1) now.anon = v;
      else if (std::sscanf(line, "RssFile: %llu", &v) == 1) now.file = v;
    }
    std::fclose(f);
    std::lock_guard lk(mu_);
    phase_.merge(now);
  }
  void run() {
    while (!stop_) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::mutex mu_;
  Peak phase_, total_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};
MemSampler* g_mem = nullptr;

std::string mem_note() {
  if (!g_mem) return "";
  auto p = g_mem->take_phase();
  char buf[96];
  std::snprintf(buf, sizeof buf, "   peak rss %4llu MB (anon %4llu, file %4llu)", (unsigned long long)(p.rss >> 10),
                (unsigned long long)(p.anon >> 10), (unsigned long long)(p.file >> 10));
  return buf;
}

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds of the calling thread: on a busy machine the read workloads (one thread,
// no background work) are also compared by CPU time, which waiting for a core does not inflate.
double thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Results {
  std::map<std::string, std::map<std::string, double>> ops;  // workload -> engine -> ops/s
  std::map<std::string, std::map<std::string, std::string>> notes;
};

// Runs every workload on every engine, engine after engine within each workload, so
// that a busy machine weighs on all engines alike.
void run_all(const std::vector<std::string>& kinds, const std::filesystem::path& base, uint64_t n,
             double mixed_seconds, unsigned read_threads, Results& res) {
  std::mt19937_64 seed_rng(42);
  std::vector<uint64_t> perm(n);
  for (uint64_t i = 0; i < n; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), seed_rng);
  auto record = [&](const std::string& kind, const char* w, double ops, double secs, double cpu = 0) {
    res.ops[w][kind] = ops / secs;
    if (cpu > 0) {
      res.ops[std::string(w) + "-cpu"][kind] = ops / cpu;
      std::printf("  %-8s %-12s %12.0f ops/s %12.0f ops/cpu-s%s\n", kind.c_str(), w, ops / secs, ops / cpu,
                  mem_note().c_str());
    } else {
      std::printf("  %-8s %-12s %12.0f ops/s%s\n", kind.c_str(), w, ops / secs, mem_note().c_str());
    }
    std::fflush(stdout);
  };
  for (const auto& kind : kinds) {
    const auto dir = base / (kind + "-seq");
    std::filesystem::remove_all(dir);
    auto e = make_engine(kind, dir.string());
    ValueGen values;
    auto t = Clock::now();
    for (uint64_t i = 0; i < n; ++i) e->put(key_of(i), values.next());
    record(kind, "fillseq", double(n), secs_since(t));
    e->settle();
    e.reset();
    std::filesystem::remove_all(dir);
  }
  std::vector<std::unique_ptr<Engine>> engines;
  for (const auto& kind : kinds) {
    const auto dir = base / (kind + "-rand");
    std::filesystem::remove_all(dir);
    engines.push_back(make_engine(kind, dir.string()));
  }
  auto each = [&](const std::function<void(Engine&, const std::string&, std::mt19937_64&)>& f) {
    for (size_t i = 0; i < engines.size(); ++i) {
      std::mt19937_64 rng(7);  // same keys for every engine
      f(*engines[i], kinds[i], rng);
    }
  };
  each([&](Engine& e, const std::string& kind, std::mt19937_64&) {
    ValueGen values;
    auto t = Clock::now();
    for (uint64_t i = 0; i < n; ++i) e.put(key_of(perm[i]), values.next());
    record(kind, "fillrandom", double(n), secs_since(t));
  });
  each([&](Engine& e, const std::string& kind, std::mt19937_64& rng) {
    ValueGen values;
    auto t = Clock::now();
    for (uint64_t i = 0; i < n; ++i) e.put(key_of(rng() % n), values.next());
    record(kind, "overwrite", double(n), secs_since(t));
    e.settle();
  });
  const uint64_t reads = std::min<uint64_t>(n, 1000000);
  // vesk and LevelDB read their tables through mmap, and the first touch of a table page is
  // a page fault that costs more than the read itself (tens of microseconds on a virtual
  // machine). So each read workload first runs untimed, with other keys, on the same
  // engine right before its timed run: every engine is timed from its own warm state, not
  // from whichever of its pages the earlier workloads happened to touch.
  const auto read_workload = [&](const char* w, uint64_t ops, const std::function<uint64_t(Engine&, std::mt19937_64&)>& pass,
                                 const std::function<void(const std::string&, uint64_t)>& check) {
    each([&](Engine& e, const std::string& kind, std::mt19937_64& rng) {
      std::mt19937_64 warm(11);
      (void)pass(e, warm);
      const double c0 = thread_cpu();
      auto t = Clock::now();
      const uint64_t got = pass(e, rng);
      record(kind, w, double(ops), secs_since(t), thread_cpu() - c0);
      check(kind, got);
    });
  };
  read_workload(
      "readrandom", reads,
      [&](Engine& e, std::mt19937_64& rng) {
        std::string v;
        uint64_t found = 0;
        for (uint64_t i = 0; i < reads; ++i) found += e.get(key_of(rng() % n), &v);
        return found;
      },
      [&](const std::string& kind, uint64_t found) {
        if (found != reads) std::printf("  !! %s found %llu of %llu\n", kind.c_str(), (unsigned long long)found, (unsigned long long)reads);
      });
  each([&](Engine& e, const std::string& kind, std::mt19937_64&) {
    // The same gets on read_threads threads at once, each with keys of its own.
    std::atomic<uint64_t> found{0};
    const auto on_threads = [&](uint64_t seed, uint64_t per_thread) {
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < read_threads; ++t) {
        threads.emplace_back([&, t] {
          std::mt19937_64 r(seed + t);
          std::string v;
          uint64_t f = 0;
          for (uint64_t i = 0; i < per_thread; ++i) f += e.get(key_of(r() % n), &v);
          found += f;
        });
      }
      for (auto& th : threads) th.join();
    };
    on_threads(500, reads / read_threads + 1);  // untimed warm pass, other keys
    found = 0;
    auto t = Clock::now();
    on_threads(100, reads);
    record(kind, "readrandom-mt", double(reads) * read_threads, secs_since(t));
    if (found != reads * read_threads) {
      std::printf("  !! %s found %llu of %llu\n", kind.c_str(), (unsigned long long)found.load(),
                  (unsigned long long)(reads * read_threads));
    }
  });
  read_workload(
      "readmissing", reads,
      [&](Engine& e, std::mt19937_64& rng) {
        std::string v;
        uint64_t found = 0;
        for (uint64_t i = 0; i < reads; ++i) found += e.get(key_of(n + rng() % n), &v);
        return found;
      },
      [&](const std::string& kind, uint64_t found) {
        if (found) std::printf("  !! %s found missing keys\n", kind.c_str());
      });
  const uint64_t seeks = std::min<uint64_t>(n / 10, 100000);
  read_workload(
      "seekrandom", seeks,
      [&](Engine& e, std::mt19937_64& rng) {
        uint64_t got = 0;
        for (uint64_t i = 0; i < seeks; ++i) got += uint64_t(e.seek(key_of(rng() % n), 10));
        return got;
      },
      [&](const std::string& kind, uint64_t got) {
        if (got < seeks * 9) std::printf("  !! %s seek read only %llu entries\n", kind.c_str(), (unsigned long long)got);
      });
  each([&](Engine& e, const std::string& kind, std::mt19937_64& rng) {
    // One writer timing every put, two readers, for a fixed time.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> gets{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937_64 rr(1000 + r);
        std::string v;
        uint64_t local = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          e.get(key_of(rr() % n), &v);
          ++local;
        }
        gets += local;
      });
    }
    std::vector<uint32_t> lat_us;
    lat_us.reserve(1 << 22);
    ValueGen wv;
    auto t = Clock::now();
    uint64_t puts = 0;
    while (secs_since(t) < mixed_seconds) {
      auto p = Clock::now();
      e.put(key_of(rng() % (2 * n)), wv.next());
      lat_us.push_back(uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p).count()));
      ++puts;
    }
    double el = secs_since(t);
    stop = true;
    for (auto& th : readers) th.join();
    std::sort(lat_us.begin(), lat_us.end());
    double p99 = lat_us.empty() ? 0 : lat_us[lat_us.size() * 99 / 100];
    double mx = lat_us.empty() ? 0 : lat_us.back();
    size_t stalls = size_t(std::count_if(lat_us.begin(), lat_us.end(), [](uint32_t x) { return x > 100000; }));
    res.ops["mixed-put"][kind] = double(puts) / el;
    res.ops["mixed-get"][kind] = double(gets) / el;
    char note[160];
    std::snprintf(note, sizeof note, "p99 put %.0f us, max put %.1f ms, puts > 100 ms: %zu", p99, mx / 1000.0, stalls);
    res.notes["mixed"][kind] = note;
    e.settle();
    std::printf("  %-8s mixed        %12.0f puts/s %12.0f gets/s  %s%s\n", kind.c_str(), double(puts) / el,
                double(gets) / el, note, mem_note().c_str());
  });
  engines.clear();
  for (const auto& kind : kinds) std::filesystem::remove_all(base / (kind + "-rand"));
}

void print_ratios(const Results& res, const std::vector<std::string>& engines) {
  std::printf("\n%-16s", "workload");
  for (const auto& en : engines) std::printf(" %14s", en.c_str());
  for (const auto& en : engines) {
    if (en != "vesk") std::printf("   vesk/%-8s", en.c_str());
  }
  std::printf("\n");
  for (const char* w : {"fillseq", "fillrandom", "overwrite", "readrandom", "readrandom-mt", "readmissing", "seekrandom",
                        "readrandom-cpu", "readmissing-cpu", "seekrandom-cpu", "mixed-put", "mixed-get"}) {
    auto it = res.ops.find(w);
    if (it == res.ops.end()) continue;
    std::printf("%-16s", w);
    for (const auto& en : engines) {
      auto f = it->second.find(en);
      std::printf(" %14.0f", f == it->second.end() ? 0.0 : f->second);
    }
    for (const auto& en : engines) {
      if (en == "vesk") continue;
      auto a = it->second.find("vesk"), b = it->second.find(en);
      if (a != it->second.end() && b != it->second.end() && b->second > 0) std::printf("   %12.2fx", a->second / b->second);
    }
    std::printf("\n");
  }
}

// ---- table builder and reader against LevelDB's --------------------------------------
void bench_tables(const std::filesystem::path& base, uint64_t n) {
  std::printf("\n== table build and point lookup, %llu pairs (16-byte keys, 100-byte values)\n",
              static_cast<unsigned long long>(n));
  ValueGen values;
  std::vector<std::string> keys(n), vals(n);
  for (uint64_t i = 0; i < n; ++i) {
    keys[i] = key_of(i * 7);
    vals[i] = std::string(values.next());
  }
  std::mt19937_64 rng(9);
  std::vector<uint64_t> probes(std::min<uint64_t>(n, 1000000));
  for (auto& p : probes) p = rng() % n;
  double ours_build = 0, ours_get = 0, ours_cpu = 0;
  {
    auto path = base / "vesk_L00_0000000000000001.sst";
    auto t = Clock::now();
    auto w = vesk_db::FileSstWriter::create(path, n);
    for (uint64_t i = 0; i < n; ++i) (void)w->add(vesk_core::as_bytes(keys[i]), vesk_core::as_bytes(vals[i]));
    auto fin = w->finish();
    std::filesystem::rename(fin->first, fin->second);
    ours_build = double(n) / secs_since(t);
    auto r = vesk_db::SstReader::open(path);
    vesk_db::cache::BlockCache cache(16 << 20);
    t = Clock::now();
    const double c0 = thread_cpu();
    uint64_t found = 0;
    for (auto p : probes) {
      const auto& k = keys[p];
      auto probe = vesk_db::BloomProbe::of(vesk_core::as_bytes(k));
      if (!(*r)->may_contain(probe)) continue;
      auto v = (*r)->lookup_cached(vesk_core::as_bytes(k), &cache);
      found += v.ok() && *v;
    }
    ours_get = double(probes.size()) / secs_since(t);
    ours_cpu = double(probes.size()) / (thread_cpu() - c0);
    if (found != probes.size()) std::printf("  !! vesk table found %llu\n", (unsigned long long)found);
    std::filesystem::remove(path);
  }
  std::printf("  vesk     build %12.0f pairs/s   lookup %12.0f ops/s\n", ours_build, ours_get);
#ifdef VESK_DB_BENCH_LEVELDB
  {
    auto path = (base / "leveldb.ldb").string();
    leveldb::Options o;
    o.block_size = 4096;
    o.compression = leveldb::kSnappyCompression;
    const leveldb::FilterPolicy* filter = leveldb::NewBloomFilterPolicy(10);
    o.filter_policy = filter;
    leveldb::Cache* cache = leveldb::NewLRUCache(16 << 20);
    o.block_cache = cache;
    leveldb::Env* env = leveldb::Env::Default();
    auto t = Clock::now();
    leveldb::WritableFile* file = nullptr;
    (void)env->NewWritableFile(path, &file);
    {
      leveldb::TableBuilder b(o, file);
      for (uint64_t i = 0; i < n; ++i) b.Add(keys[i], vals[i]);
      (void)b.Finish();
    }
    (void)file->Sync();
    (void)file->Close();
    delete file;
    double lb = double(n) / secs_since(t);
    uint64_t size = 0;
    (void)env->GetFileSize(path, &size);
    leveldb::RandomAccessFile* raf = nullptr;
    (void)env->NewRandomAccessFile(path, &raf);
    leveldb::Table* table = nullptr;
    (void)leveldb::Table::Open(o, raf, size, &table);
    t = Clock::now();
    const double c0 = thread_cpu();
    uint64_t found = 0;
    {
      // Table::InternalGet is private; the public point lookup is an iterator seek.
      std::unique_ptr<leveldb::Iterator> it(table->NewIterator(leveldb::ReadOptions()));
      for (auto p : probes) {
        it->Seek(keys[p]);
        if (it->Valid() && it->key() == leveldb::Slice(keys[p])) {
          std::string v = it->value().ToString();
          ++found;
        }
      }
    }
    double lg = double(probes.size()) / secs_since(t);
    double lc = double(probes.size()) / (thread_cpu() - c0);
    delete table;
    delete raf;
    delete cache;
    delete filter;
    std::filesystem::remove(path);
    std::printf("  leveldb  build %12.0f pairs/s   lookup %12.0f ops/s   (found %llu)\n", lb, lg,
                (unsigned long long)found);
    std::printf("  ratio vesk/leveldb: build %.2fx, lookup %.2fx (by CPU time %.2fx)\n", ours_build / lb, ours_get / lg,
                ours_cpu / lc);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = 1000000;
  double mixed = 10;
  unsigned read_threads = 15;
  std::string dir = (std::filesystem::temp_directory_path() / "vesk-db-bench").string();
  std::vector<std::string> engines = {"vesk"};
#ifdef VESK_DB_BENCH_LEVELDB
  engines.push_back("leveldb");
#endif
#ifdef VESK_DB_BENCH_ROCKSDB
  engines.push_back("rocksdb");
#endif
  bool tables = true, dbs = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--keys=", 0) == 0) n = std::stoull(a.substr(7));
    else if (a.rfind("--mixed-seconds=", 0) == 0) mixed = std::stod(a.substr(16));
    else if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    else if (a.rfind("--read-threads=", 0) == 0) read_threads = unsigned(std::max(1, std::stoi(a.substr(15))));
    else if (a == "--no-tables") tables = false;
    else if (a == "--tables-only") dbs = false;
    else if (a.rfind("--engines=", 0) == 0) {
      engines.clear();
      std::string s = a.substr(10);
      size_t p = 0;
      while (p <= s.size()) {
        size_t q = s.find(',', p);
        if (q == std::string::npos) q = s.size();
        engines.push_back(s.substr(p, q - p));
        p = q + 1;
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  ::setenv("VESK_DB_QUIET", "1", 0);
  MemSampler sampler;
  g_mem = &sampler;
  std::filesystem::create_directories(dir);
  if (tables) bench_tables(dir, std::min<uint64_t>(n, 1000000));
  if (dbs) {
    std::printf("\n== databases, %llu keys (16-byte keys, 100-byte values), mixed run %.0f s\n",
                static_cast<unsigned long long>(n), mixed);
    Results res;
    std::vector<std::string> built;
    for (const auto& en : engines) {
      if (!make_engine(en, (std::filesystem::path(dir) / "probe").string())) {
        std::fprintf(stderr, "engine %s not built in\n", en.c_str());
      } else {
        built.push_back(en);
      }
      std::filesystem::remove_all(std::filesystem::path(dir) / "probe");
    }
    run_all(built, dir, n, mixed, read_threads, res);
    print_ratios(res, built);
    for (const auto& en : built) {
      const double one = res.ops["readrandom"][en], many = res.ops["readrandom-mt"][en];
      if (one > 0) {
        std::printf("scaling %-8s readrandom on %u threads: %.2fx one thread's rate, %.2f of %u x one thread\n",
                    en.c_str(), read_threads, many / one, many / one / read_threads, read_threads);
      }
    }
    for (const auto& [en, note] : res.notes["mixed"]) std::printf("mixed %-8s %s\n", en.c_str(), note.c_str());
  }
  const auto peak = sampler.total();
  g_mem = nullptr;
  std::printf("peak rss of the run: %llu MB (anon %llu MB, file %llu MB; each the largest sample seen)\n",
              (unsigned long long)(peak.rss >> 10), (unsigned long long)(peak.anon >> 10),
              (unsigned long long)(peak.file >> 10));
  return 0;
}
