// Recent-only mode on a real store: probe answers and the tracking of the served top.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormek_top_sync/block_sync/requests.hpp"
#include "support.hpp"

namespace {

using namespace ormek_top_sync::block_sync;

const Instant kT0 = Instant() + std::chrono::hours(4);

TEST(RecentWindow, ProbeMissHitAndTracking) {
  sv_test::StoreDir dir;
  auto store = dir.open();
  store.set_base(1);
  sv_test::put_trusted(store, sv_test::good_chain(1, 10));
  RequestBook b;
  b.chunk = 1'024;
  b.recent_only = true;
  b.network_tip = 900'000;
  b.synced = store.synced;
  ormek_sync::SyncStore ranges(b.chunk, std::nullopt);
  ASSERT_TRUE(ranges.claim(2'048, "p"));
  ProbeState probe{true, kT0};
  std::vector<std::string> lines;
  auto log = [&](std::string l) { lines.push_back(l); };
  std::vector<ProbeAnswer> answers;
  answers.push_back(ProbeAnswer{4'096, std::vector<uint8_t>{1}});
  take_probe_answers(b, probe, store, ranges, std::move(answers), [](const auto&) { return uint64_t(0); }, kT0, log);
  EXPECT_FALSE(probe.in_flight);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[sync] RECENT-PROBE miss at 4096: peers behind oracle tip 900000 — hold crawl");

  const uint64_t old_synced = store.synced;
  answers.clear();
  answers.push_back(ProbeAnswer{4'096, std::vector<uint8_t>{1}});
  take_probe_answers(b, probe, store, ranges, std::move(answers), [](const auto&) { return uint64_t(7); }, kT0, log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(store.base, 4'096u);
  EXPECT_EQ(ranges.tracked(), 0u);
  EXPECT_EQ(b.fetched, 7u);
  EXPECT_TRUE(lines[1].starts_with("[sync] RECENT-PROBE hit: peers serve [4096..] (got 7) — snap base " +
                               std::to_string(old_synced) + " → " + std::to_string(store.synced) + " (tip 900000)"))
      << lines[1];

  // A top held far above synced pulls the base up to the window below it.
  sv_test::put_trusted(store, sv_test::good_chain(20'000, 20'010));
  ASSERT_EQ(store.best_height, 20'010u);
  track_served_top(b, store, kT0, log);
  const uint64_t want = recent_window_start(20'010, 1'024, 1);
  EXPECT_EQ(store.base, want);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("[sync] track SERVED top 20010 → base " + std::to_string(want) + " (synced "))
      << lines[2];
  track_served_top(b, store, kT0, log);  // base already there: nothing more
  EXPECT_EQ(lines.size(), 3u);
}

}  // namespace
