// Window scan: the height index of a window and the rows of its run in two raw walks.
//
// Both walks see each raw pair in place (no copy per pair). The index walk keeps flat
// records in visiting order; the run is then read off a dense array of the newest record
// per window offset, which cannot be longer than the number of records. The wanted hashes
// sit in one open-addressing table over 64-byte keys kept in one arena; found rows are
// copied once into a batch arena that is reused for every batch.
#include <tbb/parallel_for.h>

#include <bit>
#include <chrono>
#include <cstring>

#include "ormek_block_store/store.hpp"

namespace ormek_block_store {

namespace {

constexpr size_t kHashLen = 64;

enum class IndexState : uint8_t { Hash, Unusable, Malformed };

// Whether an index value has a form the store writes. Values of other forms are
// malformed: where the newest one ends the run, the scan fails.
bool index_value_well_formed(ByteSpan value) { return value.size() == kHashLen; }

IndexState classify_index_value(ByteSpan value) {
  if (value.size() == kHashLen) return IndexState::Hash;
  if (value.empty() || index_value_well_formed(value)) return IndexState::Unusable;  // ends the run quietly
  return IndexState::Malformed;
}

// One index pair of the window, in visiting order; `hash` numbers its 64-byte text in the
// hash arena (Hash state only).
struct IndexRecord {
  uint64_t offset;
  size_t hash;
  IndexState state;
};

uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  return d.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Hash texts are mostly hex digits of a digest: every 8-byte word is mixed in, so keys
// that share long prefixes still spread.
uint64_t hash64(const uint8_t* k) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kHashLen; i += 8) {
    uint64_t w;
    std::memcpy(&w, k + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return h;
}

// Open-addressing map from a 64-byte key (held by the caller) to a slot number.
class WantedMap {
 public:
  explicit WantedMap(size_t n) {
    const size_t cap = std::bit_ceil(std::max<size_t>(16, n + n / 2 + 1));
    keys_.assign(cap, nullptr);
    slots_.assign(cap, 0);
    mask_ = cap - 1;
  }
  bool empty() const { return size_ == 0; }
  // A key already present gets the new slot.
  void assign(const uint8_t* key, uint32_t slot) {
    for (size_t i = hash64(key) & mask_;; i = (i + 1) & mask_) {
      if (!keys_[i]) {
        keys_[i] = key;
        slots_[i] = slot;
        ++size_;
        return;
      }
      if (std::memcmp(keys_[i], key, kHashLen) == 0) {
        slots_[i] = slot;
        return;
      }
    }
  }
  const uint32_t* find(const uint8_t* key) const {
    for (size_t i = hash64(key) & mask_;; i = (i + 1) & mask_) {
      if (!keys_[i]) return nullptr;
      if (std::memcmp(keys_[i], key, kHashLen) == 0) return &slots_[i];
    }
  }

 private:
  std::vector<const uint8_t*> keys_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0, size_ = 0;
};

}  // namespace

void parallel_for_index(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  tbb::parallel_for(size_t(0), n, [&](size_t i) { fn(i); });
}

vesk_db::DbResult<void> BlockStore::scan_window_impl(uint64_t from, uint64_t count, WindowScanStats& stats,
                                                     const std::function<void(uint64_t)>& start,
                                                     const std::function<void(std::span<const ScanItem>)>& flush) const {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t end = from > UINT64_MAX - count ? UINT64_MAX : from + count;
  const uint64_t span = end - from;

  // Index walk.
  std::vector<IndexRecord> records;
  Bytes hashes;  // 64 bytes per Hash record
  auto walked = db.for_each_raw([&](ByteSpan key, ByteSpan value) {
    if (!key.empty() && key[0] > 0x01) return false;  // this source's height keys are behind us
    if (key.size() != 9 || key[0] != 0x01) return true;
    const uint64_t h = vesk_core::load_be64(key.data() + 1);
    if (h < from || h >= end) return true;
    const IndexState state = classify_index_value(value);
    size_t at = 0;
    if (state == IndexState::Hash) {
      at = hashes.size() / kHashLen;
      hashes.insert(hashes.end(), value.begin(), value.end());
    }
    records.push_back(IndexRecord{h - from, at, state});
    return true;
  });
  if (!walked.ok()) return vesk_core::Err(std::move(walked).error());

  // The run cannot be longer than the number of records: the newest record per offset
  // below that bound, later visits replacing earlier ones.
  constexpr size_t kNone = SIZE_MAX;
  const size_t reach = size_t(std::min<uint64_t>(span, records.size()));
  std::vector<size_t> newest(reach, kNone);
  for (size_t r = 0; r < records.size(); ++r)
    if (records[r].offset < reach) newest[size_t(records[r].offset)] = r;

  WantedMap wanted(reach);
  uint64_t run = 0;
  while (run < reach) {
    const size_t r = newest[size_t(run)];
    if (r == kNone) break;
    const IndexRecord& rec = records[r];
    if (rec.state == IndexState::Malformed)
      return vesk_core::Err("height index at h=" + std::to_string(from + run) + " is not a 64-char hash");
    if (rec.state != IndexState::Hash) break;
    wanted.assign(hashes.data() + size_t(rec.hash) * kHashLen, uint32_t(run));
    ++run;
  }
  std::vector<size_t>().swap(newest);
  std::vector<IndexRecord>().swap(records);
  stats.heights = run;
  stats.index_ms = ms_since(t0);
  start(run);

  // Body walk: found rows are copied once, into an arena reused by every batch.
  const auto t1 = std::chrono::steady_clock::now();
  struct Pending {
    uint32_t slot;
    size_t at, len;
  };
  std::vector<Pending> pending;
  pending.reserve(kScanBatch);
  std::vector<ScanItem> batch;
  batch.reserve(kScanBatch);
  Bytes arena;
  arena.reserve(wanted.empty() ? 0 : kScanBatch * 512);
  auto flush_pending = [&] {
    batch.clear();
    for (const auto& p : pending) batch.push_back(ScanItem{p.slot, ByteSpan(arena.data() + p.at, p.len)});
    flush(batch);
    pending.clear();
    arena.clear();
  };
  uint64_t found = 0;
  const bool none = wanted.empty();
  auto body = db.for_each_raw([&](ByteSpan key, ByteSpan value) {
    if (none || key.size() != kHashLen) return true;
    const uint32_t* slot = wanted.find(key.data());
    if (!slot) return true;
    ++found;
    pending.push_back(Pending{*slot, arena.size(), value.size()});
    arena.insert(arena.end(), value.begin(), value.end());
    if (pending.size() == kScanBatch) flush_pending();
    return true;
  });
  if (!body.ok()) return vesk_core::Err(std::move(body).error());
  if (!pending.empty()) flush_pending();
  stats.scan_ms = ms_since(t1);
  stats.ssts = body->tables_read;
  stats.vanished = body->tables_vanished;
  stats.pairs = body->pairs_visited;
  stats.wanted = found;
  return {};
}

}  // namespace ormek_block_store
