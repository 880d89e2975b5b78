// Guarded writes: fork-overwrite and linkage tests, single, raw and batched writes.
#include <algorithm>
#include <exception>
#include <thread>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <unordered_map>
#include <unordered_set>

#include "ormek_block_store/store.hpp"
#include "vesk_core/text.hpp"

namespace ormek_block_store {

using ormek_header::OrmekBlockHeaderV0;

namespace {

std::string parent_text(const OrmekBlockHeaderV0& h) { return hash_text_of(h.parent_hash); }

// Bytes from 0x20 up, other than the quote and backslash, pass through unchanged, so UTF-8 text
// survives. The unsigned loop variable matters here: as a signed char, a byte of 0x80 or more
// would test below 0x20 and give a negative index into hex. Height 7, hash ab and time 5 give
// {"h":7,"hash":"ab","ts":5}.
std::string json_row(uint64_t h, std::string_view hash, uint64_t ts) {
  std::string out = "{\"h\":" + std::to_string(h) + ",\"hash\":\"";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : hash) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += "\",\"ts\":" + std::to_string(ts) + "}";
  return out;
}

void encode_chunk(std::span<const OrmekBlockHeaderV0> chunk, std::span<const ormek_header::Hash32> given,
                  std::vector<BatchEntry>& out) {
  out.reserve(chunk.size());
  // The ids side by side, a SIMD lane each: a header text of a few chunks alone would
  // leave most lanes idle. Ids the caller made already are taken as they are.
  std::vector<ormek_header::Hash32> made;
  if (given.empty()) {
    made.resize(chunk.size());
    ormek_header::hash_headers(chunk, made.data());
  }
  const std::span<const ormek_header::Hash32> ids = given.empty() ? std::span<const ormek_header::Hash32>(made) : given;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const OrmekBlockHeaderV0& h = chunk[i];
    std::string hash = hash_text_of(ids[i]);
    auto row = encode_stored_block(h, hash, 0);  // the row of {h, hash, 0}, without copying h
    // A header that cannot be encoded is left out, so the result may be shorter than the chunk.
    // Its child in the same batch then finds no parent there and is checked against the cache or
    // the store instead.
    if (!row.ok()) continue;
    out.push_back(BatchEntry{h.height, std::move(hash), parent_text(h), std::move(row).value()});
  }
}

}  // namespace

// Dividing with rounding up can leave fewer chunks than planned, so the count is derived again
// from the chunk size. For n = 5 and four planned workers the chunk is 2 and three workers suffice
// (2, 2, 1); a fourth would start past the end.
size_t encode_workers_for(size_t n, size_t processors) noexcept {
  if (n == 0) return 0;
  const size_t planned = std::min({processors == 0 ? size_t{4} : processors, n, kMaxEncodeWorkers});
  const size_t chunk = (n + planned - 1) / planned;
  return (n + chunk - 1) / chunk;
}

std::vector<BatchEntry> BlockStore::encode_batch(std::span<const OrmekBlockHeaderV0> headers) const {
  return encode_batch(headers, {});
}

std::vector<BatchEntry> BlockStore::encode_batch(std::span<const OrmekBlockHeaderV0> headers,
                                                 std::span<const ormek_header::Hash32> ids) const {
  const size_t n = headers.size();
  if (n == 0) return {};
  if (!ids.empty() && ids.size() != n) ids = {};  // not one id a header: made here instead
  // A nonzero processors setting overrides the hardware count, and a hardware count of 0, meaning
  // unknown, is taken as 4.
  const size_t procs = processors ? processors : std::thread::hardware_concurrency();
  const size_t planned = std::min({procs == 0 ? size_t{4} : procs, n, kMaxEncodeWorkers});
  const size_t chunk = (n + planned - 1) / planned;
  const size_t workers = (n + chunk - 1) / chunk;
  std::vector<std::vector<BatchEntry>> parts(workers);
  // Each job writes to its own element of parts, so the jobs need no lock. Exceptions are caught
  // inside, so one failed chunk does not stop the others.
  auto job = [&](size_t w) {
    try {
      const size_t at = w * chunk, len = std::min(chunk, n - w * chunk);
      encode_chunk(headers.subspan(at, len), ids.empty() ? ids : ids.subspan(at, len), parts[w]);
    } catch (...) {
      parts[w].clear();  // a failed worker loses its own chunk only
    }
  };
  if (workers == 1) {
    job(0);
  } else {
    // The chunks as jobs of the process's kept pool (the calling thread takes part): a
    // thread started per chunk and call cost more than its chunk on a busy machine, and
    // each new one warmed its buffers again.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, workers, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t w = r.begin(); w != r.end(); ++w) job(w);
                      },
                      tbb::simple_partitioner());
  }  // every job is done here
  // Joining the parts by worker number keeps the order of the headers, however the jobs were
  // scheduled. The stable sort in the batch write depends on this to let the earlier of two
  // headers at one height win.
  std::vector<BatchEntry> out;
  out.reserve(n);
  for (auto& p : parts)
    for (auto& e : p) out.push_back(std::move(e));
  return out;
}

namespace {

// What an index value read at height `h` means for a block `hash`: the other block's text,
// or nothing when it names this block, is not text, or is the legacy import's stand-in.
std::optional<std::string> held_conflict(ByteSpan value, uint64_t h, std::string_view hash) {
  const std::string_view held = as_text(value);
  if (held == hash || !vesk_core::is_valid_utf8(held) || is_legacy_fallback(held, h)) return std::nullopt;
  return std::string(held);
}

}  // namespace

// The entries must be sorted by height, since only neighbouring duplicates are skipped. Heights
// the cache can answer are left out, because conflict_in asks the cache first. Sorted heights 5,
// 5, 6, 7 with 6 cached give 5 and 7.
std::vector<uint64_t> heights_to_read(const std::vector<BatchEntry>& sorted, const LinkCache& cache) {
  std::vector<uint64_t> out;
  out.reserve(sorted.size());
  for (const BatchEntry& e : sorted) {
    if (!out.empty() && out.back() == e.height) continue;
    if (cache.find(e.height)) continue;
    out.push_back(e.height);
  }
  return out;
}

std::optional<std::string> BlockStore::height_index_conflict(uint64_t h, std::string_view hash) const {
  const auto k = height_key(h);
  auto r = db.get(ByteSpan(k.data(), k.size()));
  if (!r.ok() || !r->has_value()) return std::nullopt;
  return held_conflict(**r, h, hash);
}

// The cache answers only for heights it has seen: entries can stand above the best (after
// a reset, after put_block filled in a missing entry, while a migration runs), so any
// other height is read.
std::optional<std::string> BlockStore::height_index_conflict_cached(uint64_t h, std::string_view hash) const {
  if (auto cached = link_cache.find(h)) {
    if (*cached != hash) return std::string(*cached);
    return std::nullopt;
  }
  return height_index_conflict(h, hash);
}

// Heights must be ascending, as the first and last are taken as the bounds. A height without an
// entry is absent from the result, while the ordered walk may add heights in between that were not
// asked for.
std::unordered_map<uint64_t, Bytes> BlockStore::read_index(std::span<const uint64_t> heights) const {
  std::unordered_map<uint64_t, Bytes> out;
  if (heights.empty()) return out;
  const uint64_t lo = heights.front(), hi = heights.back();
  // The walk is chosen for at least 64 heights spread over less than four times their number. For
  // 100 heights starting at 1000, a last height of 1399 gives 399 < 400 and a walk; 1400 gives
  // point reads.
  if (heights.size() >= 64 && hi - lo < 4 * uint64_t(heights.size())) {
    // Close together: one ordered walk over their stretch of the index beats a point read
    // per height. It sees the newest values, as reads do.
    out.reserve(heights.size());
    const auto k = height_key(lo);
    auto it = db.iter_from(ByteSpan(k.data(), k.size()));
    while (auto kv = it.next()) {
      const Bytes& key = kv->first;
      if (key.empty() || key[0] != 0x01) break;
      if (key.size() != 9) continue;
      const uint64_t h = vesk_core::load_be64(key.data() + 1);
      if (h > hi) break;
      out.emplace(h, std::move(kv->second));
    }
    return out;
  }
  out.reserve(heights.size());
  for (uint64_t h : heights) {
    const auto k = height_key(h);
    auto r = db.get(ByteSpan(k.data(), k.size()));
    if (r.ok() && r->has_value()) out.emplace(h, std::move(**r));
  }
  return out;
}

// Gives the answer of height_index_conflict_cached without a database read per entry. It relies on
// read having been filled for the heights the cache did not hold, since a height found in neither
// counts as free.
std::optional<std::string> BlockStore::conflict_in(const std::unordered_map<uint64_t, Bytes>& read, uint64_t h,
                                                   std::string_view hash) const {
  if (auto cached = link_cache.find(h)) {
    if (*cached != hash) return std::string(*cached);
    return std::nullopt;
  }
  auto it = read.find(h);
  if (it == read.end()) return std::nullopt;
  return held_conflict(it->second, h, hash);
}

// Checks a block against its stored neighbours and returns the reason for refusal, or nothing when
// it fits. Hashes are compared without regard to ASCII letter case, since the texts may differ in
// that alone.
std::optional<std::string> BlockStore::linkage_conflict(uint64_t h, std::string_view hash,
                                                        std::string_view parent) const {
  // The block at base has nothing below it to link to, so the parent test starts one height
  // higher. With base 10, height 10 passes without a parent, while height 11 needs a decodable
  // block at 10.
  if (h > base) {
    auto below = get_stored_at_height(h - 1);
    if (!below)
      return "parent h=" + std::to_string(h - 1) +
             " not yet stored (strict downward-linkage: refusing out-of-order squatter)";
    if (!ascii_iequal(below->hash_hex, parent))
      return "parent h=" + std::to_string(h - 1) + " hash=" + std::string(short16(below->hash_hex)) +
             " but incoming parent_hash=" + std::string(short16(parent));
  }
  // A stored child is looked for only up to synced, the first open height. With synced at 20, a
  // block for 20 is also held against 21 if that is stored, which keeps a gap from being closed by
  // a block its child does not name. At UINT64_MAX there is no next height, so h stands in to
  // avoid wrapping to 0.
  if (h <= synced) {
    const uint64_t up = h == UINT64_MAX ? h : h + 1;
    if (auto child = get_stored_at_height(up)) {
      const std::string expected = parent_text(child->header);
      if (!ascii_iequal(expected, hash))
        return "child h=" + std::to_string(up) + " expects parent=" + std::string(short16(expected)) +
               " but incoming hash=" + std::string(short16(hash));
    }
  }
  return std::nullopt;
}

// Returns true when something was written, false when the block was refused or already stored, and
// an error when the database fails. Tests come before writes, and a running migration's lock
// covers both, so the index cannot change in between.
vesk_db::DbResult<bool> BlockStore::put_block(OrmekBlockHeaderV0 header) {
  // This locks the migration's mutex itself, so it must come before hold_index. It also makes sure
  // the height comparison below sees a best the migration found.
  take_migration_best();
  const std::string hash = block_hash_text(header);
  const uint64_t h = header.height;
  auto guard = hold_index();
  if (auto existing = height_index_conflict(h, hash)) {
    log("[store] rejected height-index fork overwrite at h=" + std::to_string(h) +
        ": existing=" + std::string(short16(*existing)) + " incoming=" + std::string(short16(hash)));
    return false;
  }
  if (auto detail = linkage_conflict(h, hash, parent_text(header))) {
    log("[store] rejected unlinked header at h=" + std::to_string(h) + ": " + *detail);
    return false;
  }
  auto row = db.get(as_bytes(hash));
  if (!row.ok()) return vesk_core::Err(std::move(row).error());
  const auto key = height_key(h);
  const ByteSpan hk(key.data(), key.size());
  // A header-only row of the legacy import (or a damaged row) is no stored block: the
  // full block replaces it, else the block is never filled in and its child never links.
  if (!row->has_value() || !decode_stored_block(**row)) {
    StoredBlock b{std::move(header), hash, now_secs ? now_secs() : 0};
    auto bytes = encode_stored_block(b);
    if (!bytes.ok()) return vesk_core::Err("serialize: " + bytes.error());
    // The row goes in before the index entry, so the index does not name a block whose row is not
    // yet written. If the second write fails, a later call finds the row and adds the entry alone.
    if (auto w = db.put(as_bytes(hash), *bytes); !w.ok()) return vesk_core::Err(std::move(w).error());
    if (auto w = db.put(hk, as_bytes(hash)); !w.ok()) return vesk_core::Err(std::move(w).error());
    // persist_best takes the same mutex, so holding it any longer would deadlock this thread.
    if (guard.owns_lock()) guard.unlock();
    // Equality counts too: best_height starts at 0, and with a strict test a first block at height
    // 0 would never set the best hash.
    if (h >= best_height) {
      best_height = h;
      best_hash = hash;
      persist_best();
    }
    advance_synced();
    return true;
  }
  auto idx = db.get(hk);
  if (idx.ok() && idx->has_value() && !is_legacy_fallback(as_text(**idx), h)) return false;
  if (auto w = db.put(hk, as_bytes(hash)); !w.ok()) return vesk_core::Err(std::move(w).error());
  if (guard.owns_lock()) guard.unlock();
  advance_synced();
  return true;
}

// Stores a small JSON row for a block whose header is not at hand. There is no parent to compare,
// so linkage is not tested; only the height index is. An existing row under the hash is never
// overwritten, even if its index entry is missing.
vesk_db::DbResult<bool> BlockStore::put_block_raw(uint64_t h, std::string_view hash) {
  take_migration_best();
  auto guard = hold_index();
  if (auto existing = height_index_conflict(h, hash)) {
    log("[store] rejected raw height-index fork overwrite at h=" + std::to_string(h) +
        ": existing=" + std::string(short16(*existing)) + " incoming=" + std::string(short16(hash)));
    return false;
  }
  auto row = db.get(as_bytes(hash));
  if (!row.ok()) return vesk_core::Err(std::move(row).error());
  if (row->has_value()) return false;
  const std::string json = json_row(h, hash, now_secs ? now_secs() : 0);
  if (auto w = db.put(as_bytes(hash), as_bytes(json)); !w.ok()) return vesk_core::Err(std::move(w).error());
  const auto key = height_key(h);
  if (auto w = db.put(ByteSpan(key.data(), key.size()), as_bytes(hash)); !w.ok())
    return vesk_core::Err(std::move(w).error());
  if (guard.owns_lock()) guard.unlock();
  if (h >= best_height) {
    best_height = h;
    best_hash.assign(hash);
    persist_best();
  }
  advance_synced();
  return true;
}

// An error becomes 0 here, the same as a batch in which nothing was accepted. Use the checked form
// to tell them apart.
size_t BlockStore::put_blocks_batch(std::span<const OrmekBlockHeaderV0> headers) {
  auto r = put_blocks_batch_checked(headers);
  return r.ok() ? *r : 0;
}

vesk_db::DbResult<size_t> BlockStore::put_blocks_batch_checked(std::span<const OrmekBlockHeaderV0> headers) {
  return put_blocks_batch_checked(headers, {});
}

vesk_db::DbResult<size_t> BlockStore::put_blocks_batch_checked(std::span<const OrmekBlockHeaderV0> headers,
                                                               std::span<const ormek_header::Hash32> ids) {
  if (headers.empty()) return size_t{0};
  take_migration_best();
  // The hash views kept below in accepted_at, run_hash, pending and writes point into these
  // entries, so the vector must not change once it is sorted. Sorting puts each parent ahead of
  // its child.
  std::vector<BatchEntry> entries = encode_batch(headers, ids);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BatchEntry& a, const BatchEntry& b) { return a.height < b.height; });
  auto guard = hold_index();
  const auto indexed = read_index(heights_to_read(entries, link_cache));

  std::unordered_set<uint64_t> heights;
  heights.reserve(entries.size());
  for (const auto& e : entries) heights.insert(e.height);
  std::unordered_map<uint64_t, std::string_view> accepted_at;
  accepted_at.reserve(entries.size());
  uint64_t run_best = best_height;
  std::string_view run_hash = best_hash;
  bool best_moved = false;
  std::vector<std::pair<uint64_t, std::string_view>> pending;
  std::vector<std::pair<ByteSpan, ByteSpan>> writes;
  writes.reserve(entries.size() * 2);
  std::vector<HeightKey> keys;
  // The reservation is needed for more than speed: writes holds pointers into keys, and a
  // reallocation would leave them dangling.
  keys.reserve(entries.size());
  size_t accepted = 0, rejected = 0;
  std::optional<std::pair<const BatchEntry*, std::string>> first_rejection;

  for (const BatchEntry& e : entries) {
    std::optional<std::string> detail;
    const uint64_t h = e.height;
    // The tests run from nearest to farthest: this batch, the index, the parent in this batch, the
    // cached parent, then the store. With synced 5 and heights 5, 6 and 8, block 5 is checked in
    // the store, 6 against the accepted 5, and 8 against a cached or stored 7.
    if (auto it = accepted_at.find(h); it != accepted_at.end() && it->second != e.hash) {
      detail = std::string(it->second);
    } else if (auto held = conflict_in(indexed, h, e.hash)) {
      detail = std::move(held);
    } else if (auto prev = h > base ? accepted_at.find(h - 1) : accepted_at.end(); prev != accepted_at.end()) {
      if (!ascii_iequal(prev->second, e.parent))
        detail = "batch parent h=" + std::to_string(h - 1) + " hash=" + std::string(short16(prev->second)) +
                 " but incoming parent_hash=" + std::string(short16(e.parent));
    } else if (h > base && heights.count(h - 1)) {
      detail = "batch parent h=" + std::to_string(h - 1) + " was rejected or missing";
    } else if (auto cached = (h > base && h > synced) ? link_cache.find(h - 1) : std::nullopt; cached) {
      if (!ascii_iequal(*cached, e.parent))
        detail = "cached parent h=" + std::to_string(h - 1) + " hash=" + std::string(short16(*cached)) +
                 " but incoming parent_hash=" + std::string(short16(e.parent));
    } else {
      detail = linkage_conflict(h, e.hash, e.parent);
    }
    if (detail) {
      ++rejected;
      // Only the first refusal is kept in full, so a long run of refused headers gives one log
      // line with a count.
      if (!first_rejection) first_rejection.emplace(&e, std::move(*detail));
      continue;
    }
    accepted_at.try_emplace(h, e.hash);
    if (link_cache.enabled) pending.emplace_back(h, e.hash);
    keys.push_back(height_key(h));
    writes.emplace_back(as_bytes(e.hash), ByteSpan(e.row));
    writes.emplace_back(ByteSpan(keys.back().data(), keys.back().size()), as_bytes(e.hash));
    if (h >= run_best) {
      run_best = h;
      run_hash = e.hash;
      best_moved = true;
    }
    ++accepted;
  }
  if (rejected > 0) {
    log("[store] rejected " + std::to_string(rejected) + " batch header conflict(s); first h=" +
        std::to_string(first_rejection->first->height) + ": detail=" + first_rejection->second +
        " incoming=" + std::string(short16(first_rejection->first->hash)));
  }
  if (writes.empty()) return size_t{0};
  pause_point("batch-write");
  // Rows and index entries of the whole batch go in one call. On failure the method returns before
  // the best and the cache are touched, so neither names a block from the failed write.
  if (auto w = db.batch_put(writes); !w.ok()) return vesk_core::Err(std::move(w).error());
  if (guard.owns_lock()) guard.unlock();
  // When the best did not move, run_hash still views best_hash itself, so the assignment is
  // skipped.
  if (best_moved) {
    best_height = run_best;
    best_hash.assign(run_hash);
  }
  persist_best();
  // Links are recorded only after the write has succeeded, since later calls trust the cache
  // without reading the index. Synced is not moved here, unlike in put_block; advance_synced does
  // that.
  for (const auto& [h, hash] : pending) link_cache.record(h, hash);
  return accepted;
}

}  // namespace ormek_block_store
