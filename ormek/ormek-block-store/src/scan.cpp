// Window scan: the height index of a window and the rows of its run in two raw walks.
//
// Both walks take the engine's sources (its tables, then the memtable) as jobs of the
// data-parallel pool and see each raw pair in place. The index walk keeps flat records
// per source; joined in walk order (range by range on the pool), the run is read off a
// dense array of the newest record per window offset, which cannot be longer than the
// number of records. The wanted hash texts are sorted once, bucket by bucket on the pool
// while the caller makes its slots; each source, itself in key order, meets them with a
// cursor. A source copies its found rows once into its own batch buffer (8192 rows,
// reused) and maps each full batch on the pool, waiting for it in isolation, and its last
// rows as its job ends; every row carries its rank in the walk's order, so the slot keeps
// the latest copy as a walk source by source would.
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "ormek_block_store/store.hpp"

namespace ormek_block_store {

namespace {

constexpr size_t kHashLen = 64;

// StandIn: the legacy import's "dezuro-h-{h}" for a hash it could not use, a known form
// whose header-only row is looked for like any other.
enum class IndexState : uint8_t { Hash, StandIn, Unusable, Malformed };

// Whether an index value at height h has a form the store writes. Values of other forms
// are malformed: where the newest one ends the run, the scan fails.
IndexState classify_index_value(ByteSpan value, uint64_t h) {
  if (value.size() == kHashLen) return IndexState::Hash;
  if (is_legacy_fallback(as_text(value), h)) return IndexState::StandIn;
  if (value.empty()) return IndexState::Unusable;  // a deletion ends the run quietly
  return IndexState::Malformed;
}

// One index pair of the window, in visiting order; `hash` numbers its 64-byte text in the
// hash arena (Hash) or its text among the source's stand-ins (StandIn).
struct IndexRecord {
  uint64_t offset;
  size_t hash;
  IndexState state;
};

uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  return d.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Buckets that keep the order of keys by their first two bytes: a first byte that is a hex
// digit gets one bucket per class of the second byte, any other first byte (which a stored
// hash text never has) the one bucket of its class. A byte's class keeps byte order: each
// hex digit is a class of its own, the bytes below, between and above the digits share one
// each.
struct KeyBuckets {
  static constexpr size_t kClasses = 19;
  std::array<uint8_t, 256> cls{};
  std::array<uint16_t, 256> base{};  // bucket of a first byte (its first sub-bucket)
  std::array<bool, 256> split{};     // whether the second byte picks a sub-bucket
  size_t count = 0;
  constexpr KeyBuckets() {
    for (unsigned b = 0; b < 256; ++b) {
      if (b < '0') cls[b] = 0;
      else if (b <= '9') cls[b] = uint8_t(1 + b - '0');
      else if (b < 'a') cls[b] = 11;
      else if (b <= 'f') cls[b] = uint8_t(12 + b - 'a');
      else cls[b] = 18;
    }
    for (unsigned b = 0; b < 256; ++b) {
      const bool hex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
      // Non-hex bytes of one class share the bucket of the class's first byte.
      if (!hex && b > 0 && cls[b] == cls[b - 1]) {
        base[b] = base[b - 1];
        continue;
      }
      base[b] = uint16_t(count);
      split[b] = hex;
      count += hex ? kClasses : 1;
    }
  }
  size_t of(const uint8_t* key) const { return base[key[0]] + (split[key[0]] ? cls[key[1]] : 0); }
};
constexpr KeyBuckets kKeyBuckets{};

// The wanted hash texts in key order, each with its slot: a source's pairs come in key
// order too, so each source walks this list with a cursor instead of probing a table at
// random for every key.
class WantedKeys {
 public:
  // key_at(slot) for slots 0..n: the hash text wanted there, or null for none; a text met
  // again keeps the later slot. Sorted on the pool: the keys are spread over buckets that
  // keep their order by their first two bytes (chunk by chunk, so each bucket holds its
  // keys in slot order), then each bucket is sorted and its repeats dropped by itself.
  template <class KeyAt>
  WantedKeys(size_t n, KeyAt&& key_at) {
    const size_t nb = kKeyBuckets.count;
    constexpr size_t kChunk = 32768;
    const size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<uint32_t> counts(chunks * nb, 0);
    tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
      uint32_t* cnt = counts.data() + c * nb;
      for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i)
        if (const uint8_t* k = key_at(i)) ++cnt[kKeyBuckets.of(k)];
    });
    // Where each chunk's keys of a bucket go: buckets in order, chunks in order within one.
    std::vector<size_t> bucket_start(nb + 1, 0);
    size_t at = 0;
    for (size_t b = 0; b < nb; ++b) {
      bucket_start[b] = at;
      for (size_t c = 0; c < chunks; ++c) {
        const uint32_t k = counts[c * nb + b];
        counts[c * nb + b] = uint32_t(at - bucket_start[b]);
        at += k;
      }
    }
    bucket_start[nb] = at;
    // Left uninitialised: every element is written below, on the pool, which also touches
    // the pages first.
    store_.reset(new Key[at]);
    Key* const spread = store_.get();
    tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
      uint32_t* next = counts.data() + c * nb;
      for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i)
        if (const uint8_t* k = key_at(i)) {
          const size_t b = kKeyBuckets.of(k);
          spread[bucket_start[b] + next[b]++] = Key{vesk_core::load_be64(k), uint32_t(i), k};
        }
    });
    // Each bucket sorted with its repeats dropped (of equal texts the last slot stays);
    // where any were, the buckets' keys are moved together.
    std::vector<size_t> kept(nb, 0);
    tbb::parallel_for(size_t(0), nb, [&](size_t b) {
      Key* first = spread + bucket_start[b];
      Key* last = spread + bucket_start[b + 1];
      std::sort(first, last, [](const Key& a, const Key& b) {
        if (const int c = compare(a, b.prefix, b.key)) return c < 0;
        return a.slot < b.slot;
      });
      size_t out = 0;
      const size_t m = size_t(last - first);
      for (size_t i = 0; i < m; ++i) {
        if (i + 1 < m && compare(first[i], first[i + 1].prefix, first[i + 1].key) == 0) continue;
        first[out++] = first[i];
      }
      kept[b] = out;
    });
    size_t to = 0;
    for (size_t b = 0; b < nb; ++b) {
      if (to != bucket_start[b]) std::memmove(spread + to, spread + bucket_start[b], kept[b] * sizeof(Key));
      to += kept[b];
    }
    keys_ = std::span<const Key>(spread, to);
  }
  bool empty() const { return keys_.empty(); }

  // One source's walk over the list; keys are expected in ascending order, and one out of
  // order only costs a new search.
  class Cursor {
   public:
    explicit Cursor(const WantedKeys& w) : w_(&w) {}
    const uint32_t* find(const uint8_t* key) {
      const auto& ks = w_->keys_;
      const uint64_t prefix = vesk_core::load_be64(key);
      if (at_ > 0 && compare(ks[at_ - 1], prefix, key) >= 0) at_ = 0;  // went back: search again
      if (at_ == 0 || (at_ < ks.size() && compare(ks[at_], prefix, key) < 0 && far(prefix))) {
        at_ = size_t(std::partition_point(ks.begin() + ptrdiff_t(at_), ks.end(),
                                          [&](const Key& k) { return compare(k, prefix, key) < 0; }) - ks.begin());
      }
      while (at_ < ks.size()) {
        const int c = compare(ks[at_], prefix, key);
        if (c == 0) return &ks[at_].slot;
        if (c > 0) return nullptr;
        ++at_;
      }
      return nullptr;
    }

   private:
    // Whether the key lies more than a few entries ahead: then a search beats stepping.
    bool far(uint64_t prefix) const {
      const auto& ks = w_->keys_;
      const size_t probe = at_ + 8;
      return probe < ks.size() && ks[probe].prefix < prefix;
    }
    const WantedKeys* w_;
    size_t at_ = 0;
  };

 private:
  struct Key {
    uint64_t prefix;  // the first 8 bytes, big-endian: most comparisons end here
    uint32_t slot;
    const uint8_t* key;
  };
  static int compare(const Key& a, uint64_t prefix, const uint8_t* key) {
    if (a.prefix != prefix) return a.prefix < prefix ? -1 : 1;
    return std::memcmp(a.key + 8, key + 8, kHashLen - 8);
  }
  std::unique_ptr<Key[]> store_;
  std::span<const Key> keys_;
};

}  // namespace

void parallel_for_index(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  tbb::parallel_for(size_t(0), n, [&](size_t i) { fn(i); });
}

namespace {

void run_jobs(size_t n, const std::function<void(size_t)>& job) {
  tbb::parallel_for(size_t(0), n, [&](size_t i) { job(i); });
}

// Pairs within one source are ranked below 2^40; the source number goes above.
constexpr unsigned kRankShift = 40;

// Index walks of one scan before a walk that keeps missing held heights is an error (the
// caller then reads height by height).
constexpr int kIndexWalkAttempts = 8;

}  // namespace

vesk_db::DbResult<void> BlockStore::scan_window_impl(uint64_t from, uint64_t count, WindowScanStats& stats,
                                                     const std::function<void(uint64_t)>& start,
                                                     const std::function<void(std::span<const ScanItem>)>& flush) const {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t end = from > UINT64_MAX - count ? UINT64_MAX : from + count;
  const uint64_t span = end - from;

  // Index walk: per source, its window pairs in order and the hash texts they name.
  struct IndexSource {
    std::vector<IndexRecord> records;
    Bytes hashes;  // 64 bytes per Hash record
    std::vector<std::string> stand_ins;
    bool ordered = true;  // records in ascending offsets, as a source's key order gives them
  };
  std::vector<IndexSource> index;
  // Stand-in texts of the run with their slots: rare, so a map; read-only once built.
  std::unordered_map<std::string, uint32_t> stand_in_wanted;
  // The newest index record of each window offset and its source, below the run's bound.
  std::unique_ptr<const IndexRecord*[]> newest;
  std::unique_ptr<const IndexSource*[]> source_of;
  uint64_t run = 0;
  // The raw walk is no snapshot: a table compacted away before the walk opened it, or a
  // memtable written out into a table the walk did not list, takes its entries out of sight,
  // and the run would end at a height the index holds (a false frontier). Where the run ends
  // short of the window, the index is asked for that height itself; when it has an entry the
  // walk is done again over a fresh table list.
  for (int attempt = 0;; ++attempt) {
    index.clear();
    stand_in_wanted.clear();
    run = 0;
    auto walked = db.for_each_raw_sources(
        [&](size_t n) { index.resize(n); },
        [&](size_t source, ByteSpan key, ByteSpan value) {
          if (!key.empty() && key[0] > 0x01) return false;  // this source's height keys are behind us
          if (key.size() != 9 || key[0] != 0x01) return true;
          const uint64_t h = vesk_core::load_be64(key.data() + 1);
          if (h < from || h >= end) return true;
          IndexSource& src = index[source];
          const IndexState state = classify_index_value(value, h);
          size_t at = 0;
          if (state == IndexState::Hash) {
            at = src.hashes.size() / kHashLen;
            src.hashes.insert(src.hashes.end(), value.begin(), value.end());
          } else if (state == IndexState::StandIn) {
            at = src.stand_ins.size();
            src.stand_ins.emplace_back(as_text(value));
          }
          if (!src.records.empty() && src.records.back().offset >= h - from) src.ordered = false;
          src.records.push_back(IndexRecord{h - from, at, state});
          return true;
        },
        run_jobs);
    if (!walked.ok()) return vesk_core::Err(std::move(walked).error());

    // The run cannot be longer than the number of records: the newest record per offset
    // below that bound, later sources replacing earlier ones.
    size_t total = 0;
    for (const auto& src : index) total += src.records.size();
    const size_t reach = size_t(std::min<uint64_t>(span, total));
    newest.reset(new const IndexRecord*[reach]);
    source_of.reset(new const IndexSource*[reach]);
    auto place = [&](const IndexSource& src, const IndexRecord& rec) {
      newest[size_t(rec.offset)] = &rec;
      source_of[size_t(rec.offset)] = &src;
    };
    if (std::all_of(index.begin(), index.end(), [](const IndexSource& src) { return src.ordered; })) {
      // Range by range on the pool: each source's records of the range found by search.
      constexpr size_t kRange = 65536;
      tbb::parallel_for(size_t(0), (reach + kRange - 1) / kRange, [&](size_t r) {
        const size_t lo = r * kRange, hi = std::min(reach, lo + kRange);
        std::fill(newest.get() + lo, newest.get() + hi, nullptr);
        for (const auto& src : index) {
          auto it = std::partition_point(src.records.begin(), src.records.end(),
                                         [lo](const IndexRecord& rec) { return rec.offset < lo; });
          for (; it != src.records.end() && it->offset < hi; ++it) place(src, *it);
        }
      });
    } else {
      std::fill(newest.get(), newest.get() + reach, nullptr);
      for (const auto& src : index)
        for (const auto& rec : src.records)
          if (rec.offset < reach) place(src, rec);
    }
    bool unusable = false;
    while (run < reach) {
      const IndexRecord* rec = newest[size_t(run)];
      if (!rec) break;
      if (rec->state == IndexState::Malformed)
        return vesk_core::Err("height index at h=" + std::to_string(from + run) + " is not a 64-char hash");
      if (rec->state == IndexState::Unusable) {
        unusable = true;
        break;
      }
      if (rec->state == IndexState::StandIn)
        stand_in_wanted.insert_or_assign(source_of[size_t(run)]->stand_ins[rec->hash], uint32_t(run));
      ++run;
    }
    if (unusable || run == span) break;
    const auto key = height_key(from + run);
    auto held = db.get(ByteSpan(key.data(), key.size()));
    if (!held.ok()) return vesk_core::Err(std::move(held).error());
    if (!*held) break;  // the index ends there: a true frontier
    if (attempt + 1 >= kIndexWalkAttempts)
      return vesk_core::Err("the height index changed under " + std::to_string(kIndexWalkAttempts) +
                            " walks in a row (h=" + std::to_string(from + run) + " held but not walked)");
    db.invalidate_sst_paths();
  }
  stats.heights = run;
  // The wanted keys are sorted while the caller makes the run's slots: both are passes of
  // the pool over memory of their own.
  std::optional<WantedKeys> wanted_keys;
  tbb::parallel_invoke(
      [&] {
        wanted_keys.emplace(size_t(run), [&](size_t i) -> const uint8_t* {
          const IndexRecord* rec = newest[i];
          return rec->state == IndexState::Hash ? source_of[i]->hashes.data() + rec->hash * kHashLen : nullptr;
        });
        stats.index_ms = ms_since(t0);
      },
      [&] { start(run); });
  const WantedKeys& wanted = *wanted_keys;

  // Body walk: a source copies its found rows once, into its batch buffer.
  const auto t1 = std::chrono::steady_clock::now();
  struct BodySource {
    std::optional<WantedKeys::Cursor> cursor;
    std::vector<ScanItem> batch;      // rows point into `rows` once the batch is flushed
    std::vector<size_t> starts;       // where each batch row starts in `rows`
    Bytes rows;
    uint64_t pairs = 0, found = 0;
    void add(uint32_t slot, uint64_t rank, ByteSpan value) {
      if (batch.capacity() == 0) {
        batch.reserve(kScanBatch);
        starts.reserve(kScanBatch);
      }
      batch.push_back(ScanItem{slot, rank, {}});
      starts.push_back(rows.size());
      rows.insert(rows.end(), value.begin(), value.end());
    }
    void flush_to(const std::function<void(std::span<const ScanItem>)>& f) {
      // The buffer has stopped growing: the rows can be pointed at now.
      for (size_t i = 0; i < batch.size(); ++i) {
        const size_t end = i + 1 < batch.size() ? starts[i + 1] : rows.size();
        batch[i].row = ByteSpan(rows.data() + starts[i], end - starts[i]);
      }
      // Isolated: while this walker waits for its batch it helps only with that batch, so
      // it is never held inside another source's walk that it took up meanwhile.
      tbb::this_task_arena::isolate([&] { f(batch); });
      batch.clear();
      starts.clear();
      rows.clear();
    }
    // The source is done: its last rows mapped, its buffers given back.
    void finish(const std::function<void(std::span<const ScanItem>)>& f) {
      if (!batch.empty()) flush_to(f);
      std::vector<ScanItem>().swap(batch);
      std::vector<size_t>().swap(starts);
      Bytes().swap(rows);
    }
  };
  std::vector<BodySource> body_src;
  const bool none = wanted.empty() && stand_in_wanted.empty();
  auto body = db.for_each_raw_sources(
      [&](size_t n) { body_src.resize(n); },
      [&](size_t source, ByteSpan key, ByteSpan value) {
        BodySource& src = body_src[source];
        const uint64_t rank = (uint64_t(source) << kRankShift) + ++src.pairs;
        if (none) return true;
        const uint32_t* slot = nullptr;
        if (key.size() == kHashLen) {
          if (wanted.empty()) return true;
          if (!src.cursor) src.cursor.emplace(wanted);
          slot = src.cursor->find(key.data());
        } else if (!stand_in_wanted.empty() && as_text(key).starts_with("dezuro-h-")) {
          auto it = stand_in_wanted.find(std::string(as_text(key)));
          if (it != stand_in_wanted.end()) slot = &it->second;
        }
        if (!slot) return true;
        ++src.found;
        src.add(*slot, rank, value);
        if (src.batch.size() == kScanBatch) src.flush_to(flush);
        return true;
      },
      // A table's last rows are mapped as its job ends, beside the walks still going.
      [&](size_t n, const std::function<void(size_t)>& job) {
        run_jobs(n, [&](size_t i) {
          job(i);
          body_src[i].finish(flush);
        });
      });
  if (!body.ok()) return vesk_core::Err(std::move(body).error());
  uint64_t found = 0;
  for (auto& src : body_src) {
    src.finish(flush);  // the memtable's
    found += src.found;
  }
  stats.scan_ms = ms_since(t1);
  stats.ssts = body->tables_read;
  stats.vanished = body->tables_vanished;
  stats.pairs = body->pairs_visited;
  stats.wanted = found;
  return {};
}

}  // namespace ormek_block_store
