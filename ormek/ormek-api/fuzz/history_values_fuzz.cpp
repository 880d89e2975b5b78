// Any bytes as a stored value of the mining-history store: no crash; a value that decodes
// as a raw sample or a bucket agrees with Boost.JSON's reading of its members, writes back
// to a form that decodes to the same record, and holds no non-finite float. The same
// bytes stored as a raw sample and as an hourly bucket of a real store on disk, then a
// compaction pass and every window: a row that decodes is rolled up once and deleted,
// one that does not stays untouched, and no query fails or returns a non-finite value.
#include <stdlib.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ormek_api/mining_history.hpp"
#include "vesk_core/bytes.hpp"

namespace mh = ormek_api::mining_history;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "history_values_fuzz: %s on %zu bytes: %.*s\n", what, input.size(), int(std::min<size_t>(input.size(), 300)),
               input.data());
  std::abort();
}

// The member `name` of the object as a double (any JSON number), or NaN.
double number_member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end()) return std::nan("");
  const auto& v = it->value();
  if (v.is_uint64()) return double(v.as_uint64());
  if (v.is_int64()) return double(v.as_int64());
  if (v.is_double()) return v.as_double();
  return std::nan("");
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Boost.JSON 1.81 reads numbers with long digit runs or large exponents imprecisely ("0e316"
// gives no finite value, long mantissas miss by an ulp or so), so floats are held to its
// reading only within a relative 1e-14, and not where it gives no finite number; the
// straight-against-general check above is the exact one.
bool near(double boost, double ours) {
  if (!std::isfinite(boost)) return true;
  return std::fabs(boost - ours) <= 1e-14 * std::max(std::fabs(boost), std::fabs(ours)) || boost == ours;
}

void check_values(std::string_view text) {
  const auto bytes = vesk_core::as_bytes(text);
  // The straight reading of the written form agrees with the general reader, bit for bit.
  {
    auto p = mh::decode_point(bytes), g = mh::decode_point_general(bytes);
    if (p.has_value() != g.has_value() ||
        (p && (p->timestamp != g->timestamp || !same(p->hashrate, g->hashrate) || p->miners != g->miners)))
      fail("the straight point reading differs from the general reader", text);
    auto a = mh::decode_agg(bytes), h = mh::decode_agg_general(bytes);
    if (a.has_value() != h.has_value() ||
        (a && (!same(a->sum_hashrate, h->sum_hashrate) || !same(a->max_hashrate, h->max_hashrate) ||
               !same(a->sum_miners, h->sum_miners) || a->max_miners != h->max_miners || a->n != h->n)))
      fail("the straight bucket reading differs from the general reader", text);
  }
  boost::json::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  // Boost.JSON refuses exponents beyond its range ("0e30888..."), which are valid JSON and
  // read as their value (here 0); such a document is held to none of its readings.
  if (ec == boost::json::error::exponent_overflow) return;

  if (auto p = mh::decode_point(bytes)) {
    if (ec) fail("a point decodes that Boost.JSON does not parse", text);
    if (!std::isfinite(p->hashrate)) fail("a point with a non-finite hashrate", text);
    if (doc.is_object()) {
      const auto& o = doc.get_object();
      if (number_member(o, "timestamp") != double(p->timestamp) || !near(number_member(o, "hashrate"), p->hashrate) ||
          number_member(o, "miners") != double(p->miners))
        fail("a point's members differ from Boost.JSON's", text);
    } else if (!doc.is_array() || doc.get_array().size() != 3) {
      fail("a point from neither an object nor a 3-element array", text);
    }
    auto again = mh::decode_point(vesk_core::as_bytes(mh::encode_point(*p)));
    if (!again || again->timestamp != p->timestamp || again->hashrate != p->hashrate || again->miners != p->miners)
      fail("a point does not survive its own writing", text);
  }
  if (auto a = mh::decode_agg(bytes)) {
    if (ec) fail("a bucket decodes that Boost.JSON does not parse", text);
    if (!std::isfinite(a->sum_hashrate) || !std::isfinite(a->max_hashrate) || !std::isfinite(a->sum_miners))
      fail("a bucket with a non-finite member", text);
    if (doc.is_object()) {
      const auto& o = doc.get_object();
      if (!near(number_member(o, "sum_hashrate"), a->sum_hashrate) ||
          !near(number_member(o, "max_hashrate"), a->max_hashrate) || !near(number_member(o, "sum_miners"), a->sum_miners) ||
          number_member(o, "max_miners") != double(a->max_miners) || number_member(o, "n") != double(a->n))
        fail("a bucket's members differ from Boost.JSON's", text);
    }
    auto again = mh::decode_agg(vesk_core::as_bytes(mh::encode_agg(*a)));
    if (!again || again->n != a->n || again->sum_hashrate != a->sum_hashrate || again->max_miners != a->max_miners)
      fail("a bucket does not survive its own writing", text);
    const auto pt = mh::bucket_point(0, *a);
    if (a->n != 0 && !(std::isnan(pt.hashrate) || std::isfinite(pt.hashrate))) fail("bucket average", text);
  }
}

// A store on disk, made afresh every 256 inputs: the deletions that empty it between
// inputs would otherwise pile up as tombstones and slow every scan.
struct Store {
  std::filesystem::path dir;
  std::unique_ptr<mh::MiningHistoryStore> store;
  int uses = 0;
  Store() {
    ::setenv("VESK_DB_QUIET", "1", 1);
    renew();
  }
  void renew() {
    drop();
    std::string t = (std::filesystem::temp_directory_path() / "history-fuzz-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    store = std::move(*mh::MiningHistoryStore::open(dir));
    uses = 0;
  }
  void drop() {
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  ~Store() { drop(); }
};

bool present(const vesk_db::Database& db, const mh::Key& k) {
  auto v = db.get(k);
  return v.ok() && v->has_value();
}

void check_store(std::string_view text) {
  if (text.empty()) return;  // an empty value is the engine's deletion
  static Store s;
  if (++s.uses > 256) s.renew();
  vesk_db::Database db = s.store->db();
  constexpr uint64_t kNow = 1'700'000'000;
  const uint64_t raw_t = kNow - 200'000 + text.size() % 3'600;
  const uint64_t hour_t = (kNow - 6'000'000) / 3'600 * 3'600;
  const mh::Key raw = mh::make_key(mh::kTierRaw, raw_t), hour = mh::make_key(mh::kTierHourly, hour_t);
  const auto value = vesk_core::as_bytes(text);
  if (!db.put(raw, value).ok() || !db.put(hour, value).ok()) fail("engine put", text);
  const bool point = mh::decode_point(value).has_value();
  const auto agg = mh::decode_agg(value);

  for (auto r : {mh::HistoryRange::H24, mh::HistoryRange::D7, mh::HistoryRange::D30, mh::HistoryRange::Y1,
                 mh::HistoryRange::All})
    for (const auto& p : s.store->query_range(r, r == mh::HistoryRange::H24 ? raw_t : kNow))
      if (!std::isfinite(p.hashrate)) fail("a window returned a non-finite hashrate", text);

  if (!s.store->compact_raw_to_hourly(kNow).ok()) fail("raw pass", text);
  if (present(db, raw) == point) fail(point ? "a decoding sample was not rolled up" : "an undecodable sample was removed", text);
  if (!s.store->compact_hourly_to_daily(kNow).ok()) fail("hourly pass", text);
  if (present(db, hour) == agg.has_value()) fail("hourly bucket kept or removed against its decoding", text);
  for (const auto& p : s.store->query_range(mh::HistoryRange::All, kNow))
    if (!std::isfinite(p.hashrate)) fail("a daily point is not finite", text);
  // Into an empty daily bucket: exactly the hourly bucket's samples, counted once.
  auto daily = db.get(mh::make_key(mh::kTierDaily, hour_t / 86'400 * 86'400));
  if (!daily.ok()) fail("engine get", text);
  if (agg) {
    auto d = *daily ? mh::decode_agg(**daily) : std::nullopt;
    if (!d || d->n != agg->n || d->max_miners != agg->max_miners) fail("the daily bucket differs from its one hour", text);
  } else if (*daily) {
    fail("a daily bucket from an undecodable hour", text);
  }
  // Back to an empty store for the next input.
  auto it = db.iter();
  while (auto kv = it.next())
    if (!db.del(kv->first).ok()) fail("engine delete", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_values(text);
  check_store(text);
  return 0;
}
