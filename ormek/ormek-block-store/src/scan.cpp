// Window scan: the height index of a window and the rows of its run in two raw walks.
#include <tbb/parallel_for.h>

#include <chrono>
#include <unordered_map>

#include "ormek_block_store/store.hpp"

namespace ormek_block_store {

namespace {

enum class IndexState : uint8_t { Hash, Deleted, Malformed };

struct IndexEntry {
  IndexState state = IndexState::Deleted;
  std::string hash;
};

uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  return d.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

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
  std::unordered_map<uint64_t, IndexEntry> index;
  auto walked = db.for_each_raw([&](ByteSpan key, ByteSpan value) {
    if (!key.empty() && key[0] > 0x01) return false;  // this source's height keys are behind us
    if (key.size() != 9 || key[0] != 0x01) return true;
    const uint64_t h = vesk_core::load_be64(key.data() + 1);
    if (h < from || h >= end) return true;
    IndexEntry& e = index[h - from];
    if (value.size() == 64 || is_legacy_fallback(as_text(value), h)) {
      // The legacy import's stand-in for a hash it could not use is a known form: its
      // header-only row is looked for like any other.
      e.state = IndexState::Hash;
      e.hash.assign(as_text(value));
    } else {
      e.state = value.empty() ? IndexState::Deleted : IndexState::Malformed;
      e.hash.clear();
    }
    return true;
  });
  if (!walked.ok()) return vesk_core::Err(std::move(walked).error());

  std::unordered_map<std::string, uint32_t> wanted;
  uint64_t stand_ins = 0;  // wanted keys that are not 64-character hashes
  uint64_t run = 0;
  const uint64_t span = end - from;
  while (run < span && !index.empty()) {
    auto it = index.find(run);
    if (it == index.end()) break;
    if (it->second.state == IndexState::Malformed)
      return vesk_core::Err("height index at h=" + std::to_string(from + run) + " is not a 64-char hash");
    if (it->second.state != IndexState::Hash) break;
    if (it->second.hash.size() != 64) ++stand_ins;
    wanted.insert_or_assign(std::move(it->second.hash), uint32_t(run));
    ++run;
  }
  index.clear();
  stats.heights = run;
  stats.index_ms = ms_since(t0);
  start(run);

  const auto t1 = std::chrono::steady_clock::now();
  std::vector<ScanItem> batch;
  batch.reserve(kScanBatch);
  uint64_t found = 0;
  std::string probe(64, '\0');
  auto body = db.for_each_raw([&](ByteSpan key, ByteSpan value) {
    if (wanted.empty()) return true;
    if (key.size() != 64 && (stand_ins == 0 || !as_text(key).starts_with("dezuro-h-"))) return true;
    probe.assign(as_text(key));
    auto it = wanted.find(probe);
    if (it == wanted.end()) return true;
    ++found;
    batch.push_back(ScanItem{it->second, Bytes(value.begin(), value.end())});
    if (batch.size() == kScanBatch) {
      flush(batch);
      batch.clear();
    }
    return true;
  });
  if (!body.ok()) return vesk_core::Err(std::move(body).error());
  if (!batch.empty()) flush(batch);
  stats.scan_ms = ms_since(t1);
  stats.ssts = body->tables_read;
  stats.vanished = body->tables_vanished;
  stats.pairs = body->pairs_visited;
  stats.wanted = found;
  return {};
}

}  // namespace ormek_block_store
