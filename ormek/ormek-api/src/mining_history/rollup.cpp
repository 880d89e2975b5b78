// Compaction of the mining-history store: raw samples into hourly buckets, hourly buckets
// into daily ones. Each bucket is written with the deletion of the rows it absorbed in
// one batch: a pass that stops at an error leaves every row either counted in its
// bucket and gone, or still in its tier and uncounted.
#include <cmath>
#include <map>

#include "ormek_api/mining_history.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_api::mining_history {

namespace {

struct Pending {
  HistoryAgg agg;
  std::vector<Key> rows;  // in scan order
};

void add_raw(HistoryAgg& a, const HistoryPoint& p) {
  a.sum_hashrate += p.hashrate;
  if (p.hashrate > a.max_hashrate || std::isnan(a.max_hashrate)) a.max_hashrate = p.hashrate;
  a.sum_miners += double(p.miners);
  if (p.miners > a.max_miners) a.max_miners = p.miners;
  a.n += 1;
}

void add_bucket(HistoryAgg& a, const HistoryAgg& b) {
  a.sum_hashrate += b.sum_hashrate;
  if (b.max_hashrate > a.max_hashrate || std::isnan(a.max_hashrate)) a.max_hashrate = b.max_hashrate;
  a.sum_miners += b.sum_miners;
  if (b.max_miners > a.max_miners) a.max_miners = b.max_miners;
  a.n += b.n;
}

}  // namespace

vesk_db::DbResult<HistoryAgg> MiningHistoryStore::merged_bucket(uint8_t tier, uint64_t bucket_time,
                                                                const HistoryAgg& delta) const {
  const Key key = make_key(tier, bucket_time);
  auto got = db_.get(key);
  if (!got.ok()) return vesk_core::Err(got.error());
  HistoryAgg stored;
  if (*got) {
    if (auto a = decode_agg(**got)) stored = *a;  // an undecodable bucket is overwritten
  }
  return merge_agg(stored, delta);
}

vesk_db::DbResult<void> MiningHistoryStore::merge_into_bucket(uint8_t tier, uint64_t bucket_time,
                                                              const HistoryAgg& delta) {
  auto merged = merged_bucket(tier, bucket_time, delta);
  if (!merged.ok()) return vesk_core::Err(merged.error());
  const std::string value = encode_agg(*merged);
  return db_.put(make_key(tier, bucket_time), vesk_core::as_bytes(value));
}

vesk_db::DbResult<void> MiningHistoryStore::roll_up(uint8_t from_tier, uint8_t to_tier, uint64_t bucket_secs,
                                                    uint64_t cutoff) {
  std::map<uint64_t, Pending> buckets;
  auto it = db_.iter_from(make_key(from_tier, 0));
  while (auto kv = it.next()) {
    const auto& [key, value] = *kv;
    if (key.empty() || key[0] != from_tier) break;
    if (key.size() != kKeySize) continue;
    const uint64_t t = vesk_core::load_be64(key.data() + 1);
    if (t >= cutoff) break;
    Pending* entry = nullptr;
    if (from_tier == kTierRaw) {
      auto p = decode_point(value);
      if (!p) continue;  // neither rolled up nor deleted
      entry = &buckets[t - t % bucket_secs];
      add_raw(entry->agg, *p);
    } else {
      auto a = decode_agg(value);
      if (!a) continue;
      entry = &buckets[t - t % bucket_secs];
      add_bucket(entry->agg, *a);
    }
    Key k;
    std::copy(key.begin(), key.end(), k.begin());
    entry->rows.push_back(k);
  }
  for (const auto& [bucket, pending] : buckets) {
    auto merged = merged_bucket(to_tier, bucket, pending.agg);
    if (!merged.ok()) return vesk_core::Err(merged.error());
    const Key bucket_key = make_key(to_tier, bucket);
    const std::string value = encode_agg(*merged);
    std::vector<std::pair<vesk_core::ByteSpan, vesk_core::ByteSpan>> batch;
    batch.reserve(1 + pending.rows.size());
    batch.emplace_back(bucket_key, vesk_core::as_bytes(value));
    for (const Key& row : pending.rows) batch.emplace_back(row, vesk_core::ByteSpan{});  // empty value deletes
    if (auto r = write_batch_(batch); !r.ok()) return r;
  }
  return {};
}

vesk_db::DbResult<void> MiningHistoryStore::compact_raw_to_hourly(uint64_t now) {
  return roll_up(kTierRaw, kTierHourly, 3'600, now > kRawKeepSecs ? now - kRawKeepSecs : 0);
}

vesk_db::DbResult<void> MiningHistoryStore::compact_hourly_to_daily(uint64_t now) {
  return roll_up(kTierHourly, kTierDaily, 86'400, now > kHourlyKeepSecs ? now - kHourlyKeepSecs : 0);
}

}  // namespace ormek_api::mining_history
