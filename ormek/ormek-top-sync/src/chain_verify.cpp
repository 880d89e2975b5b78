// The two verifiers and their shared walk.
#include "ormek_top_sync/chain_verify.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>
#include <tbb/parallel_for.h>

#include "ormek_block_store/row.hpp"
#include "ormek_top_base/log.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top_sync::chain_verify {

using ormek_block_store::BlockStore;
using ormek_block_store::StoredBlock;
using vesk_core::Hash32;

namespace {

// The texts of a pass's failed prechecks, by number. A failure is rare, so its text is
// kept apart and the result of each height stays small: a pass holds one per height of
// its window (millions), and their allocation alone was a fifth of a sequential pass.
class PrecheckTexts {
 public:
  // The number `text` is kept under; safe from any thread.
  uint32_t add(std::string text) {
    std::lock_guard lk(mu_);
    texts_.push_back(std::move(text));
    return uint32_t(texts_.size());
  }
  const std::string& at(uint32_t number) const { return texts_[number - 1]; }

 private:
  std::mutex mu_;
  std::deque<std::string> texts_;
};

// What the walk needs of one height, computed off the walk (in parallel).
struct Checked {
  Hash32 parent{};
  // The stored hash, when it decodes AND equals the hash recomputed from the header.
  Hash32 stored{};
  uint32_t precheck = 0;  // the HeaderError display's number in the pass's texts; 0: passed
  bool has_stored = false;
};

// `hash` is header.hash() and `vdf` the header's VDF input worked out afresh, computed by
// the caller.
Checked check_block(const ormek_header::OrmekBlockHeaderV0& header, std::string_view hash_hex, const Hash32& hash,
                    const Hash32& vdf, PrecheckTexts& texts) {
  Checked c;
  if (auto e = header.precheck_with(vdf)) c.precheck = texts.add(e->to_string());
  c.parent = header.parent_hash;
  if (auto h = decode_hash_hex(hash_hex); h && *h == hash) {
    c.stored = *h;
    c.has_stored = true;
  }
  return c;
}

// Blocks read for checking, checked together: their headers are hashed several to a SIMD
// pass. One set serves every task a thread runs in a pass: a row decodes into the buffers
// an earlier header left, so reading a height allocates nothing once the set has grown.
class ReadBlocks {
 public:
  void clear() {
    n_ = 0;
    slots_.clear();
  }
  // Where the next block is read to; it counts once kept.
  ormek_header::OrmekBlockHeaderV0& header() {
    if (n_ == headers_.size()) {
      headers_.emplace_back();
      hash_hex_.emplace_back();
    }
    return headers_[n_];
  }
  std::string& hash_hex() {
    header();
    return hash_hex_[n_];
  }
  vesk_core::Bytes& row() { return row_; }
  vesk_core::Bytes& index_key() { return index_key_; }
  vesk_core::Bytes& index_value() { return index_value_; }
  // The block just read goes to `slot`.
  void keep(size_t slot) {
    slots_.push_back(slot);
    ++n_;
  }
  // place(slot, checked) for every block kept.
  template <class Place>
  void check(PrecheckTexts& texts, Place&& place) {
    hashes_.resize(n_);
    ormek_header::hash_headers(std::span(headers_.data(), n_), hashes_.data());
    // The VDF inputs precheck compares against, hashed side by side too.
    size_t bytes = 0;
    for (size_t k = 0; k < n_; ++k) bytes += 32 + headers_[k].nonce_sqisign.bytes.size();
    vdf_text_.resize(bytes);
    vdf_spans_.resize(n_);
    vdf_.resize(n_);
    uint8_t* at = vdf_text_.data();
    for (size_t k = 0; k < n_; ++k) {
      const auto& h = headers_[k];
      std::copy(h.parent_hash.begin(), h.parent_hash.end(), at);
      std::copy(h.nonce_sqisign.bytes.begin(), h.nonce_sqisign.bytes.end(), at + 32);
      vdf_spans_[k] = vesk_core::ByteSpan(at, 32 + h.nonce_sqisign.bytes.size());
      at += vdf_spans_[k].size();
    }
    vesk_blake3::hash_each(vdf_spans_, vdf_.data());
    for (size_t k = 0; k < n_; ++k) place(slots_[k], check_block(headers_[k], hash_hex_[k], hashes_[k], vdf_[k], texts));
  }

 private:
  size_t n_ = 0;
  std::vector<ormek_header::OrmekBlockHeaderV0> headers_;
  std::vector<std::string> hash_hex_;
  std::vector<size_t> slots_;
  std::vector<Hash32> hashes_, vdf_;
  vesk_core::Bytes vdf_text_;
  std::vector<vesk_core::ByteSpan> vdf_spans_;
  vesk_core::Bytes row_, index_key_, index_value_;
};

// A pass's sets, one per arena slot that runs its tasks, made on first use and freed with
// the pass. A slot is used only by the thread holding it, and the reads and checks start no
// pool work, so a thread never takes up another task while its set is in use. Plain heap
// objects held from the pass's own stack: a leak check run while a pass is still going (the
// dashboard quitting mid-verification) must see every buffer. oneTBB's per-thread container
// keeps offset pointers to its later segments, and tbbmalloc's pages are not scanned at all,
// so its sets were reported as leaked once a third thread had joined a pass.
class ReadSets {
 public:
  ReadSets() : slots_(size_t(std::max(1, tbb::this_task_arena::max_concurrency()))) {}
  ReadBlocks& local() {
    const int at = tbb::this_task_arena::current_thread_index();
    if (at >= 0 && size_t(at) < slots_.size()) return made(slots_[size_t(at)]);
    // A thread outside the arena the pass began in (not met in practice): its own set.
    std::lock_guard lk(mu_);
    return made(others_[std::this_thread::get_id()]);
  }

 private:
  static ReadBlocks& made(std::unique_ptr<ReadBlocks>& slot) {
    if (!slot) slot = std::make_unique<ReadBlocks>();
    return *slot;
  }
  std::vector<std::unique_ptr<ReadBlocks>> slots_;
  std::mutex mu_;
  std::map<std::thread::id, std::unique_ptr<ReadBlocks>> others_;
};

// The calling thread's set, emptied.
ReadBlocks& fresh_set(ReadSets& sets) {
  ReadBlocks& read = sets.local();
  read.clear();
  return read;
}

std::string hex(const Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), h.size())); }

uint64_t start_height(const BlockStore& store) { return std::max(store.base, store.verified); }

// The hash of the stored block at from - 1, when from is above base and it decodes.
std::optional<Hash32> previous_hash(const BlockStore& store, uint64_t from) {
  if (from <= store.base) return std::nullopt;
  auto b = store.get_stored_at_height(from - 1);
  if (!b) return std::nullopt;
  return decode_hash_hex(b->hash_hex);
}

// The offset of the first height the walk below stops at (n when none), found on the
// pool: a height's verdict rests only on its own result and the one below it, and a
// height whose neighbour below is absent or unchecked is never reached (that one stops
// first).
template <class RowAt>
size_t first_stop(size_t n, const std::optional<Hash32>& prev, RowAt& row) {
  constexpr size_t kStopGrain = 8192;
  std::atomic<size_t> first{n};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kStopGrain), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      if (i >= first.load(std::memory_order_relaxed)) return;
      const Checked* c = row(i);
      bool stop = !c || c->precheck || !c->has_stored;
      if (!stop && i == 0) stop = prev && c->parent != *prev;
      else if (!stop) {
        const Checked* below = row(i - 1);
        stop = below && below->has_stored && c->parent != below->stored;
      }
      if (!stop) continue;
      size_t seen = first.load(std::memory_order_relaxed);
      while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  return first.load();
}

// The shared rule over rows in height order; `row(i)` is null for an absent row.
// Returns the break, if any, and counts `checked`.
template <class RowAt>
std::optional<std::pair<uint64_t, BreakReason>> walk(uint64_t from, size_t n, std::optional<Hash32> prev,
                                                     const PrecheckTexts& texts, RowAt&& row, uint64_t& checked) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = from + i;
    const Checked* c = row(i);
    if (!c) return std::pair{h, BreakReason::missing()};
    if (c->precheck) return std::pair{h, BreakReason::precheck(texts.at(c->precheck))};
    if (prev && c->parent != *prev) return std::pair{h, BreakReason::linkage(hex(*prev), hex(c->parent), h)};
    if (!c->has_stored) return std::pair{h, BreakReason::precheck(corrupt_hash_text(h))};
    prev = c->stored;
    ++checked;
  }
  return std::nullopt;
}

// walk() over n rows, the heights below the first stop passed over: they are known to pass.
template <class RowAt>
std::optional<std::pair<uint64_t, BreakReason>> walk_from_first_stop(uint64_t from, size_t n,
                                                                     std::optional<Hash32> prev,
                                                                     const PrecheckTexts& texts, RowAt&& row,
                                                                     uint64_t& checked) {
  const size_t k = first_stop(n, prev, row);
  if (k > 0) prev = row(k - 1)->stored;
  auto brk = walk(from + k, n - k, prev, texts, [&](size_t i) { return row(k + i); }, checked);
  checked += k;
  return brk;
}

VerifyReport finish(BlockStore& store, uint64_t from, uint64_t checked,
                    std::optional<std::pair<uint64_t, BreakReason>> brk) {
  VerifyReport r{std::move(brk), from + checked, checked};
  if (r.verified_to > from) store.set_verified_to(r.verified_to);
  return r;
}

// Heights per task of a round: each task reads its height index entries with one ordered
// scan instead of a point read per height.
constexpr size_t kTaskHeights = 128;

// Checks `n` heights from `first` into out[0..n): each height's index entry from the scan,
// its row by a point read. A height the scan does not show (absent, or a scan cut short)
// is read by itself, so the outcome is that of get_stored_at_height for every height. The
// range's headers are hashed together, several to a SIMD pass.
// Returns the offset of the first height it could not read (n when none).
size_t read_range(const BlockStore& store, uint64_t first, size_t n, std::optional<Checked>* out, ReadSets& sets,
                  PrecheckTexts& texts) {
  size_t first_missing = n;
  ReadBlocks& read = fresh_set(sets);
  const auto start = ormek_block_store::height_key(first);
  auto it = store.db.iter_from(vesk_core::ByteSpan(start.data(), start.size()));
  vesk_core::Bytes& entry_key = read.index_key();
  vesk_core::Bytes& entry_value = read.index_value();
  bool entry = it.next_into(entry_key, entry_value);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = first + i;
    const auto key = ormek_block_store::height_key(h);
    const vesk_core::ByteSpan want(key.data(), key.size());
    auto before = [&](const vesk_core::Bytes& k) {
      return std::lexicographical_compare(k.begin(), k.end(), want.begin(), want.end());
    };
    while (entry && before(entry_key)) entry = it.next_into(entry_key, entry_value);
    bool found;
    if (entry && std::equal(entry_key.begin(), entry_key.end(), want.begin(), want.end())) {
      const std::string_view text = ormek_block_store::as_text(entry_value);
      found = vesk_core::is_valid_utf8(text) && store.read_block_into(text, read.header(), read.hash_hex(), read.row());
    } else {
      found = store.read_stored_at_height_into(h, read.header(), read.hash_hex(), read.row());
    }
    if (found) read.keep(i);
    else if (first_missing == n) first_missing = i;
  }
  read.check(texts, [&](size_t slot, const Checked& c) { out[slot] = c; });
  return first_missing;
}

// Rows per task when holes are read again.
constexpr size_t kTaskRows = 256;

// Heights read per parallel round: the first round small, so a frontier close to `from`
// costs few wasted reads, later ones doubling up to many tasks per thread, so the round's
// last tasks leave few threads idle.
constexpr uint64_t kFirstReadRound = 4096;
constexpr uint64_t kMaxReadRound = 65536;

}  // namespace

std::string corrupt_hash_text(uint64_t height) { return fmt::format("corrupt stored hash_hex at h={}", height); }

std::string BreakReason::to_string() const {
  switch (kind) {
    case Kind::Missing:
      return "missing (download frontier)";
    case Kind::Precheck:
      return fmt::format("precheck failed: {}", text);
    case Kind::Linkage:
      return fmt::format("parent linkage broken at h={}: header.parent_hash={} but hash(block[{}])={}", height,
                         parent_hash, height - 1, expected);
  }
  return {};
}

std::optional<Hash32> decode_hash_hex(std::string_view text) {
  Hash32 out{};
  if (!vesk_core::hex_decode_into(text, vesk_core::MutByteSpan(out.data(), out.size())).ok()) return std::nullopt;
  return out;
}

VerifyReport verify_to_parallel(BlockStore& store, uint64_t max_blocks) {
  const uint64_t from = start_height(store);
  if (max_blocks == 0) return VerifyReport{std::nullopt, from, 0};
  const uint64_t room = UINT64_MAX - from;  // heights from `from` that exist at all
  const uint64_t want = std::min(max_blocks, room);

  // Read and check the stored blocks up to the first missing height, in rounds of
  // parallel tasks; each task reads one height and keeps only what the walk needs, so no
  // round holds its blocks in memory. The first hole ends the collection, exactly as a
  // height-by-height read would (checks of heights past it are discarded); results stay in
  // height order.
  // Each round's results are made on the pool as the round starts (growing one vector
  // would fill and copy every slot on one thread), and each task reports its first hole.
  std::vector<ormek_block_store::PoolVector<std::optional<Checked>>> rounds;
  std::vector<uint64_t> bases;  // the first offset of each round
  uint64_t collected = 0;
  std::optional<std::pair<uint64_t, BreakReason>> frontier;
  const BlockStore& reader = store;
  ReadSets sets;
  PrecheckTexts texts;
  uint64_t round = kFirstReadRound;
  while (collected < want) {
    const uint64_t base = collected;
    const size_t n = size_t(std::min<uint64_t>(round, want - base));
    round = std::min(round * 2, kMaxReadRound);
    ormek_block_store::make_on_pool(rounds.emplace_back(), n);
    bases.push_back(base);
    std::optional<Checked>* const out = rounds.back().data();
    std::atomic<size_t> hole{n};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kTaskHeights), [&](const tbb::blocked_range<size_t>& r) {
      const size_t missing = read_range(reader, from + base + r.begin(), r.size(), out + r.begin(), sets, texts);
      if (missing == r.size()) return;
      size_t seen = hole.load(std::memory_order_relaxed);
      while (r.begin() + missing < seen &&
             !hole.compare_exchange_weak(seen, r.begin() + missing, std::memory_order_relaxed)) {
      }
    });
    collected = base + hole.load();
    if (hole.load() < n) {
      frontier = std::pair{from + collected, BreakReason::missing()};
      break;
    }
  }
  if (collected == 0) return VerifyReport{std::pair{from, BreakReason::missing()}, from, 0};

  uint64_t checked = 0;
  auto brk = walk_from_first_stop(from, size_t(collected), previous_hash(store, from), texts,
                                  [&](size_t i) -> const Checked* {
                                    const size_t k = size_t(std::upper_bound(bases.begin(), bases.end(), i) -
                                                            bases.begin()) - 1;
                                    return &*rounds[k][i - bases[k]];
                                  },
                                  checked);
  if (!brk) brk = std::move(frontier);
  return finish(store, from, checked, std::move(brk));
}

VerifyReport verify_sequential(BlockStore& store, uint64_t window, const LogSink& log) {
  const LogSink& sink = log ? log : LogSink(ormek_top_base::log_line);
  const uint64_t from = start_height(store);
  // Rows are decoded and checked a group at a time, their headers hashed together.
  ReadSets sets;
  PrecheckTexts texts;
  auto scan = store.scan_window_groups<Checked>(
      from, window, [&sets, &texts](std::span<const vesk_core::ByteSpan> rows, std::optional<Checked>* out) {
        ReadBlocks& read = fresh_set(sets);
        uint64_t stored_at = 0;
        for (size_t i = 0; i < rows.size(); ++i)
          if (ormek_block_store::decode_stored_row(rows[i], read.header(), read.hash_hex(), stored_at)) read.keep(i);
        read.check(texts, [&](size_t slot, const Checked& c) { out[slot] = c; });
      });
  if (!scan.ok()) {
    sink(fmt::format("[verify] sequential pass failed ({}) — per-height pass this tick", scan.error()));
    return verify_to_parallel(store, std::min(window, kParallelFallbackHeights));
  }
  auto& s = *scan;
  sink(fmt::format(
      "[verify] sequential pass: window {} heights from {} · index {} ms · scan {} ms ({} SSTs, {} vanished, "
      "{:.1f} M pairs, {} wanted bodies)",
      s.heights, from, s.index_ms, s.scan_ms, s.ssts, s.vanished, double(s.pairs) / 1e6, s.wanted));
  const uint64_t n = s.heights;
  std::optional<std::pair<uint64_t, BreakReason>> frontier;
  if (n < window) frontier = std::pair{from + n, BreakReason::missing()};
  if (n == 0) return VerifyReport{std::move(frontier), from, 0};

  // The raw walk is no snapshot: a table compacted away or a memtable written out while it
  // runs takes its rows out of sight although the index lists their heights. Every such
  // hole is read again by itself before it may count as missing.
  s.slots.resize(size_t(n));
  // Ranges with a hole are marked on the pool (holes are rare), then listed in order.
  constexpr size_t kHoleRange = 16384;
  std::vector<uint8_t> holed((size_t(n) + kHoleRange - 1) / kHoleRange, 0);
  tbb::parallel_for(size_t(0), holed.size(), [&](size_t r) {
    const size_t end = std::min(size_t(n), (r + 1) * kHoleRange);
    for (size_t i = r * kHoleRange; i < end && !holed[r]; ++i) holed[r] = !s.slots[i];
  });
  std::vector<size_t> holes;
  for (size_t r = 0; r < holed.size(); ++r)
    if (holed[r])
      for (size_t i = r * kHoleRange; i < std::min(size_t(n), (r + 1) * kHoleRange); ++i)
        if (!s.slots[i]) holes.push_back(i);
  if (!holes.empty()) {
    const BlockStore& reader = store;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, holes.size(), kTaskRows), [&](const tbb::blocked_range<size_t>& r) {
      ReadBlocks& read = fresh_set(sets);
      for (size_t k = r.begin(); k < r.end(); ++k)
        if (reader.read_stored_at_height_into(from + holes[k], read.header(), read.hash_hex(), read.row()))
          read.keep(holes[k]);
      read.check(texts, [&](size_t slot, const Checked& c) { s.slots[slot] = c; });
    });
  }

  uint64_t checked = 0;
  auto brk = walk_from_first_stop(from, size_t(n), previous_hash(store, from), texts,
                                  [&](size_t i) -> const Checked* { return s.slots[i] ? &*s.slots[i] : nullptr; },
                                  checked);
  if (!brk) brk = std::move(frontier);
  return finish(store, from, checked, std::move(brk));
}

}  // namespace ormek_top_sync::chain_verify
