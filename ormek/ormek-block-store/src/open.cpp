// Open: engine, meta keys, index migration, frontier; the watchdog around it.
#include <future>
#include <algorithm>
#include <thread>
#include <unordered_set>

#include "ormek_block_store/store.hpp"
#include "vesk_core/text.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_block_store {

namespace {

std::optional<Bytes> read_meta(const vesk_db::Database& db, std::span<const uint8_t> key) {
  auto r = db.get(ByteSpan(key.data(), key.size()));
  if (!r.ok() || !r->has_value()) return std::nullopt;
  return std::move(**r);
}

uint64_t read_u64_meta(const vesk_db::Database& db, std::span<const uint8_t> key) {
  auto v = read_meta(db, key);
  return v && v->size() == 8 ? vesk_core::load_be64(v->data()) : 0;
}

}  // namespace

std::pair<uint64_t, std::string> BlockStore::migrate_index(vesk_db::Database db,
                                                           const std::shared_ptr<MigrationShare>& share) {
  uint64_t best = 0;
  std::string best_hash;
  // A pass cut short leaves its progress marker: the index entries met then are its own,
  // and the rows up to the marker are indexed already.
  const std::optional<Bytes> progress = read_meta(db, kMigrateKey);
  bool index_exists = false;
  std::vector<std::pair<HeightKey, Bytes>> queue;
  std::unordered_set<uint64_t> own;  // heights this pass (or the one it resumes) indexed
  uint64_t decoded = 0;
  Bytes last_key;
  auto flush_queue = [&] {
    std::unique_lock<std::mutex> lk;
    if (share) lk = std::unique_lock(share->mu);
    if (share && share->index_moved) queue.clear();  // a new chain: these rows index nothing
    for (const auto& [k, v] : queue) {
      const uint64_t h = vesk_core::load_be64(k.data() + 1);
      const ByteSpan key(k.data(), k.size());
      // The store's own entries stand: the same test as its writes, except against the
      // entries of this pass, where the last row in key order wins.
      if (!own.contains(h)) {
        auto held = db.get(key);
        if (held.ok() && held->has_value()) {
          const std::string_view t = as_text(**held);
          if (t != as_text(v) && vesk_core::is_valid_utf8(t) && !is_legacy_fallback(t, h)) continue;
        }
        own.insert(h);
      }
      (void)db.put(key, v);
    }
    queue.clear();
    if (!index_exists && !last_key.empty()) (void)db.put(ByteSpan(kMigrateKey.data(), kMigrateKey.size()), last_key);
  };
  {
    auto it = db.iter();
    while (auto kv = it.next()) {
      const Bytes& key = kv->first;
      if (!key.empty() && key[0] == 0x01) {
        if (!progress) index_exists = true;
        continue;
      }
      if (!key.empty() && key[0] == 0x02) continue;
      auto row = decode_stored_block(kv->second);
      if (!row) continue;
      const uint64_t h = row->header.height;
      if (h >= best) {
        best = h;
        best_hash = std::move(row->hash_hex);
      }
      if (!index_exists) {
        if (progress && !std::ranges::lexicographical_compare(*progress, key)) {  // at or before the marker
          own.insert(h);
        } else {
          queue.emplace_back(height_key(h), key);
          last_key = key;
        }
      }
      if (++decoded % kMigrateFlushRows == 0) {
        flush_queue();
        pause_point("migrate-flush");
      }
    }
  }  // the walk's view of the engine is gone
  pause_point("migrate-walked");
  flush_queue();
  // The best marker goes out once, after the last index entry, together with the end of
  // the progress marker: a pass cut short leaves no best marker and is resumed.
  auto finish = [&](uint64_t h, std::string_view hash) {
    Bytes v(8 + hash.size());
    vesk_core::store_be64(v.data(), h);
    std::memcpy(v.data() + 8, hash.data(), hash.size());
    const std::vector<std::pair<ByteSpan, ByteSpan>> pairs{
        {ByteSpan(kBestKey.data(), kBestKey.size()), ByteSpan(v)},
        {ByteSpan(kMigrateKey.data(), kMigrateKey.size()), ByteSpan()}};
    (void)db.batch_put(pairs);
  };
  if (!share) {
    finish(best, best_hash);
    return {best, best_hash};
  }
  pause_point("migrate-end");
  std::lock_guard lk(share->mu);
  uint64_t h = best;
  std::string hash = best_hash;
  if (share->reset) {
    h = share->held ? share->held_height : 0;
    hash = share->held ? share->held_hash : std::string();
  } else if (share->held && share->held_height >= best) {
    h = share->held_height;
    hash = share->held_hash;
  }
  finish(h, hash);
  if (!share->reset) share->result.emplace(best, best_hash);
  // The engine is released before the end is seen: a store closed right after it can be
  // opened again at once instead of finding the directory still locked by this pass.
  { const vesk_db::Database gone = std::move(db); }
  share->running = false;
  return {best, best_hash};
}

vesk_db::DbResult<BlockStore> BlockStore::open(const std::filesystem::path& dir) {
  return open_inner(dir, false, nullptr);
}

vesk_db::DbResult<BlockStore> BlockStore::open_blocking(const std::filesystem::path& dir) {
  return open_inner(dir, true, nullptr);
}

vesk_db::DbResult<BlockStore> BlockStore::open_inner(const std::filesystem::path& dir, bool blocking,
                                                     const std::shared_ptr<OpenProgress>& progress) {
  if (dir.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return vesk_core::Err("mkdir: " + vesk_db::os_error_text(ec.value()));
  }
  pause_point("open");
  vesk_db::Database::Progress sink;
  if (progress) {
    sink = [progress](uint64_t replayed, uint64_t total) {
      progress->replayed.store(replayed, std::memory_order_relaxed);
      progress->total.store(total, std::memory_order_relaxed);
      pause_point("replay");
    };
  }
  auto opened = vesk_db::Database::open_with_progress(dir, sink);
  if (!opened.ok()) return vesk_core::Err(std::move(opened).error());
  BlockStore store(std::move(opened).value());

  if (auto b = read_meta(store.db, kBestKey); b && b->size() >= 8) {
    store.best_height = vesk_core::load_be64(b->data());
    store.best_hash = utf8_lossy(ByteSpan(b->data() + 8, b->size() - 8));
  } else if (blocking) {
    auto [h, hash] = migrate_index(store.db);
    store.best_height = h;
    store.best_hash = std::move(hash);
  } else {
    auto share = std::make_shared<MigrationShare>();
    try {
      std::thread([db = store.db, share]() mutable {
        vesk_core::set_current_thread_name("ormek-bs-migrate");
        try {
          migrate_index(std::move(db), share);
        } catch (...) {
          std::lock_guard lk(share->mu);
          share->running = false;
        }
      }).detach();
      store.migration = share;
    } catch (const std::exception&) {
      // No thread: the marker stays missing and the next open tries again.
    }
  }

  store.synced = read_u64_meta(store.db, kSyncedKey);
  if (auto a = read_meta(store.db, kAnchorKey); a && a->size() == 40) {
    FoldAnchor fa;
    fa.height = vesk_core::load_be64(a->data());
    std::memcpy(fa.hash.data(), a->data() + 8, 32);
    store.fold_anchor = fa;
  }
  const uint64_t stored_verified = read_u64_meta(store.db, kVerifiedKey);
  if (auto g = read_meta(store.db, kGenesisKey)) store.genesis = utf8_lossy(*g);
  store.verified = std::min(stored_verified, store.frontier());
  store.sst_ingest = store_switch("ORMEK_DB_SST_INGEST");
  store.link_cache.enabled = store_switch("ORMEK_COMMIT_PARENT_CACHE");
  store.advance_synced();
  return store;
}

vesk_db::DbResult<BlockStore> BlockStore::open_with_timeout(const std::filesystem::path& dir, uint64_t timeout_secs,
                                                            const WatchdogTiming& timing) {
  return open_with_timeout_and_progress(dir, timeout_secs, nullptr, timing);
}

vesk_db::DbResult<BlockStore> BlockStore::open_with_timeout_and_progress(const std::filesystem::path& dir,
                                                                         uint64_t timeout_secs,
                                                                         std::shared_ptr<OpenProgress> progress,
                                                                         const WatchdogTiming& timing) {
  using Clock = std::chrono::steady_clock;
  std::promise<vesk_db::DbResult<BlockStore>> promise;
  std::future<vesk_db::DbResult<BlockStore>> result = promise.get_future();
  try {
    std::thread([path = dir, progress, promise = std::move(promise)]() mutable {
      vesk_core::set_current_thread_name("ormek-bs-open");
      try {
        auto r = open_inner(path, false, progress);
        if (progress) progress->mark_finished();
        // After the watchdog gave up nobody holds the future: the store (or the error)
        // is dropped with the promise when this thread ends, which closes a late store.
        promise.set_value(std::move(r));
      } catch (...) {
        // The promise ends unfulfilled: the watchdog reports the opener lost.
      }
    }).detach();
  } catch (const std::system_error& e) {
    return vesk_core::Err("spawn open watchdog: " + vesk_db::os_error_text(e.code().value()));
  }

  const auto start = Clock::now();
  const bool no_deadline = timeout_secs >= kNoTimeout;
  const auto unit = std::chrono::duration_cast<Clock::duration>(timing.unit);
  const auto span = [&](uint64_t n) {
    const uint64_t max_units = uint64_t(Clock::duration::max().count() / 2) / uint64_t(std::max<int64_t>(unit.count(), 1));
    return n >= max_units ? Clock::duration::max() / 2 : unit * int64_t(n);
  };
  const auto deadline = no_deadline ? Clock::time_point::max() : start + span(timeout_secs);
  uint64_t remembered = 0;
  auto last_change = start;
  for (;;) {
    if (result.wait_for(span(timing.wait_units)) == std::future_status::ready) {
      try {
        return result.get();
      } catch (const std::future_error&) {
        return vesk_core::Err(std::string("open watchdog thread died unexpectedly"));
      }
    }
    const auto now = Clock::now();
    if (!no_deadline && now >= deadline)
      return vesk_core::Err("open timed out after " + std::to_string(timeout_secs) +
                            "s (incompatible or locked store \xE2\x80\x94 falling back to a fresh store)");
    if (progress && !no_deadline) {
      const auto snap = progress->snapshot();
      // Only an unfinished replay can stall; a store without a log has none to wait for.
      const bool replaying = snap.total > 0 && snap.replayed < snap.total;
      if (!replaying || snap.replayed != remembered) {
        remembered = snap.replayed;
        last_change = now;
      } else if (now - last_change >= span(timing.stall_units)) {
        return vesk_core::Err("open stalled \xE2\x80\x94 no progress for " + std::to_string(timing.stall_units) +
                              "s (corrupt or incompatible store \xE2\x80\x94 falling back to a fresh store)");
      }
    }
  }
}

}  // namespace ormek_block_store
