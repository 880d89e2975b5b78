// libFuzzer target over the durable bookkeeping a restarted session loads. The input is a
// list of entries `[kind][len][len bytes]` written to a fresh engine: kind % 4 picks the
// watermarks key, a range key (start: the first byte % 16, times the chunk of 8), a key
// of the sync's prefix with the remaining bytes, or any key. A store then loads 16
// candidate starts and runs the operations the remaining entries' kinds name. Its rules
// must hold throughout: the load counts only named starts, the watermarks come only from a
// 16-byte value, every fetched range keeps a key, no reader sees a verified range, and the
// rows stay in ascending order.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ormek_sync/keys.hpp"
#include "ormek_sync/sync_store.hpp"

using namespace ormek_sync;

namespace {

constexpr uint64_t kChunk = 8;

std::filesystem::path scratch_dir() {
  const std::filesystem::path base =
      ::access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  return base / ("ormek-sync-load-fuzz-" + std::to_string(::getpid()));
}

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_key(const vesk_db::Database& db, uint64_t start) {
  const auto k = range_key(start);
  auto v = db.get(vesk_core::ByteSpan(k.data(), k.size()));
  check(v.ok());
  return v->has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const auto dir = scratch_dir();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  {
    auto opened = vesk_db::Database::open(dir);
    if (!opened.ok()) std::abort();
    vesk_db::Database db = *opened;
    size_t i = 0;
    size_t ops_from = size;
    for (; i + 2 <= size;) {
      if (data[i] == 0xFF) {  // the rest are operations
        ops_from = i + 1;
        break;
      }
      const uint8_t kind = data[i] % 4;
      const size_t len = std::min<size_t>(data[i + 1], size - i - 2);
      const vesk_core::ByteSpan v(data + i + 2, len);
      i += 2 + len;
      if (kind == 0) {
        (void)db.put(vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(kWatermarksKey.data()), kWatermarksKey.size()),
                     v);
      } else if (kind == 1 && !v.empty()) {
        const auto k = range_key((v[0] % 16) * kChunk);
        (void)db.put(vesk_core::ByteSpan(k.data(), k.size()), v.subspan(1));
      } else if (kind == 2) {
        std::string key(kKeyPrefix);
        key.append(v.begin(), v.end());
        (void)db.put(vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                     vesk_core::ByteSpan(data, std::min<size_t>(size, 3)));
      } else if (!v.empty()) {
        (void)db.put(v, v);
      }
    }
    // What the database holds for the watermarks after the writes above.
    const auto wm_key = vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(kWatermarksKey.data()), kWatermarksKey.size());
    const auto wm = db.get(wm_key);
    check(wm.ok());
    const auto stored = wm->has_value() ? decode_watermarks(**wm) : std::nullopt;
    std::vector<uint64_t> starts;
    for (uint64_t k = 0; k < 16; ++k) starts.push_back(k * kChunk);
    size_t present = 0;
    for (uint64_t s : starts) present += has_key(db, s) ? 1 : 0;

    SyncStore store(kChunk, db);
    const size_t loaded = store.load(starts);
    check(loaded == present);
    check(store.tracked() == loaded);
    check(store.fetched_to() == (stored ? stored->first : 0));
    check(store.verified_to() == (stored ? stored->second : 0));

    // Operations: each byte names one on a start within the candidates and one past them.
    for (size_t k = ops_from; k < size; ++k) {
      const uint64_t start = (data[k] >> 3) % 20 * kChunk;
      switch (data[k] % 8) {
        case 0: (void)store.claim(start, "p"); break;
        case 1: store.note_peer(start, "q"); break;
        case 2: store.mark_fetched_n(start, data[k] % 11, 1); break;
        case 3: store.release(start); break;
        case 4: (void)store.retry_range(start); break;
        case 5: (void)store.sweep_timeouts(data[k] % 2 ? 0 : UINT64_MAX); break;
        case 6: store.mark_verified_to(start); break;
        case 7: store.retain_from(start / 2); break;
      }
      const auto t = store.snapshot();
      check(t.rows.size() == store.tracked());
      uint64_t prev = 0;
      for (size_t r = 0; r < t.rows.size(); ++r) {
        check(r == 0 || t.rows[r].start > prev);
        prev = t.rows[r].start;
        check(t.rows[r].end == t.rows[r].start + kChunk);
        // A fetched range always has its key: every road to Fetched persists it.
        if (std::holds_alternative<Fetched>(t.rows[r].state)) check(has_key(db, t.rows[r].start));
        // Verified ranges leave within the step that makes them so.
        check(!std::holds_alternative<Verified>(t.rows[r].state));
      }
      check(live_telemetry().rows.size() <= 20);
    }
  }
  std::filesystem::remove_all(dir, ec);
  return 0;
}
