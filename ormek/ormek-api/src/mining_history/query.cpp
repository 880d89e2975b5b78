// Reading windows of the mining-history store. Queries never fail: rows that do not
// decode are left out, and an empty tier gives an empty list.
#include <algorithm>
#include <cstring>

#include "ormek_api/mining_history.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_api::mining_history {

namespace {

// Calls `visit(time, value)` for every 9-byte key of `tier` at or after `from`, in order.
template <class Visit>
void scan_tier(const vesk_db::Database& db, uint8_t tier, uint64_t from, Visit&& visit) {
  auto it = db.iter_from(make_key(tier, 0));
  while (auto kv = it.next()) {
    const auto& [key, value] = *kv;
    if (key.empty() || key[0] != tier) break;
    if (key.size() != kKeySize) continue;
    const uint64_t t = vesk_core::load_be64(key.data() + 1);
    if (t >= from) visit(t, value);
  }
}

uint64_t window_start(uint64_t now, uint64_t span) { return now > span ? now - span : 0; }

// The rows of the last rollup scans on this thread, in ascending time, each with its
// decoding: a bucket changes at most once per pass, so a chart polling a window reads
// the same bytes again and again. A row whose bytes equal the remembered ones reuses
// their decoding (a pure function of the bytes, whichever store they came from); any
// other row is decoded and remembered in its place. Per thread, so readers share
// nothing; at most kMemoRows rows per tier.
struct MemoRow {
  uint64_t time = 0;
  vesk_core::Bytes bytes;
  std::optional<HistoryAgg> agg;
};
constexpr size_t kMemoRows = 16'384;
thread_local std::vector<MemoRow> tl_memo[2];  // hourly, daily

const std::optional<HistoryAgg>& remembered(std::vector<MemoRow>& rows, size_t& i, uint64_t t,
                                            const vesk_core::Bytes& value) {
  if (i < rows.size() && rows[i].time == t) {
    MemoRow& r = rows[i++];
    if (r.bytes.size() != value.size() || std::memcmp(r.bytes.data(), value.data(), value.size()) != 0) {
      r.bytes.assign(value.begin(), value.end());
      r.agg = decode_agg(value);
    }
    return r.agg;
  }
  // The tier changed here (a row added or removed): what follows is remembered afresh.
  rows.resize(std::min(i, rows.size()));
  static thread_local std::optional<HistoryAgg> unremembered;
  if (rows.size() >= kMemoRows) return unremembered = decode_agg(value);
  rows.push_back({t, value, decode_agg(value)});
  return rows[i++].agg;
}

}  // namespace

std::vector<HistoryPoint> MiningHistoryStore::scan_rollup(uint8_t tier, uint64_t from) const {
  std::vector<HistoryPoint> out;
  if (tier != kTierHourly && tier != kTierDaily) {
    scan_tier(db_, tier, from, [&](uint64_t t, const vesk_core::Bytes& value) {
      if (auto a = decode_agg(value)) out.push_back(bucket_point(t, *a));
    });
    return out;
  }
  auto& rows = tl_memo[tier == kTierHourly ? 0 : 1];
  size_t i = size_t(std::lower_bound(rows.begin(), rows.end(), from,
                                     [](const MemoRow& r, uint64_t t) { return r.time < t; }) -
                    rows.begin());
  out.reserve(rows.size() > i ? rows.size() - i : 0);
  scan_tier(db_, tier, from, [&](uint64_t t, const vesk_core::Bytes& value) {
    if (const auto& a = remembered(rows, i, t, value)) out.push_back(bucket_point(t, *a));
  });
  return out;
}

std::vector<HistoryPoint> MiningHistoryStore::query_range(HistoryRange range, uint64_t now) const {
  switch (range) {
    case HistoryRange::H24: {
      std::vector<HistoryPoint> out;
      scan_tier(db_, kTierRaw, window_start(now, 86'400), [&](uint64_t, const vesk_core::Bytes& value) {
        if (auto p = decode_point(value)) out.push_back(*p);  // as recorded, its own timestamp
      });
      return out;
    }
    case HistoryRange::D7: return scan_rollup(kTierHourly, window_start(now, 604'800));
    case HistoryRange::D30: return scan_rollup(kTierHourly, window_start(now, 2'592'000));
    case HistoryRange::Y1: return scan_rollup(kTierDaily, window_start(now, 31'536'000));
    case HistoryRange::All: return scan_rollup(kTierDaily, 0);
  }
  return {};
}

}  // namespace ormek_api::mining_history
