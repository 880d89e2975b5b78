// The stored value forms of the mining-history store and the bucket arithmetic.
#include <charconv>
#include <cmath>
#include <cstring>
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

namespace {

// A straight reader of the form this store writes: members in their written order, no
// white space, plain non-negative numbers. It accepts a subset of what the general reader
// accepts and gives the same values (numbers are read correctly rounded, as there); any
// other text (another order, white space, exponents, signs, long integers, extra members)
// is left to the general reader.
struct Cursor {
  const char* p;
  const char* e;
  bool lit(std::string_view s) {
    if (size_t(e - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0) return false;
    p += s.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool ends_number() const { return p == e || (!digit(*p) && *p != '.' && *p != 'e' && *p != 'E'); }
  // At most 19 digits, no leading zero.
  bool uint(uint64_t& v) {
    if (p == e || !digit(*p)) return false;
    if (*p == '0') {
      ++p;
      v = 0;
      return ends_number();
    }
    uint64_t x = 0;
    const char* start = p;
    while (p < e && digit(*p)) {
      if (p - start == 19) return false;
      x = x * 10 + uint64_t(*p - '0');
      ++p;
    }
    v = x;
    return ends_number();
  }
  // int ["." digits], no sign, no exponent.
  bool number(double& v) {
    const char* start = p;
    if (p == e || !digit(*p)) return false;
    if (*p == '0') ++p;
    else
      while (p < e && digit(*p)) ++p;
    if (p < e && *p == '.') {
      ++p;
      const char* frac = p;
      while (p < e && digit(*p)) ++p;
      if (p == frac) return false;
    }
    if (!ends_number()) return false;
    auto r = std::from_chars(start, p, v);
    return r.ec == std::errc() && r.ptr == p && std::isfinite(v);
  }
  bool done() const { return p == e; }
};

std::optional<HistoryPoint> straight_point(std::span<const uint8_t> value) {
  Cursor c{reinterpret_cast<const char*>(value.data()), reinterpret_cast<const char*>(value.data()) + value.size()};
  HistoryPoint p;
  uint64_t miners = 0;
  if (c.lit(R"({"timestamp":)") && c.uint(p.timestamp) && c.lit(R"(,"hashrate":)") && c.number(p.hashrate) &&
      c.lit(R"(,"miners":)") && c.uint(miners) && miners <= UINT32_MAX && c.lit("}") && c.done()) {
    p.miners = uint32_t(miners);
    return p;
  }
  return std::nullopt;
}

std::optional<HistoryAgg> straight_agg(std::span<const uint8_t> value) {
  Cursor c{reinterpret_cast<const char*>(value.data()), reinterpret_cast<const char*>(value.data()) + value.size()};
  HistoryAgg a;
  uint64_t max_miners = 0;
  if (c.lit(R"({"sum_hashrate":)") && c.number(a.sum_hashrate) && c.lit(R"(,"max_hashrate":)") &&
      c.number(a.max_hashrate) && c.lit(R"(,"sum_miners":)") && c.number(a.sum_miners) &&
      c.lit(R"(,"max_miners":)") && c.uint(max_miners) && max_miners <= UINT32_MAX && c.lit(R"(,"n":)") &&
      c.uint(a.n) && c.lit("}") && c.done()) {
    a.max_miners = uint32_t(max_miners);
    return a;
  }
  return std::nullopt;
}

}  // namespace

// The codec reads null as NaN; a stored record holding one (a non-finite value was
// written as null) does not decode.
std::optional<HistoryPoint> decode_point_general(std::span<const uint8_t> value) {
  auto r = vesk_codec::from_json<HistoryPoint>(value);
  if (!r.ok() || !std::isfinite(r->hashrate)) return std::nullopt;
  return *r;
}

std::optional<HistoryAgg> decode_agg_general(std::span<const uint8_t> value) {
  auto r = vesk_codec::from_json<HistoryAgg>(value);
  if (!r.ok() || !std::isfinite(r->sum_hashrate) || !std::isfinite(r->max_hashrate) || !std::isfinite(r->sum_miners))
    return std::nullopt;
  return *r;
}

std::optional<HistoryPoint> decode_point(std::span<const uint8_t> value) {
  if (auto p = straight_point(value)) return p;
  return decode_point_general(value);
}

std::optional<HistoryAgg> decode_agg(std::span<const uint8_t> value) {
  if (auto a = straight_agg(value)) return a;
  return decode_agg_general(value);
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
