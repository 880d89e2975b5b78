// The mining-history store across faults and lifetimes: a pass whose batch fails
// part-way, a restart on the same directory, the temporary store and closing.
#include <unistd.h>

#include "mining_history_support.hpp"

namespace ormek_api::mining_history {
namespace {

using test::kDay0;
using test::open_store;
using test::ScratchDir;

// The `n` of every bucket of `tier`, read from its stored form.
uint64_t samples_in(const MiningHistoryStore& s, uint8_t tier) {
  uint64_t n = 0;
  auto it = s.db().iter_from(make_key(tier, 0));
  while (auto kv = it.next()) {
    if (kv->first.empty() || kv->first[0] != tier) break;
    if (auto a = decode_agg(kv->second)) n += a->n;
  }
  return n;
}

// Three hours of samples, one every 10 minutes, old enough to roll up at `now`.
uint64_t fill_three_hours(MiningHistoryStore& s, uint64_t first) {
  uint64_t n = 0;
  for (uint64_t t = first; t < first + 3 * 3'600; t += 600, ++n)
    EXPECT_TRUE(s.record_sample(t, double(t % 1'000), uint32_t(n % 4)).ok());
  return n;
}

// A batch that fails after the first bucket: that bucket and the deletion of its rows
// land together, the others not at all, so the next pass counts every row exactly once.
TEST(MiningHistoryFaults, FailedPassNeverCountsARowTwice) {
  struct Case {
    int fail_on_call;  // 1-based batch call that fails
    size_t hourly_after_failure;
  } cases[] = {{1, 0}, {2, 1}, {3, 2}};
  for (const auto& c : cases) {
    ScratchDir d;
    auto s = open_store(d.path);
    const uint64_t first = kDay0 + 10 * 3'600;
    const uint64_t samples = fill_three_hours(*s, first);  // the first sample's pass found nothing old
    int calls = 0;
    vesk_db::Database db = s->db();
    s->set_batch_writer([&](const std::vector<std::pair<vesk_core::ByteSpan, vesk_core::ByteSpan>>& pairs)
                            -> vesk_db::DbResult<void> {
      if (++calls == c.fail_on_call) return vesk_core::Err(std::string("injected: disk full"));
      return db.batch_put(pairs);
    });
    const uint64_t now = first + 3 * 3'600 + 172'800;
    auto r = s->record_sample(now, 1.0, 1);  // 300 s and more after the last pass: runs one
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "injected: disk full");
    EXPECT_EQ(s->last_compaction_secs(), now);
    EXPECT_EQ(s->scan_rollup(kTierHourly, 0).size(), c.hourly_after_failure);
    const uint64_t rolled = samples_in(*s, kTierHourly);
    EXPECT_EQ(rolled, 6 * c.hourly_after_failure);
    EXPECT_EQ(s->query_range(HistoryRange::H24, 0).size(), samples - rolled + 1);  // + the new sample

    s->set_batch_writer([&](const auto& pairs) { return db.batch_put(pairs); });
    ASSERT_TRUE(s->compact_raw_to_hourly(now).ok());
    EXPECT_EQ(samples_in(*s, kTierHourly), samples) << c.fail_on_call;
    EXPECT_EQ(s->scan_rollup(kTierHourly, 0).size(), 3u);
    EXPECT_EQ(s->query_range(HistoryRange::H24, 0).size(), 1u);
  }
}

// The same for the daily pass, and a bucket read error stops a pass before any write.
TEST(MiningHistoryFaults, FailedDailyPassNeverCountsTwice) {
  ScratchDir d;
  auto s = open_store(d.path);
  for (uint64_t day = 0; day < 3; ++day)
    for (uint64_t h = 0; h < 4; ++h) ASSERT_TRUE(s->merge_into_bucket(kTierHourly, kDay0 + day * 86'400 + h * 3'600, {2, 2, 1, 1, 5}).ok());
  int calls = 0;
  vesk_db::Database db = s->db();
  s->set_batch_writer([&](const auto& pairs) -> vesk_db::DbResult<void> {
    if (++calls == 2) return vesk_core::Err(std::string("injected"));
    return db.batch_put(pairs);
  });
  const uint64_t now = kDay0 + 3 * 86'400 + 5'184'000;
  ASSERT_FALSE(s->compact_hourly_to_daily(now).ok());
  EXPECT_EQ(samples_in(*s, kTierDaily), 20u);
  EXPECT_EQ(samples_in(*s, kTierHourly), 40u);
  s->set_batch_writer([&](const auto& pairs) { return db.batch_put(pairs); });
  ASSERT_TRUE(s->compact_hourly_to_daily(now).ok());
  EXPECT_EQ(samples_in(*s, kTierDaily), 60u);
  EXPECT_EQ(samples_in(*s, kTierHourly), 0u);
  const auto days = s->query_range(HistoryRange::All, now);
  ASSERT_EQ(days.size(), 3u);
  for (const auto& p : days) {
    EXPECT_EQ(p.hashrate, 0.4);  // 8 / 20
    EXPECT_EQ(p.miners, 0u);     // 4 / 20 = 0.2
  }
}

TEST(MiningHistoryLifecycle, RestartKeepsHistory) {
  ScratchDir d;
  const uint64_t first = kDay0;
  const uint64_t last = first + 4 * 86'400;
  std::vector<HistoryPoint> day_before, hours_before;
  {
    auto s = open_store(d.path);
    for (uint64_t t = first; t <= last; t += 1'800) ASSERT_TRUE(s->record_sample(t, double(t % 97), 2).ok());
    day_before = s->query_range(HistoryRange::H24, last);
    hours_before = s->query_range(HistoryRange::D7, last);
    ASSERT_FALSE(day_before.empty());
    ASSERT_FALSE(hours_before.empty());
    s->close();
  }
  auto s = open_store(d.path);
  EXPECT_EQ(s->last_compaction_secs(), 0u);  // a new open starts counting again
  auto day = s->query_range(HistoryRange::H24, last);
  auto hours = s->query_range(HistoryRange::D7, last);
  ASSERT_EQ(day.size(), day_before.size());
  ASSERT_EQ(hours.size(), hours_before.size());
  for (size_t i = 0; i < day.size(); ++i) {
    EXPECT_EQ(day[i].timestamp, day_before[i].timestamp);
    EXPECT_EQ(day[i].hashrate, day_before[i].hashrate);
  }
  for (size_t i = 0; i < hours.size(); ++i) EXPECT_EQ(hours[i].timestamp, hours_before[i].timestamp);
  // And it keeps recording after the restart.
  ASSERT_TRUE(s->record_sample(last + 60, 1.0, 1).ok());
  EXPECT_EQ(s->query_range(HistoryRange::H24, last).size(), day_before.size() + 1);
}

TEST(MiningHistoryLifecycle, EphemeralDirectoryRemovedAtClose) {
  auto a = MiningHistoryStore::open_ephemeral();
  auto b = MiningHistoryStore::open_ephemeral();
  ASSERT_TRUE(a.ok() && b.ok());
  const auto dir = (*a)->dir();
  EXPECT_NE(dir, (*b)->dir());
  EXPECT_TRUE((*a)->ephemeral());
  EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
  const std::string name = dir.filename().string();
  EXPECT_EQ(name.rfind(std::string(kEphemeralPrefix), 0), 0u) << name;
  EXPECT_EQ(name.substr(name.rfind('-') + 1), std::to_string(::getpid()));
  EXPECT_TRUE(std::filesystem::exists(dir / "vesk.wal"));
  ASSERT_TRUE((*a)->record_sample(kDay0, 3.0, 1).ok());
  EXPECT_EQ((*a)->query_range(HistoryRange::H24, kDay0).size(), 1u);
  (*a)->close();
  EXPECT_FALSE(std::filesystem::exists(dir));
  auto after = (*a)->record_sample(kDay0 + 60, 3.0, 1);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "store closed");
  (*a)->close();  // once is enough

  // Dropped without a close, a temporary store still leaves nothing behind.
  const auto other = (*b)->dir();
  b->reset();
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(MiningHistoryLifecycle, DurableCloseKeepsDirectory) {
  ScratchDir d;
  auto s = open_store(d.path / "mining-history");
  EXPECT_FALSE(s->ephemeral());
  EXPECT_TRUE(std::filesystem::exists(d.path / "mining-history" / "vesk.wal"));
  ASSERT_TRUE(s->record_sample(kDay0, 1.0, 1).ok());
  s->close();
  EXPECT_TRUE(std::filesystem::exists(d.path / "mining-history" / "vesk.wal"));
  EXPECT_FALSE(s->record_sample(kDay0 + 60, 1.0, 1).ok());
}

TEST(MiningHistoryLifecycle, OpenFailsOnAFileInTheWay) {
  ScratchDir d;
  const auto path = d.path / "mining-history";
  { std::FILE* f = std::fopen(path.c_str(), "w"); ASSERT_TRUE(f); std::fclose(f); }
  auto s = MiningHistoryStore::open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("create dir: ", 0), 0u) << s.error();
}

}  // namespace
}  // namespace ormek_api::mining_history
