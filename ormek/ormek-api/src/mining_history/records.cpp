// The stored value forms of the mining-history store and the bucket arithmetic.
#include <cmath>
#include <limits>

#include "ormek_api/mining_history.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_api::mining_history {

HistoryRange parse_range(std::string_view text) {
  if (text == "7d") return HistoryRange::D7;
  if (text == "30d") return HistoryRange::D30;
  if (text == "1y") return HistoryRange::Y1;
  if (text == "all") return HistoryRange::All;
  return HistoryRange::H24;
}

Key make_key(uint8_t tier, uint64_t secs) {
  Key k{};
  k[0] = tier;
  for (int i = 0; i < 8; ++i) k[size_t(1 + i)] = uint8_t(secs >> (56 - 8 * i));
  return k;
}

std::string encode_point(const HistoryPoint& p) { return shapes::to_json_text(p); }
std::string encode_agg(const HistoryAgg& a) { return shapes::to_json_text(a); }

// The codec reads null as NaN; a stored record holding one (a non-finite value was
// written as null) does not decode.
std::optional<HistoryPoint> decode_point(std::span<const uint8_t> value) {
  auto r = vesk_codec::from_json<HistoryPoint>(value);
  if (!r.ok() || !std::isfinite(r->hashrate)) return std::nullopt;
  return *r;
}

std::optional<HistoryAgg> decode_agg(std::span<const uint8_t> value) {
  auto r = vesk_codec::from_json<HistoryAgg>(value);
  if (!r.ok() || !std::isfinite(r->sum_hashrate) || !std::isfinite(r->max_hashrate) || !std::isfinite(r->sum_miners))
    return std::nullopt;
  return *r;
}

namespace {
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
}  // namespace

HistoryAgg merge_agg(const HistoryAgg& stored, const HistoryAgg& delta) {
  HistoryAgg m;
  m.sum_hashrate = stored.sum_hashrate + delta.sum_hashrate;
  m.max_hashrate = larger(stored.max_hashrate, delta.max_hashrate);
  m.sum_miners = stored.sum_miners + delta.sum_miners;
  m.max_miners = stored.max_miners > delta.max_miners ? stored.max_miners : delta.max_miners;
  m.n = stored.n + delta.n;
  return m;
}

HistoryPoint bucket_point(uint64_t bucket_time, const HistoryAgg& a) {
  HistoryPoint p;
  p.timestamp = bucket_time;
  if (a.n == 0) return p;
  p.hashrate = a.sum_hashrate / double(a.n);
  const double m = std::round(a.sum_miners / double(a.n));  // halves away from zero
  if (std::isnan(m) || m <= 0) p.miners = 0;
  else if (m >= double(std::numeric_limits<uint32_t>::max())) p.miners = std::numeric_limits<uint32_t>::max();
  else p.miners = uint32_t(m);
  return p;
}

}  // namespace ormek_api::mining_history
