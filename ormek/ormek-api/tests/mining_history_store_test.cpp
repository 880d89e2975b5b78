// The mining-history store: stored forms, compaction cut-offs and buckets, windows, the
// pass gate, a pass that fails part-way, restarts and the temporary store.
#include <cmath>
#include <limits>

#include "mining_history_support.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_api::mining_history {
namespace {

using test::kDay0;
using test::open_store;
using test::ScratchDir;

vesk_core::ByteSpan bytes(std::string_view s) { return vesk_core::as_bytes(s); }

TEST(MiningHistoryRecords, WrittenCompactInMemberOrder) {
  EXPECT_EQ(encode_point({1000, 2.5, 1}), R"({"timestamp":1000,"hashrate":2.5,"miners":1})");
  EXPECT_EQ(encode_point({7, 3.0, 0}), R"({"timestamp":7,"hashrate":3.0,"miners":0})");
  // NaN has no JSON number, so it is written as null, a text decode_point refuses: such a sample
  // is stored but never comes back from a query.
  EXPECT_EQ(encode_point({7, std::nan(""), 0}), R"({"timestamp":7,"hashrate":null,"miners":0})");
  EXPECT_EQ(encode_agg({5.5, 3.0, 4.0, 2, 2}),
            R"({"sum_hashrate":5.5,"max_hashrate":3.0,"sum_miners":4.0,"max_miners":2,"n":2})");
}

TEST(MiningHistoryRecords, DecodingRules) {
  struct Case {
    const char* text;
    bool point_decodes;
  } points[] = {
      {R"({"timestamp":1,"hashrate":2.5,"miners":3})", true},
      {R"({"miners":3,"hashrate":2,"timestamp":1})", true},                 // any order, integer float
      {R"({"timestamp":1,"hashrate":2.5,"miners":3,"extra":[1,{}]})", true},  // unnamed member ignored
      {R"({"timestamp":1,"hashrate":2.5})", false},                           // missing
      {R"({"timestamp":1,"hashrate":2.5,"miners":3,"miners":3})", false},     // repeated
      {R"({"timestamp":1,"hashrate":"2.5","miners":3})", false},              // wrong type
      {R"({"timestamp":1,"hashrate":2.5,"miners":2.5})", false},
      {R"({"timestamp":-1,"hashrate":2.5,"miners":3})", false},
      {R"({"timestamp":1,"hashrate":2.5,"miners":4294967296})", false},
      {R"({"timestamp":1,"hashrate":null,"miners":3})", false},               // written from a non-finite value
      {R"({"timestamp":1,"hashrate":1e999,"miners":3})", false},
      {R"({"timestamp":1,"hashrate":2.5,"miners":3} x)", false},
      {"", false},
      {"[1,2.5,3]", true},  // the positional form of the same record
      {"[1,2.5]", false},
  };
  for (const auto& c : points) EXPECT_EQ(decode_point(bytes(c.text)).has_value(), c.point_decodes) << c.text;
  // The largest uint64 must pass without going through a double, which would round it up to 2^64.
  // The integer 2 is accepted for a double member.
  auto p = decode_point(bytes(R"({"miners":3,"hashrate":2,"timestamp":18446744073709551615})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->timestamp, UINT64_MAX);
  EXPECT_EQ(p->hashrate, 2.0);
  EXPECT_EQ(p->miners, 3u);

  struct AggCase {
    const char* text;
    bool decodes;
  } aggs[] = {
      {R"({"sum_hashrate":1,"max_hashrate":1,"sum_miners":1,"max_miners":1,"n":1})", true},
      {R"({"n":0,"max_miners":0,"sum_miners":0,"max_hashrate":0,"sum_hashrate":0,"x":null})", true},
      {R"({"sum_hashrate":1,"max_hashrate":1,"sum_miners":1,"max_miners":1})", false},
      {R"({"sum_hashrate":null,"max_hashrate":1,"sum_miners":1,"max_miners":1,"n":1})", false},
      {R"({"sum_hashrate":1,"max_hashrate":null,"sum_miners":1,"max_miners":1,"n":1})", false},
      {R"({"sum_hashrate":1,"max_hashrate":1,"sum_miners":null,"max_miners":1,"n":1})", false},
      {R"({"sum_hashrate":1,"max_hashrate":1,"sum_miners":1,"max_miners":1,"n":1,"n":2})", false},
  };
  for (const auto& c : aggs) EXPECT_EQ(decode_agg(bytes(c.text)).has_value(), c.decodes) << c.text;
}

// The straight reading of the written form gives what the general reader gives, bit for
// bit, and leaves every other text to it.
TEST(MiningHistoryRecords, StraightReadingAgreesWithTheGeneralReader) {
  // The first two texts are in the written form; others miss it by a little: a leading zero, a
  // space, a dangling decimal point, a number one past its type. The loop asks for agreement, not
  // for a given verdict.
  const char* points[] = {
      R"({"timestamp":1,"hashrate":2.5,"miners":3})",
      R"({"timestamp":0,"hashrate":0.0,"miners":0})",
      R"({"timestamp":18446744073709551615,"hashrate":1234567.8912345679,"miners":4294967295})",
      R"({"timestamp":1,"hashrate":0.1000000000000000055511151231257827,"miners":3})",
      R"({"timestamp":1,"hashrate":123456789012345678901234567890,"miners":3})",
      R"({"timestamp":1,"hashrate":2.5,"miners":4294967296})",
      R"({"timestamp":01,"hashrate":2.5,"miners":3})",
      R"({"timestamp":1,"hashrate":-0,"miners":3})",
      R"({"timestamp":1,"hashrate":-2.5,"miners":3})",
      R"({"timestamp":1,"hashrate":2.,"miners":3})",
      R"({"timestamp":1,"hashrate":2.5e3,"miners":3})",
      R"({"timestamp":1,"hashrate":2.5,"miners":3} )",
      R"({"timestamp":1,"hashrate":2.5,"miners":3}})",
      R"({"timestamp":1, "hashrate":2.5,"miners":3})",
      R"({"timestamp":184467440737095516150,"hashrate":2.5,"miners":3})",
  };
  for (const char* t : points) {
    auto a = decode_point(bytes(t)), b = decode_point_general(bytes(t));
    ASSERT_EQ(a.has_value(), b.has_value()) << t;
    if (!a) continue;
    EXPECT_EQ(a->timestamp, b->timestamp) << t;
    // -0 equals 0 under ==, so the sign bit is compared by itself.
    EXPECT_EQ(std::signbit(a->hashrate), std::signbit(b->hashrate)) << t;
    EXPECT_EQ(a->hashrate, b->hashrate) << t;
    EXPECT_EQ(a->miners, b->miners) << t;
  }
  const char* aggs[] = {
      R"({"sum_hashrate":5.5,"max_hashrate":3.0,"sum_miners":4.0,"max_miners":2,"n":2})",
      R"({"sum_hashrate":1.7976931348623157e308,"max_hashrate":3.0,"sum_miners":4.0,"max_miners":2,"n":2})",
      R"({"sum_hashrate":98765432109.87654,"max_hashrate":1234567.125,"sum_miners":86400.0,"max_miners":9,"n":1440})",
      R"({"sum_hashrate":5.5,"max_hashrate":3.0,"sum_miners":4.0,"max_miners":2,"n":2,"n":3})",
      R"({"sum_hashrate":5.5,"max_hashrate":3.0,"sum_miners":4.0,"max_miners":2})",
  };
  for (const char* t : aggs) {
    auto a = decode_agg(bytes(t)), b = decode_agg_general(bytes(t));
    ASSERT_EQ(a.has_value(), b.has_value()) << t;
    if (!a) continue;
    EXPECT_EQ(a->sum_hashrate, b->sum_hashrate) << t;
    EXPECT_EQ(a->max_hashrate, b->max_hashrate) << t;
    EXPECT_EQ(a->sum_miners, b->sum_miners) << t;
    EXPECT_EQ(a->max_miners, b->max_miners) << t;
    EXPECT_EQ(a->n, b->n) << t;
  }
}

TEST(MiningHistoryRecords, BucketAverages) {
  struct Case {
    // The averages use the sums and n; the maxima play no part. 30.0 / 2 gives 15.0 whatever the
    // maximum of 20.0, n 0 gives zeros instead of a division, and 1e12 miners are held at the
    // uint32 limit.
    HistoryAgg agg;
    double hashrate;
    uint32_t miners;
  } cases[] = {
      {{30.0, 20.0, 5.0, 3, 2}, 15.0, 3},  // miners 2 and 3: 2.5 rounds away from zero
      {{30.0, 20.0, 3.0, 2, 2}, 15.0, 2},  // 1.5 -> 2
      {{9.0, 5.0, 2.0, 1, 2}, 4.5, 1},
      {{0, 0, 0, 0, 0}, 0.0, 0},            // n 0
      {{7.0, 7.0, 1e12, 7, 1}, 7.0, std::numeric_limits<uint32_t>::max()},
  };
  for (const auto& c : cases) {
    HistoryPoint p = bucket_point(3600, c.agg);
    EXPECT_EQ(p.timestamp, 3600u);
    EXPECT_EQ(p.hashrate, c.hashrate);
    EXPECT_EQ(p.miners, c.miners);
  }
}

TEST(MiningHistoryRecords, MergeTakesSumsAndLargerMaxima) {
  // Sums and n add up, so a bucket built in two passes averages as if built in one: miners come to
  // 4 / 3 here, not to the mean of 1.5 and 1.
  HistoryAgg m = merge_agg({10, 6, 3, 2, 2}, {5, 9, 1, 1, 1});
  EXPECT_EQ(m.sum_hashrate, 15);
  EXPECT_EQ(m.max_hashrate, 9);
  EXPECT_EQ(m.sum_miners, 4);
  EXPECT_EQ(m.max_miners, 2u);
  EXPECT_EQ(m.n, 3u);
  // A comparison with NaN is false in both directions, so a plain larger-than would give a result
  // that depends on the argument order. The number wins from either side.
  EXPECT_EQ(merge_agg({0, std::nan(""), 0, 0, 0}, {0, 4, 0, 0, 1}).max_hashrate, 4);
  EXPECT_EQ(merge_agg({0, 4, 0, 0, 1}, {0, std::nan(""), 0, 0, 0}).max_hashrate, 4);
}

TEST(MiningHistoryRange, QueryTexts) {
  struct Case {
    const char* text;
    HistoryRange range;
  } cases[] = {{"7d", HistoryRange::D7},   {"30d", HistoryRange::D30}, {"1y", HistoryRange::Y1},
               {"all", HistoryRange::All}, {"24h", HistoryRange::H24}, {"", HistoryRange::H24},
               {"30D", HistoryRange::H24}, {"ALL", HistoryRange::H24}, {" 7d", HistoryRange::H24}};
  // The match is exact: another case, a leading space or an empty text gives the 24h window, not
  // an error.
  for (const auto& c : cases) EXPECT_EQ(parse_range(c.text), c.range) << c.text;
}

TEST(MiningHistoryStore, EmptyStoreAnswersEveryRangeEmpty) {
  ScratchDir d;
  auto s = open_store(d.path);
  for (auto r : {HistoryRange::H24, HistoryRange::D7, HistoryRange::D30, HistoryRange::Y1, HistoryRange::All})
    EXPECT_TRUE(s->query_range(r, kDay0).empty());
}

// At the pass time a raw sample exactly 172,800 s old stays raw; one a second older is
// rolled up.
TEST(MiningHistoryStore, RawCutOffAt172800) {
  const uint64_t now = kDay0 + 10 * 86'400;
  struct Case {
    uint64_t age;
    bool stays_raw;
  } cases[] = {{172'800, true}, {172'801, false}, {172'799, true}, {200'000, false}};
  for (const auto& c : cases) {
    ScratchDir d;
    auto s = open_store(d.path);
    ASSERT_TRUE(s->merge_into_bucket(kTierHourly, 0, {}).ok());  // a tier-0x02 neighbour the scan must not eat
    // The sample's own pass runs at the sample's time, when the row has no age, so it is still raw
    // when the explicit pass at now decides.
    ASSERT_TRUE(s->record_sample(now - c.age, 10.0, 2).ok());
    ASSERT_TRUE(s->compact_raw_to_hourly(now).ok());
    // With now given as 0 the window start is held at 0, so the H24 query returns raw rows of any
    // age. The lower bound 1 below leaves out the neighbour at 0.
    const auto raw = s->query_range(HistoryRange::H24, 0);
    const auto hourly = s->scan_rollup(kTierHourly, 1);
    EXPECT_EQ(raw.size(), c.stays_raw ? 1u : 0u) << c.age;
    ASSERT_EQ(hourly.size(), c.stays_raw ? 0u : 1u) << c.age;
    if (!c.stays_raw) {
      // With now on a whole hour, a row 172,801 s old lies one second before the hour 48 hours
      // back, so its bucket starts 49 hours before now.
      EXPECT_EQ(hourly[0].timestamp, (now - c.age) - (now - c.age) % 3'600);
      EXPECT_EQ(hourly[0].hashrate, 10.0);
      EXPECT_EQ(hourly[0].miners, 2u);
    }
  }
}

// At the pass time an hourly bucket exactly 5,184,000 s old stays hourly.
TEST(MiningHistoryStore, HourlyCutOffAt5184000) {
  const uint64_t now = kDay0 + 70 * 86'400;
  struct Case {
    uint64_t age;
    bool stays_hourly;
  } cases[] = {{5'184'000, true}, {5'184'000 + 3'600, false}, {5'184'000 - 3'600, true}};
  for (const auto& c : cases) {
    ScratchDir d;
    auto s = open_store(d.path);
    const uint64_t bucket = now - c.age;
    ASSERT_TRUE(s->merge_into_bucket(kTierHourly, bucket, {12.0, 8.0, 6.0, 4, 2}).ok());
    ASSERT_TRUE(s->compact_hourly_to_daily(now).ok());
    EXPECT_EQ(s->scan_rollup(kTierHourly, 0).size(), c.stays_hourly ? 1u : 0u) << c.age;
    const auto daily = s->query_range(HistoryRange::All, now);
    ASSERT_EQ(daily.size(), c.stays_hourly ? 0u : 1u) << c.age;
    if (!c.stays_hourly) {
      EXPECT_EQ(daily[0].timestamp, bucket - bucket % 86'400);
      EXPECT_EQ(daily[0].hashrate, 6.0);
      EXPECT_EQ(daily[0].miners, 3u);
    }
  }
}

// 10:00:00 and 10:59:59 share the 10:00 bucket, 11:00:00 starts the next; two passes over
// one hour add into one bucket; miners 2 and 3 average to 3.
TEST(MiningHistoryStore, HourBucketsAndTwoPassesMerge) {
  ScratchDir d;
  auto s = open_store(d.path);
  const uint64_t ten = kDay0 + 10 * 3'600;
  ASSERT_TRUE(s->record_sample(ten, 10.0, 2).ok());
  ASSERT_TRUE(s->compact_raw_to_hourly(ten + 172'801).ok());  // rolls 10:00:00 only
  // This row arrives after its hour was rolled up once, so the second pass must read the stored
  // bucket and add to it instead of writing a new one over it.
  ASSERT_TRUE(s->record_sample(ten + 3'599, 30.0, 3).ok());
  ASSERT_TRUE(s->record_sample(ten + 3'600, 50.0, 7).ok());
  // The row at 11:00:00 is 172,801 s old at this time, just past the limit, and the one at
  // 10:59:59 is older, so both leave the raw tier.
  ASSERT_TRUE(s->compact_raw_to_hourly(ten + 3'600 + 172'801).ok());
  EXPECT_TRUE(s->query_range(HistoryRange::H24, 0).empty());
  const auto hourly = s->scan_rollup(kTierHourly, 0);
  ASSERT_EQ(hourly.size(), 2u);
  EXPECT_EQ(hourly[0].timestamp, ten);
  // (10.0 + 30.0) / 2; a bucket overwritten by the second pass would show 30.0.
  EXPECT_EQ(hourly[0].hashrate, 20.0);
  EXPECT_EQ(hourly[0].miners, 3u);
  EXPECT_EQ(hourly[1].timestamp, ten + 3'600);
  EXPECT_EQ(hourly[1].miners, 7u);
  // The merged bucket's stored form: sums and n added, maxima the larger.
  auto stored = s->db().get(make_key(kTierHourly, ten));
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ(vesk_core::as_chars(**stored), encode_agg({40.0, 30.0, 5.0, 3, 2}));
}

TEST(MiningHistoryStore, WindowsStartsAndDecodingRows) {
  ScratchDir d;
  auto s = open_store(d.path);
  const uint64_t now = kDay0 + 5 * 86'400;
  ASSERT_TRUE(s->record_sample(now - 86'400, 1.0, 1).ok());      // exactly 24 h old: included
  ASSERT_TRUE(s->record_sample(now - 86'401, 2.0, 1).ok());      // one second older: not
  ASSERT_TRUE(s->record_sample(now - 10, 3.0, 1).ok());
  ASSERT_TRUE(s->record_sample(now - 10, 4.0, 5).ok());          // same second replaces
  ASSERT_TRUE(s->record_sample(now - 5, std::nan(""), 1).ok());  // stored as null: never returned
  auto day = s->query_range(HistoryRange::H24, now);
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day[0].timestamp, now - 86'400);
  EXPECT_EQ(day[1].timestamp, now - 10);
  EXPECT_EQ(day[1].hashrate, 4.0);
  EXPECT_EQ(day[1].miners, 5u);
  // A young store has nothing in the hourly and daily windows.
  for (auto r : {HistoryRange::D7, HistoryRange::D30, HistoryRange::Y1, HistoryRange::All})
    EXPECT_TRUE(s->query_range(r, now).empty());
  // A window start before the epoch is held at 0.
  ScratchDir d2;
  auto young = open_store(d2.path);
  ASSERT_TRUE(young->record_sample(0, 1.0, 1).ok());
  ASSERT_TRUE(young->record_sample(999, 2.0, 1).ok());
  // 1,000 - 86,400 in unsigned arithmetic would wrap to a huge start and return nothing. The
  // sample at 999 also starts a pass, and neither row is old enough to leave the raw tier.
  EXPECT_EQ(young->query_range(HistoryRange::H24, 1'000).size(), 2u);
}

TEST(MiningHistoryStore, UndecodableRowsAreSkippedAndKept) {
  ScratchDir d;
  const uint64_t now = kDay0 + 10 * 86'400;
  {
    // Written through the engine, since the store itself would encode well-formed rows. The scope
    // ends this handle before the store opens the same directory.
    auto db = vesk_db::Database::open(d.path);
    ASSERT_TRUE(db.ok());
    // 200,000 s and, below, 6,000,000 s are past the raw and hourly limits, so age would move both
    // rows; their text is what keeps them in place.
    auto raw = make_key(kTierRaw, now - 200'000);
    ASSERT_TRUE(db->put(raw, bytes("not json")).ok());
    auto bad_bucket = make_key(kTierHourly, now - 6'000'000);
    ASSERT_TRUE(db->put(bad_bucket, bytes(R"({"n":1})")).ok());
    // A key of another length inside the raw tier is passed over.
    ASSERT_TRUE(db->put(bytes("\x01short"), bytes(R"({"timestamp":1,"hashrate":1,"miners":1})")).ok());
    ASSERT_TRUE(db->sync_wal().ok());
  }
  auto s = open_store(d.path);
  ASSERT_TRUE(s->record_sample(now, 5.0, 1).ok());  // the first sample runs both passes
  EXPECT_EQ(s->last_compaction_secs(), now);
  // The row under the short key would decode; its key length is what leaves it out.
  EXPECT_EQ(s->query_range(HistoryRange::H24, 0).size(), 1u);
  EXPECT_TRUE(s->scan_rollup(kTierHourly, 0).empty());
  EXPECT_TRUE(s->scan_rollup(kTierDaily, 0).empty());
  // Neither rolled up nor deleted.
  for (const auto& key : {make_key(kTierRaw, now - 200'000), make_key(kTierHourly, now - 6'000'000)}) {
    auto v = s->db().get(key);
    EXPECT_TRUE(v.ok() && *v);
  }
}

// The first sample after an open runs a pass; one 299 s after the last pass start does
// not, one 300 s after does.
TEST(MiningHistoryStore, PassGate299And300) {
  const uint64_t t0 = kDay0 + 3 * 86'400;
  struct Case {
    uint64_t later;
    uint64_t last_pass;
  } cases[] = {{299, t0}, {300, t0 + 300}, {1, t0}, {0, t0}};
  for (const auto& c : cases) {
    ScratchDir d;
    auto s = open_store(d.path);
    EXPECT_EQ(s->last_compaction_secs(), 0u);
    ASSERT_TRUE(s->record_sample(t0, 1.0, 1).ok());
    EXPECT_EQ(s->last_compaction_secs(), t0);
    ASSERT_TRUE(s->record_sample(t0 + c.later, 1.0, 1).ok());
    EXPECT_EQ(s->last_compaction_secs(), c.last_pass) << c.later;
  }
  // A sample older than the last pass start never starts one.
  ScratchDir d;
  auto s = open_store(d.path);
  ASSERT_TRUE(s->record_sample(t0, 1.0, 1).ok());
  // The clock went back 1,000 s. Taken as an unsigned difference that would be a huge gap and pass
  // the 300 s gate, so the gate has to respect the order of the two times.
  ASSERT_TRUE(s->record_sample(t0 - 1'000, 1.0, 1).ok());
  EXPECT_EQ(s->last_compaction_secs(), t0);
}

// The points of a tier as the general reader gives them, straight from the engine.
std::vector<HistoryPoint> reference(const MiningHistoryStore& s, uint8_t tier, uint64_t from) {
  std::vector<HistoryPoint> out;
  // Begins at the tier's first key and filters by time below, so the reference does not rest on
  // the store's own way of finding a window start.
  auto it = s.db().iter_from(make_key(tier, 0));
  while (auto kv = it.next()) {
    // Keys are sorted with the tier byte first, so the first foreign tier ends the scan.
    if (kv->first.empty() || kv->first[0] != tier) break;
    const uint64_t t = vesk_core::load_be64(kv->first.data() + 1);
    if (kv->first.size() != kKeySize || t < from) continue;
    if (auto a = decode_agg_general(kv->second)) out.push_back(bucket_point(t, *a));
  }
  return out;
}

void expect_same(const std::vector<HistoryPoint>& got, const std::vector<HistoryPoint>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].timestamp, want[i].timestamp) << what << " " << i;
    // Doubles are compared exactly: both sides divide the same stored sum by the same n, so no
    // tolerance is needed.
    EXPECT_EQ(got[i].hashrate, want[i].hashrate) << what << " " << i;
    EXPECT_EQ(got[i].miners, want[i].miners) << what << " " << i;
  }
}

// Windows read again and again, between bucket updates, new and removed buckets, and two
// stores read in turn, always give what the stored bytes say.
TEST(MiningHistoryStore, RepeatedReadsFollowEveryChange) {
  ScratchDir d1, d2;
  auto a = open_store(d1.path);
  auto b = open_store(d2.path);
  const uint64_t now = kDay0 + 400 * 86'400;
  // 192 buckets, from 50 to 1,005 hours back, one in five hours. They reach past the 168 hour and
  // 720 hour starts of the 7d and 30d windows, so both starts cut through existing rows.
  for (uint64_t h = 0; h < 24 * 40; h += 5) {
    ASSERT_TRUE(a->merge_into_bucket(kTierHourly, now - 3'600 * (h + 50), {double(h), double(h), 2, 2, 1}).ok());
    // Same keys as in a but other values, so an answer taken from the wrong store is noticed.
    ASSERT_TRUE(b->merge_into_bucket(kTierHourly, now - 3'600 * (h + 50), {double(h) + 0.5, 1, 3, 3, 1}).ok());
  }
  // Days 1, 4 and so on to 298 back, 100 buckets, leaving gaps for later additions.
  for (uint64_t day = 1; day < 300; day += 3)
    ASSERT_TRUE(a->merge_into_bucket(kTierDaily, now - 86'400 * day, {double(day) * 1.1, 9, 5, 3, 2}).ok());
  auto check = [&](const char* what) {
    // a is read again after b, so that anything kept from the previous read has to be told apart
    // by store.
    for (auto* s : {a.get(), b.get(), a.get()}) {
      expect_same(s->query_range(HistoryRange::D30, now), reference(*s, kTierHourly, now - 2'592'000), what);
      expect_same(s->query_range(HistoryRange::D7, now), reference(*s, kTierHourly, now - 604'800), what);
      expect_same(s->query_range(HistoryRange::All, now), reference(*s, kTierDaily, 0), what);
      expect_same(s->query_range(HistoryRange::Y1, now), reference(*s, kTierDaily, now - 31'536'000), what);
    }
  };
  check("first reads");
  check("second reads");
  // 100 hours back is h = 50, so this adds to {50, 50, 2, 2, 1} and gives {57, 50, 9, 7, 8}: 57 /
  // 8 is 7.125 and 9 / 8 rounds to 1. The number of buckets stays the same, so a size check alone
  // would miss it.
  ASSERT_TRUE(a->merge_into_bucket(kTierHourly, now - 3'600 * 100, {7, 7, 7, 7, 7}).ok());     // changed
  // h = 51 was never written, so a row appears between two existing ones.
  ASSERT_TRUE(a->merge_into_bucket(kTierHourly, now - 3'600 * 101, {1, 1, 1, 1, 1}).ok());     // added
  // 300 days back, older than the oldest daily bucket so far at 298, so the new row comes before
  // the existing ones.
  ASSERT_TRUE(a->merge_into_bucket(kTierDaily, now - 86'400 * 299 - 86'400, {1, 1, 1, 1, 1}).ok());  // added first
  check("after updates");
  // The pass time is set 30 days ahead of now, which puts the 60 day limit at 30 days before now.
  // The bucket exactly 720 hours back stays; the 57 older ones go, joining existing daily buckets
  // or making new ones.
  ASSERT_TRUE(a->compact_hourly_to_daily(now - 2'592'000 + 5'184'000).ok());  // hourly rows older than 30 days leave
  check("after a pass");
  vesk_db::Database db = a->db();
  // Overwrites an existing daily bucket without going through the store. The next reads must drop
  // it, though they returned it a moment ago.
  ASSERT_TRUE(db.put(make_key(kTierDaily, now - 86'400 * 4), bytes("undecodable")).ok());
  check("after a bucket stops decoding");
}

}  // namespace
}  // namespace ormek_api::mining_history
