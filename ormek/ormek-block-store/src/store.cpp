/*
 * Keeps blocks in a key-value database under two kinds of entry: a row under the block's hash
 * text, and a height index entry whose value is that hash. A lookup by height therefore takes two
 * reads, the index first and then the row. Beside them the store holds marks in memory (base,
 * synced, verified, best, fold anchor, genesis), with saved copies under meta keys. A change of
 * genesis moves the old index aside before it resets the marks. While a migration runs, its mutex
 * guards the index and the best marker is handed over to it.
 */
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdlib>

#include "ormek_block_store/store.hpp"
#include "vesk_core/text.hpp"

namespace ormek_block_store {

std::atomic<PausePoint> g_pause_point{nullptr};

Logger noop_logger() {
  // Never destroyed: an open left running past its time-out may still take it while the
  // process exits.
  static const Logger* const discard =
      new Logger(std::make_shared<const std::function<void(std::string_view)>>([](std::string_view) {}));
  return *discard;
}

// The height is stored big-endian so that byte order equals numeric order: 255 ends in 00 FF and
// 256 in 01 00. The ordered walks over the index rely on this, and they skip any key that is not
// nine bytes long.
HeightKey height_key(uint64_t height) noexcept {
  HeightKey k{};
  k[0] = 0x01;
  vesk_core::store_be64(k.data() + 1, height);
  return k;
}

// The length before the genesis text keeps two chains apart even when one text is a prefix of the
// other. For genesis "abc" and height 5 the key has 1 + 4 + 3 + 8 = 16 bytes, with the height at
// offset 8.
Bytes aside_height_key(std::string_view genesis, uint64_t height) {
  Bytes k(1 + 4 + genesis.size() + 8);
  k[0] = 0x03;
  vesk_core::store_be32(k.data() + 1, uint32_t(genesis.size()));
  std::memcpy(k.data() + 5, genesis.data(), genesis.size());
  vesk_core::store_be64(k.data() + 5 + genesis.size(), height);
  return k;
}

std::string legacy_fallback_hash(uint64_t height) { return "dezuro-h-" + std::to_string(height); }

// The number must be the exact decimal form of this height: for height 7, dezuro-h-7 matches,
// while dezuro-h-07 and dezuro-h-8 do not. Twenty digits are enough for the largest uint64_t.
bool is_legacy_fallback(std::string_view text, uint64_t height) noexcept {
  constexpr std::string_view prefix = "dezuro-h-";
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, height);
  return ec == std::errc() && text == std::string_view(digits, size_t(end - digits));
}

// A value that is present counts as on unless it is 0, false in any ASCII letter case, or not
// valid UTF-8. Nothing is trimmed, and words such as off or no also switch on.
bool store_switch_value(std::optional<std::string_view> value) noexcept {
  if (!value) return false;
  if (!vesk_core::is_valid_utf8(*value)) return false;
  if (*value == "0") return false;
  if (ascii_iequal(*value, "false")) return false;
  return true;
}

bool store_switch(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  return store_switch_value(std::string_view(v));
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string utf8_lossy(ByteSpan b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    size_t need = 0;
    // The narrowed range holds for the first continuation byte only. It shuts out overlong forms
    // (E0, F0), surrogates (ED) and values above U+10FFFF (F4). Bytes 80 to C1 and F5 upward
    // cannot lead and leave need at 0.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    // Take the longest valid prefix of a sequence; an incomplete one becomes one U+FFFD.
    size_t j = i + 1;
    bool ok = need > 0;
    for (size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= n) { ok = false; break; }
      const uint8_t d = b[j];
      const uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (d < l || d > h) { ok = false; break; }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), j - i);
    } else {
      out.append("\xEF\xBF\xBD");
      if (j == i) j = i + 1;
    }
    // After a failure j stands at the byte that broke the sequence, which is then examined afresh.
    // E2 82 41 gives one U+FFFD and then A; F0 80 gives two, since 80 is below F0's range and
    // cannot lead.
    i = j;
  }
  return out;
}

uint64_t unix_seconds_now() noexcept {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return s < 0 ? 0 : uint64_t(s);
}

// A later hash for the same height replaces the earlier one, and entries leave from the front of
// the map once it exceeds its capacity.
void LinkCache::record(uint64_t height, std::string_view hash) {
  if (!enabled) return;
  map.insert_or_assign(height, std::string(hash));
  while (map.size() > capacity) map.erase(map.begin());
}

// The view points into the cached string, so it must not be used after a record or clear that
// drops or replaces that entry.
std::optional<std::string_view> LinkCache::find(uint64_t height) const {
  if (!enabled) return std::nullopt;
  auto it = map.find(height);
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

BlockStore::BlockStore(vesk_db::Database d) : db(std::move(d)), logger(noop_logger()), now_secs(unix_seconds_now) {}

void BlockStore::log(std::string_view line) const {
  if (logger && *logger) (*logger)(line);
}

// Meta writes are best effort: the result is dropped, and the value in memory stays the one in
// use.
void BlockStore::put_meta(std::span<const uint8_t> key, ByteSpan value) const {
  (void)db.put(ByteSpan(key.data(), key.size()), value);
}

void BlockStore::write_u64_meta(std::span<const uint8_t> key, uint64_t v) const {
  uint8_t b[8];
  vesk_core::store_be64(b, v);
  put_meta(key, ByteSpan(b, 8));
}

bool BlockStore::has_height(uint64_t h) const {
  const auto k = height_key(h);
  auto r = db.get(ByteSpan(k.data(), k.size()));
  return r.ok() && r->has_value();
}

std::optional<std::string> BlockStore::aside_hash_at_height(std::string_view old_genesis, uint64_t h) const {
  const Bytes k = aside_height_key(old_genesis, h);
  auto r = db.get(k);
  if (!r.ok() || !r->has_value()) return std::nullopt;
  return std::string(as_text(**r));
}

std::optional<StoredBlock> BlockStore::get_block(std::string_view hash) const {
  auto r = db.get(as_bytes(hash));
  if (!r.ok() || !r->has_value()) return std::nullopt;
  return decode_stored_block(**r);
}

std::optional<StoredBlock> BlockStore::get_stored_at_height(uint64_t h) const {
  const auto k = height_key(h);
  auto r = db.get(ByteSpan(k.data(), k.size()));
  if (!r.ok() || !r->has_value()) return std::nullopt;
  const std::string_view text = as_text(**r);
  if (!vesk_core::is_valid_utf8(text)) return std::nullopt;
  return get_block(text);
}

// The key is used up before decoding begins, so hash may be a view of hash_hex itself, as
// read_stored_at_height_into passes it. On false the output arguments may already have been
// changed.
bool BlockStore::read_block_into(std::string_view hash, ormek_header::OrmekBlockHeaderV0& header,
                                 std::string& hash_hex, Bytes& row) const {
  auto r = db.get_into(as_bytes(hash), row, /*fill_cache=*/false);
  if (!r.ok() || !*r) return false;
  uint64_t stored_at = 0;
  return decode_stored_row(row, header, hash_hex, stored_at);
}

bool BlockStore::read_stored_at_height_into(uint64_t h, ormek_header::OrmekBlockHeaderV0& header,
                                            std::string& hash_hex, Bytes& row) const {
  const auto k = height_key(h);
  auto r = db.get_into(ByteSpan(k.data(), k.size()), row);
  if (!r.ok() || !*r) return false;
  const std::string_view text = as_text(row);
  if (!vesk_core::is_valid_utf8(text)) return false;
  hash_hex.assign(text);  // the key outlives `row`, which the row's read reuses
  return read_block_into(hash_hex, header, hash_hex, row);
}

std::optional<ormek_header::OrmekBlockHeaderV0> BlockStore::get_header_at_height(uint64_t h) const {
  auto b = get_stored_at_height(h);
  if (!b) return std::nullopt;
  return std::move(b->header);
}

// A fold anchor above synced stands in for the blocks below it, so the frontier is the higher of
// the two.
uint64_t BlockStore::frontier() const noexcept {
  if (fold_anchor && fold_anchor->height > synced) return fold_anchor->height;
  return synced;
}

// Moves synced to the first height from base upward that has no index entry. With synced at 10 and
// entries at 10, 11, 12 and 14 it stops at 13. The test against UINT64_MAX keeps the counter from
// wrapping to 0.
void BlockStore::advance_synced() {
  if (synced < base) synced = base;
  if (!has_height(synced)) return;
  while (synced != UINT64_MAX && has_height(synced)) ++synced;
  write_u64_meta(kSyncedKey, synced);
}

// Only raises the marks: a synced or verified already above h is kept. Use rebase where they must
// also come down.
void BlockStore::set_base(uint64_t h) {
  base = h;
  if (synced < h) {
    synced = h;
    write_u64_meta(kSyncedKey, synced);
  }
  if (verified < h) {
    verified = h;
    write_u64_meta(kVerifiedKey, verified);
  }
  advance_synced();
}

// Unlike set_base this may lower the marks, so cached links are dropped too. Synced then climbs
// again over whatever entries stand from h upward.
void BlockStore::rebase(uint64_t h) {
  base = h;
  synced = h;
  write_u64_meta(kSyncedKey, synced);
  verified = h;
  write_u64_meta(kVerifiedKey, verified);
  link_cache.map.clear();
  advance_synced();
}

// Lowers synced by n but not below base, and deletes the index entries from there on. With synced
// 100, base 80 and n 30 the result is 80, not 70. Only index entries go; the rows under their
// hashes remain.
uint64_t BlockStore::rollback_frontier(uint64_t n) {
  const uint64_t lowered = synced > n ? synced - n : 0;
  const uint64_t fresh = std::max(base, lowered);
  // Entries can stand above synced, so the deletion runs on for kRollbackTail heights; otherwise
  // advance_synced could climb straight back over them. The sum is capped so that it cannot
  // overflow.
  const uint64_t end = synced > UINT64_MAX - kRollbackTail ? UINT64_MAX : synced + kRollbackTail;
  for (uint64_t h = fresh; h < end; ++h) {
    const auto k = height_key(h);
    (void)db.del(ByteSpan(k.data(), k.size()));
  }
  synced = fresh;
  write_u64_meta(kSyncedKey, synced);
  if (verified > fresh) {
    verified = fresh;
    write_u64_meta(kVerifiedKey, verified);
  }
  link_cache.map.clear();
  (void)db.flush();
  return fresh;
}

// The mark can move down as well as up, but never past the frontier. An unchanged value costs no
// write.
void BlockStore::set_verified_to(uint64_t h) {
  const uint64_t v = std::min(h, frontier());
  if (v == verified) return;
  verified = v;
  write_u64_meta(kVerifiedKey, verified);
}

void BlockStore::set_fold_anchor(uint64_t h, const vesk_core::Hash32& hash) {
  fold_anchor = FoldAnchor{h, hash};
  uint8_t v[40];
  vesk_core::store_be64(v, h);
  std::memcpy(v + 8, hash.data(), 32);
  put_meta(kAnchorKey, ByteSpan(v, 40));
}

// Returns true only when one known genesis was replaced by another. Blank text, the first genesis,
// a repeat and a failed move all give false; after a failed move the old genesis is kept, so a
// later call tries again.
bool BlockStore::note_genesis(std::string_view text) {
  const std::string_view t = vesk_core::trim_unicode_whitespace(text);
  if (t.empty()) return false;
  if (genesis.empty()) {
    genesis.assign(t);
    put_meta(kGenesisKey, as_bytes(t));
    return false;
  }
  if (genesis == t) return false;
  // The new chain starts with an empty index: its blocks would otherwise meet the old
  // chain's entries at every height they share.
  if (auto moved = move_index_aside(genesis); !moved.ok()) {
    log("[store] genesis change to " + std::string(short16(t)) + " held back: moving the height index of " +
        std::string(short16(genesis)) + " aside failed: " + moved.error());
    return false;
  }
  // The reset clears genesis in memory and in its meta key, so the new text must be set after it.
  reset_watermarks();
  genesis.assign(t);
  put_meta(kGenesisKey, as_bytes(t));
  return true;
}

// Returns a lock that is held only while a migration runs, so callers test owns_lock. The mutex is
// not recursive: release it before persist_best, take_migration_best or reset_watermarks, which
// lock it themselves.
std::unique_lock<std::mutex> BlockStore::hold_index() const {
  if (!migration) return {};
  std::unique_lock lk(migration->mu);
  if (!migration->running) return {};
  return lk;
}

vesk_db::DbResult<void> BlockStore::move_index_aside(std::string_view old_genesis) {
  constexpr size_t kMoveBatch = 50000;
  auto guard = hold_index();
  if (guard.owns_lock()) migration->index_moved = true;
  const auto first = height_key(0);
  auto it = db.iter_from(ByteSpan(first.data(), first.size()));  // a snapshot: our deletions do not disturb it
  std::vector<std::pair<Bytes, Bytes>> moved;  // (aside key, hash text), (index key, deletion)
  std::vector<std::pair<ByteSpan, ByteSpan>> pairs;
  auto write = [&]() -> vesk_db::DbResult<void> {
    pairs.clear();
    for (const auto& [k, v] : moved) pairs.emplace_back(ByteSpan(k), ByteSpan(v));
    auto r = db.batch_put(pairs);
    moved.clear();
    return r;
  };
  while (auto kv = it.next()) {
    const Bytes& key = kv->first;
    if (key.empty() || key[0] != 0x01) break;
    if (key.size() != 9) continue;
    moved.emplace_back(aside_height_key(old_genesis, vesk_core::load_be64(key.data() + 1)), std::move(kv->second));
    moved.emplace_back(key, Bytes());
    // Both halves of a move are added before this test, so an entry's copy and its deletion always
    // share a batch. A failure in a later batch leaves the earlier ones moved.
    if (moved.size() >= 2 * kMoveBatch) {
      if (auto r = write(); !r.ok()) return r;
    }
  }
  if (!moved.empty()) return write();
  return {};
}

void BlockStore::reset_watermarks() {
  best_height = 0;
  synced = 0;
  verified = 0;
  base = 0;
  best_hash.clear();
  genesis.clear();
  fold_anchor.reset();
  link_cache.map.clear();
  if (migration) {
    std::lock_guard lk(migration->mu);
    migration->result.reset();
    // A running migration is told by this flag that the marks were reset beneath it; a result
    // already waiting is dropped, as it belongs to the old chain.
    if (migration->running) migration->reset = true;
  }
  write_u64_meta(kSyncedKey, 0);
  write_u64_meta(kVerifiedKey, 0);
  put_meta(kGenesisKey, {});
  put_meta(kAnchorKey, {});
  persist_best();
}

// Adopts a finished migration's best if it is strictly higher, and drops the result either way so
// that it is looked at once.
void BlockStore::take_migration_best() {
  if (!migration) return;
  std::lock_guard lk(migration->mu);
  if (migration->running) return;
  if (migration->result && migration->result->first > best_height) {
    best_height = migration->result->first;
    best_hash = std::move(migration->result->second);
  }
  migration->result.reset();
}

bool BlockStore::migration_running() const {
  if (!migration) return false;
  std::lock_guard lk(migration->mu);
  return migration->running;
}

void BlockStore::persist_best() {
  if (migration) {
    take_migration_best();
    std::lock_guard lk(migration->mu);
    if (migration->running) {
      // The migration writes the marker when it ends, the higher of both bests.
      migration->held = true;
      migration->held_height = best_height;
      migration->held_hash = best_hash;
      return;
    }
  }
  // The marker is the height in eight big-endian bytes followed by the hash text, whose length is
  // whatever remains.
  Bytes v(8 + best_hash.size());
  vesk_core::store_be64(v.data(), best_height);
  std::memcpy(v.data() + 8, best_hash.data(), best_hash.size());
  put_meta(kBestKey, v);
}

// If no background flush could be started, the caller waits for an inline one, and the log tells
// how long that took.
void BlockStore::flush_background() const {
  if (db.flush_background()) return;
  const auto t0 = std::chrono::steady_clock::now();
  vesk_db::Database d = db;
  (void)d.flush();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  log("[store] \xE2\x9A\xA0 flush_background: thread spawn refused, fell back to inline flush (" + std::to_string(ms) +
      " ms)");
}

vesk_db::DbResult<void> BlockStore::compact_to_tip() const {
  vesk_db::Database d = db;
  d.set_defer_compaction(false);
  return d.compact();
}

void BlockStore::set_bulk_load(bool on) const {
  vesk_db::Database d = db;
  d.set_defer_compaction(true);
  d.set_max_wal_bytes(on ? kBulkLoadWalBytes : kNormalWalBytes);
}

vesk_db::DbResult<void> BlockStore::sync_wal() const { return db.sync_wal(); }

}  // namespace ormek_block_store
