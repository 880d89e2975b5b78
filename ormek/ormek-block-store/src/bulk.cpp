// Trusted bulk load and the durable commits around the write paths.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "ormek_block_store/store.hpp"

namespace ormek_block_store {

using ormek_header::OrmekBlockHeaderV0;

namespace {

// No migration beside the store, or one that ended and whose best was adopted: marker
// writes need not be held back.
bool quiet(const std::shared_ptr<MigrationShare>& m, const std::unique_lock<std::mutex>& guard) {
  if (!m) return true;
  if (guard.owns_lock()) return false;
  std::lock_guard lk(m->mu);
  return !m->running && !m->result;
}

}  // namespace

vesk_db::DbResult<uint64_t> BlockStore::bulk_write(std::vector<BatchEntry> entries, bool ingest,
                                                   std::optional<uint64_t>* synced_to) {
  take_migration_best();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BatchEntry& a, const BatchEntry& b) { return a.height < b.height; });
  auto guard = hold_index();
  const auto indexed = read_index(heights_to_read(entries, link_cache));
  uint64_t run_best = best_height;
  std::string_view run_hash = best_hash;
  bool best_moved = false;
  std::unordered_map<uint64_t, std::string_view> taken;
  taken.reserve(entries.size());
  std::vector<std::pair<uint64_t, std::string_view>> pending;
  std::vector<HeightKey> keys;
  keys.reserve(entries.size());
  std::vector<std::pair<ByteSpan, ByteSpan>> pairs;
  pairs.reserve(entries.size() * 2);
  uint64_t written = 0, conflicts = 0;
  const BatchEntry* first = nullptr;
  std::string first_existing;
  for (const BatchEntry& e : entries) {
    std::optional<std::string> existing;
    if (auto it = taken.find(e.height); it != taken.end() && it->second != e.hash)
      existing = std::string(it->second);
    else
      existing = conflict_in(indexed, e.height, e.hash);
    if (existing) {
      if (++conflicts == 1) {
        first = &e;
        first_existing = std::move(*existing);
      }
      continue;
    }
    taken.try_emplace(e.height, e.hash);
    if (link_cache.enabled) pending.emplace_back(e.height, e.hash);
    keys.push_back(height_key(e.height));
    pairs.emplace_back(as_bytes(e.hash), ByteSpan(e.row));
    pairs.emplace_back(ByteSpan(keys.back().data(), keys.back().size()), as_bytes(e.hash));
    if (e.height >= run_best) {
      run_best = e.height;
      run_hash = e.hash;
      best_moved = true;
    }
    ++written;
  }
  if (conflicts > 0) {
    log("[store] rejected " + std::to_string(conflicts) + " trusted-bulk height-index conflict(s); first h=" +
        std::to_string(first->height) + ": existing=" + std::string(short16(first_existing)) +
        " incoming=" + std::string(short16(first->hash)) +
        " \xE2\x80\x94 a skeleton/snapshot source disagreed with an already-indexed height; skipped rather than "
        "silently overwritten (would have wedged the spine)");
  }
  if (pairs.empty()) return written;
  pause_point("batch-write");
  // The marker writes that follow the batch: the best marker as persist_best would write
  // it, and the synced watermark where advance_synced will stop (the heights of this
  // batch, then whatever the index holds above them). Returns where it stops.
  Bytes best(8 + run_hash.size());
  uint8_t to_be[8];
  auto add_markers = [&](std::vector<std::pair<ByteSpan, ByteSpan>>& out) {
    vesk_core::store_be64(best.data(), run_best);
    std::memcpy(best.data() + 8, run_hash.data(), run_hash.size());
    out.emplace_back(ByteSpan(kBestKey.data(), kBestKey.size()), ByteSpan(best));
    uint64_t to = std::max(synced, base);
    auto held = [&](uint64_t h) { return taken.contains(h) || has_height(h); };
    if (held(to)) {
      while (to != UINT64_MAX && held(to)) ++to;
      vesk_core::store_be64(to_be, to);
      out.emplace_back(ByteSpan(kSyncedKey.data(), kSyncedKey.size()), ByteSpan(to_be, 8));
    }
    return to;
  };
  // Accepted: the store's fields follow the write, the markers already out with it.
  auto adopt = [&](uint64_t to) {
    if (best_moved) {
      best_height = run_best;
      best_hash.assign(run_hash);
    }
    *synced_to = to;
    for (const auto& [h, hash] : pending) link_cache.record(h, hash);
    return written;
  };
  if (ingest) {
    // One sorted table: keys in byte order (height keys, 0x01..., come first). A key
    // written twice keeps its last value, as a batch write would.
    std::vector<size_t> order(pairs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto less = [&](size_t a, size_t b) {
      return std::lexicographical_compare(pairs[a].first.begin(), pairs[a].first.end(), pairs[b].first.begin(),
                                          pairs[b].first.end());
    };
    std::stable_sort(order.begin(), order.end(), less);
    // The pairs point into the encoded rows and keys, which outlive the ingest.
    std::vector<std::pair<ByteSpan, ByteSpan>> sorted;
    sorted.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && !less(order[i], order[i + 1])) continue;  // a later copy follows
      sorted.push_back(pairs[order[i]]);
    }
    // Reads look in the memtable before any table, so a key still held there (a header-only
    // row of the same hash, say) would hide the ingested value: write it out first. Other
    // keys there (rows of other blocks, say) hide nothing, and a flush per batch would cost
    // a table and its syncs each time.
    if (db.memtable_holds_any(sorted)) {
      if (auto r = db.flush(); !r.ok()) return vesk_core::Err(std::move(r).error());
    }
    if (auto r = db.ingest_sorted_spans(sorted); !r.ok()) return vesk_core::Err(std::move(r).error());
    // Both markers in one logged batch: the durable commit then needs one log sync, not two.
    if (synced_to && quiet(migration, guard)) {
      std::vector<std::pair<ByteSpan, ByteSpan>> markers;
      const uint64_t to = add_markers(markers);
      if (db.batch_put(markers).ok()) return adopt(to);
    }
  } else if (synced_to && quiet(migration, guard)) {
    const uint64_t to = add_markers(pairs);
    if (auto r = db.batch_put(pairs); !r.ok()) return vesk_core::Err(std::move(r).error());
    return adopt(to);
  } else {
    if (auto r = db.batch_put(pairs); !r.ok()) return vesk_core::Err(std::move(r).error());
  }
  if (guard.owns_lock()) guard.unlock();
  if (best_moved) {
    best_height = run_best;
    best_hash.assign(run_hash);
  }
  persist_best();
  for (const auto& [h, hash] : pending) link_cache.record(h, hash);
  return written;
}

uint64_t BlockStore::put_blocks_bulk_trusted(std::span<const OrmekBlockHeaderV0> headers) {
  if (headers.empty()) return 0;
  auto r = bulk_write(encode_batch(headers), false);
  return r.ok() ? *r : 0;
}

vesk_db::DbResult<uint64_t> BlockStore::make_durable(uint64_t count, bool fsync, std::optional<uint64_t> synced_to) {
  // With the watermark already in the batch the advance has nothing left to write: it
  // reads one height, and the second log sync finds nothing new.
  auto advance = [&] {
    if (synced_to) synced = *synced_to;
    advance_synced();
  };
  if (!fsync) {
    advance();
    pause_point("advance");
    return count;
  }
  pause_point("sync-1");
  if (auto r = db.sync_wal(); !r.ok()) return vesk_core::Err(std::move(r).error());
  const uint64_t logged = db.wal_bytes();
  advance();
  pause_point("advance");
  // Nothing logged since the first sync (the watermark went out with the batch): the
  // second would only wait for the device again.
  if (!synced_to || db.wal_bytes() != logged) {
    if (auto r = db.sync_wal(); !r.ok()) return vesk_core::Err(std::move(r).error());
  }
  pause_point("sync-2");
  return count;
}

vesk_db::DbResult<uint64_t> BlockStore::commit_bulk_trusted_durable(std::span<const OrmekBlockHeaderV0> headers,
                                                                    bool fsync) {
  return commit_bulk_trusted_durable(headers, {}, fsync);
}

vesk_db::DbResult<uint64_t> BlockStore::commit_bulk_trusted_durable(std::span<const OrmekBlockHeaderV0> headers,
                                                                    std::span<const ormek_header::Hash32> ids,
                                                                    bool fsync) {
  if (headers.empty()) return uint64_t{0};
  vesk_db::DbResult<uint64_t> count = uint64_t{0};
  std::optional<uint64_t> synced_to;
  if (sst_ingest) {
    // The ingest path runs the bulk load's conflict tests too: an indexed height never
    // silently takes another hash.
    auto ingested = bulk_write(encode_batch(headers, ids), true, &synced_to);
    if (ingested.ok()) {
      count = *ingested;
    } else {
      log("[store] SST ingest failed (" + ingested.error() + ") - batch_put fallback (" +
          std::to_string(headers.size()) + " blocks)");
      count = bulk_write(encode_batch(headers, ids), false, &synced_to);
    }
  } else {
    count = bulk_write(encode_batch(headers, ids), false, &synced_to);
  }
  if (!count.ok()) return count;
  return make_durable(*count, fsync, synced_to);
}

vesk_db::DbResult<uint64_t> BlockStore::commit_batch_durable(std::span<const OrmekBlockHeaderV0> headers, bool fsync) {
  return commit_batch_durable(headers, {}, fsync);
}

vesk_db::DbResult<uint64_t> BlockStore::commit_batch_durable(std::span<const OrmekBlockHeaderV0> headers,
                                                             std::span<const ormek_header::Hash32> ids, bool fsync) {
  if (headers.empty()) return uint64_t{0};
  auto count = put_blocks_batch_checked(headers, ids);
  if (!count.ok()) return vesk_core::Err(std::move(count).error());
  return make_durable(*count, fsync);
}

}  // namespace ormek_block_store
