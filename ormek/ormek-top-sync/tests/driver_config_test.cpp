// The driver's settings and loop rules: switches, skeleton path, in-flight limit, pacing,
// heartbeat, the end of a pass and the "[DBG]" figures line.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormek_top_sync/block_sync/driver_config.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "support.hpp"
#include "vesk_turbo_sync/rate_control.hpp"

namespace {

using namespace ormek_top_sync::block_sync;
using std::chrono::milliseconds;

// Calls the driver's helpers directly, passing time, tip and header lookups in as arguments, so no
// sync loop has to run. The settings are the exception: DriverConfig::from_env reads process-wide
// environment variables, which the tests set and then clear. Several inputs sit on either side of
// a limit, where an unsigned subtraction or addition would otherwise wrap. The log lines are
// compared as whole strings, so a change of wording or rounding in them shows up here.
TEST(DriverConfig, SwitchesAreOnUnlessExactlyZero) {
  EXPECT_TRUE(switch_on(std::nullopt));
  EXPECT_FALSE(switch_on("0"));
  // Only the exact text "0" is off. There is no trimming and no number parsing, so " 0" and "00"
  // both count as on.
  for (const char* v : {"", "false", "off", "00", " 0", "1"}) EXPECT_TRUE(switch_on(v)) << v;
}

TEST(DriverConfig, SkeletonPathBesideTheStoreNeverTheWorkingDirectory) {
  EXPECT_EQ(skeleton_path("/data/top.db"), "/data/top.db-skeleton");
  // A blank database setting must act like an unset one and fall back to the home directory, not
  // name a file made of spaces.
  for (std::optional<std::string> top_db : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    sv_test::EnvGuard db("ORMEK_TOP_DB", top_db);
    sv_test::EnvGuard home("HOME", "/home/someone");
    sv_test::EnvGuard local("LOCALAPPDATA", std::nullopt);
    const std::string p = DriverConfig::from_env().skeleton_path;
    // This ties the two paths together, and the next check pins the literal result, which would
    // catch both drifting in the same way.
    EXPECT_EQ(p, ormek_top_sync::store_lifecycle::ormek_top_db_path() + "-skeleton");
    EXPECT_EQ(p, "/home/someone/ormek-top-blocks.db-skeleton");
  }
}

TEST(DriverConfig, RecentOnlyFromLaunchOrAnySnapValue) {
  EXPECT_TRUE(recent_only_at_launch(true, std::nullopt));
  // Presence decides here, not the value: "0" and the empty string both turn the mode on, unlike
  // switch_on.
  EXPECT_TRUE(recent_only_at_launch(false, "0"));
  EXPECT_TRUE(recent_only_at_launch(false, ""));
  EXPECT_FALSE(recent_only_at_launch(false, std::nullopt));
}

TEST(DriverConfig, FromEnvReadsEveryDriverSetting) {
  struct Env {
    const char* name;
    const char* value;
  };
  // Several values lie outside their range on purpose: chunk 500 is raised to 1024, in-flight 0 to
  // 1, and watchdog 9999 is cut to 600.
  const std::vector<Env> env = {{"ORMEK_SYNC_BASE", "+500"},  {"ORMEK_SYNC_CHUNK", "500"},
                                {"ORMEK_SYNC_INFLIGHT", "0"}, {"ORMEK_SYNC_WATCHDOG_SECS", "9999"},
                                {"ORMEK_PASS2", "0"},         {"ORMEK_VCATCH", "off"},
                                {"ORMEK_TOP_DB", "/x/db"}};
  for (const auto& e : env) setenv(e.name, e.value, 1);
  const DriverConfig c = DriverConfig::from_env();
  // Cleared before the checks so that the second from_env below sees the defaults.
  for (const auto& e : env) unsetenv(e.name);
  EXPECT_EQ(c.sync_base, 500u);
  EXPECT_EQ(c.chunk, 1024u);
  EXPECT_EQ(c.inflight_base, 1u);
  EXPECT_EQ(c.watchdog_secs, 600u);
  EXPECT_FALSE(c.pass2);
  EXPECT_TRUE(c.vcatch);
  EXPECT_EQ(c.skeleton_path, "/x/db-skeleton");
  EXPECT_EQ(c.pass2_chunk(), 1024u);
  const DriverConfig d = DriverConfig::from_env();
  EXPECT_EQ(d.sync_base, 1u);
  EXPECT_EQ(d.chunk, 10'000u);
  EXPECT_EQ(d.inflight_base, 16u);
  EXPECT_EQ(d.watchdog_secs, 45u);
  EXPECT_EQ(d.pass2_chunk(), 2048u);
}

TEST(DriverConfig, InflightLimitOfAFreshScorerIsTenOrTwo) {
  const vesk_turbo_sync::continuity::BandwidthContinuity fresh;
  // The base is not used as it stands: 16 is lowered to 10, while 1 is raised to 2.
  EXPECT_EQ(session_inflight_limit(16, fresh), 10u);
  EXPECT_EQ(session_inflight_limit(1, fresh), 2u);
}

TEST(RequestPacer, StepsFromRateAndDueTimesChainFromTheCount) {
  // Taken as 1000 / rate, the steps would be 2000 ms and 0.5 ms; they are held to 100 and 1.
  EXPECT_EQ(vesk_turbo_sync::pacing_step_ms(0.5), 100u);
  EXPECT_EQ(vesk_turbo_sync::pacing_step_ms(2000), 1u);
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::seconds(5);
  for (uint64_t p : {100u, 1u}) {
    RequestPacer pacer(t0, milliseconds(p));
    // Due times follow from the start and the number of calls, not from a clock, so a late caller
    // does not shift later ones.
    EXPECT_EQ(pacer.next_due(), t0 + milliseconds(p));
    EXPECT_EQ(pacer.next_due(), t0 + milliseconds(2 * p));
    EXPECT_EQ(pacer.next_due(), t0 + milliseconds(3 * p));
  }
}

TEST(Heartbeat, HeightTrails512AndCarriesTheHeaderBelow) {
  EXPECT_EQ(heartbeat_height(100), 0u);
  EXPECT_EQ(heartbeat_height(512), 0u);
  EXPECT_EQ(heartbeat_height(513), 1u);
  const auto header = sv_test::good_header(487, vesk_core::Hash32{});
  std::vector<uint64_t> asked;
  auto at = [&](uint64_t h) -> std::optional<ormek_header::OrmekBlockHeaderV0> {
    asked.push_back(h);
    if (h == 487) return header;
    return std::nullopt;
  };
  const auto hb = make_heartbeat("node-1", 3, true, 1'000, 1'700'000'000'000, at);
  // 1,000 - 512 = 488, and the header asked for is one lower, at 487.
  EXPECT_EQ(hb.height, 488u);
  EXPECT_EQ(hb.network, "ormek-g3");
  EXPECT_EQ(hb.node, "node-1");
  EXPECT_EQ(hb.peers, 3u);
  EXPECT_TRUE(hb.started);
  EXPECT_EQ(hb.ts, 1'700'000'000'000u);
  EXPECT_EQ(hb.tip_hash, header.hash());
  EXPECT_EQ(hb.wallet_state_root, header.wallet_state_root);
  EXPECT_FALSE(hb.finalized);
  EXPECT_EQ(asked, std::vector<uint64_t>{487});

  // Emptied so the check below proves that height 0 asks for no header; one below 0 would wrap.
  asked.clear();
  const auto low = make_heartbeat("n", 0, false, 100, 0, at);
  EXPECT_EQ(low.height, 0u);
  EXPECT_FALSE(low.tip_hash);
  EXPECT_FALSE(low.wallet_state_root);
  EXPECT_TRUE(asked.empty());
  const auto missing = make_heartbeat("n", 0, false, 2'000, 0, at);
  EXPECT_EQ(missing.height, 1'488u);
  EXPECT_FALSE(missing.tip_hash);
}

TEST(PassEnd, BranchesBySyncedPlusChunkAgainstTheTip) {
  struct Case {
    uint64_t synced, tip;
    int sleep_ms;
    const char* branch;
  };
  // 990,000 + 10,000 just reaches the tip and is idle; one less is backfill. An unknown tip of 0
  // is backfill with the longer sleep. In the last case the sum must saturate: wrapped, it would
  // be 9,996 and pick backfill.
  const std::vector<Case> cases = {
      {990'000, 1'000'000, 10, "idle-branch"},
      {989'999, 1'000'000, 10, "backfill-branch"},
      {5, 0, 75, "backfill-branch"},
      {UINT64_MAX - 3, UINT64_MAX, 10, "idle-branch"},
  };
  for (const auto& c : cases) {
    const PassEnd e = pass_end(c.synced, 10'000, c.tip);
    EXPECT_EQ(e.sleep, milliseconds(c.sleep_ms)) << c.synced;
    EXPECT_EQ(e.branch, c.branch) << c.synced;
    EXPECT_EQ(e.idle, std::string_view(c.branch) == "idle-branch");
  }
  EXPECT_FALSE(slow_tick_line(milliseconds(499), "idle-branch"));
  EXPECT_EQ(slow_tick_line(milliseconds(500), "backfill-branch"),
            "[sync] ⚠ SLOW TICK: 500 ms (backfill-branch) — sync loop was blocked this long, nothing else could "
            "progress");
}

TEST(DbgLine, FiguresAndPercentages) {
  DbgFigures f;
  f.up_secs = 12;
  f.synced = 5'000;
  f.tip = 4'000;
  // Synced is past the tip here, so the gap must stop at 0, and with no requests the percentages
  // must be 0 instead of a division by zero.
  EXPECT_EQ(dbg_line(f),
            "[DBG] up=12s synced=5000 tip=4000 gap=0 | reqs=0 lead=0(0%) empty=0 busy=0 timeout=0(0%) | inflight=0 "
            "assigned=0 fetched=0 bytes=0MB | peers=0(mesh 0, healthy 0) tip_age=9999s base=0 | cont_score=0.00 "
            "sustained=0.0MB/s pid_rate=0.0");
  f.tip = 25'000;
  f.reqs = 8;
  f.lead = 3;
  f.empty = 1;
  f.busy = 2;
  f.timeout = 1;
  f.inflight = 10;
  f.assigned = 12;
  f.fetched = 20'000;
  // One byte short of 3 * 1,048,576, so the whole-number division prints 2MB.
  f.bytes = 3 * 1'048'576 - 1;
  f.peers = f.mesh_peers = 4;
  f.healthy = 3;
  f.tip_age_secs = 2;
  f.base = 1;
  f.cont_score = 0.5;
  f.sustained_bps = 12'345'678;
  f.pid_rate = 24;
  // 3 of 8 is 37.5% and prints 38, while 1 of 8 is 12.5% and prints 12: halves round to the even
  // number. The sustained rate is divided by 1,000,000, giving 12.3.
  EXPECT_EQ(dbg_line(f),
            "[DBG] up=12s synced=5000 tip=25000 gap=20000 | reqs=8 lead=3(38%) empty=1 busy=2 timeout=1(12%) | "
            "inflight=10 assigned=12 fetched=20000 bytes=2MB | peers=4(mesh 4, healthy 3) tip_age=2s base=1 | "
            "cont_score=0.50 sustained=12.3MB/s pid_rate=24.0");
}

}  // namespace
