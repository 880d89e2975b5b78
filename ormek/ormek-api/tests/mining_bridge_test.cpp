// The mining bridge's tip, retarget, challenges, rig table and share pool, on a clock
// the tests move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "mining_support.hpp"

namespace {

using namespace mining_test;

const Hash32 kTipFrontier = filled(0x11);

// A block solve at fixed 28 bits for tip (0x11..., 1) and wallet ab...: nonce 1235198068
// has the word 55,104,903,902 <= 2^36 - 1 (found by a scan). Its weight, 2^28, over the
// 600 s window is an accepted rate of 447,392 H/s; twice that is 894,784 H/s.
constexpr uint64_t kBits28Nonce = 1235198068;

void accept_bits28_solve(MiningEnv& env, MiningBridge& b) {
  env.set("ORMEK_MINING_BLAKE4_BITS", "28");
  env.set("ORMEK_MINING_VDF_T", "16");
  b.publish_tip(1, kTipFrontier);
  const auto s = solution(kTipFrontier, 1, wallet_text(0xab), kBits28Nonce, 16);
  ASSERT_EQ(s.block.blake4_hash, 55104903902u);
  ASSERT_TRUE(is_block(b.submit(s)));
  env.unset("ORMEK_MINING_BLAKE4_BITS");
}

// Reports `hps` for one rig, asks for the bits, moves the clock 20 s; the bits seen.
std::vector<uint32_t> retarget_run(MiningBridge& b, TestClock& clock, double hps, int steps) {
  std::vector<uint32_t> seen;
  for (int i = 0; i < steps; ++i) {
    b.report_hps_kind(filled(0xcd), "rig", hps, MinerKind::Cpu, clock.now());
    seen.push_back(b.dynamic_bits());
    clock.advance_ms(20'000);
  }
  return seen;
}

// `secs` seconds of honest mining at `hps`: each second its shares are accepted with a
// weight of `hps` expected hashes.
void mine_for(MiningBridge& b, TestClock& clock, double hps, int secs) {
  for (int i = 0; i < secs; ++i) {
    MiningBridgeTestPeer::accept_work(b, uint64_t(hps));
    clock.advance_ms(1'000);
  }
}

// As retarget_run, with the rig's shares accepted at its reported rate all along; a
// `forged` rate, when given, is reported beside it by a wallet that mines nothing.
std::vector<uint32_t> honest_run(MiningBridge& b, TestClock& clock, double hps, int steps,
                                 std::optional<double> forged = std::nullopt) {
  std::vector<uint32_t> seen;
  for (int i = 0; i < steps; ++i) {
    b.report_hps_kind(filled(0xcd), "rig", hps, MinerKind::Cpu, clock.now());
    if (forged) b.report_hps_kind(filled(0xee), "forged", *forged, MinerKind::Gpu, clock.now());
    seen.push_back(b.dynamic_bits());
    mine_for(b, clock, hps, 20);
  }
  return seen;
}

TEST(MiningRetarget, ClimbsTwoBitsAnIntervalTo27AtAMillionHashesASecond) {
  MiningEnv env;
  TestClock clock;
  MiningBridge b(clock.fn());
  mine_for(b, clock, 1e6, 600);  // the rig has mined for ten minutes already
  EXPECT_EQ(honest_run(b, clock, 1e6, 8), (std::vector<uint32_t>{16, 18, 20, 22, 24, 26, 27, 27}));
  // The window holds the 599 whole seconds before this one.
  EXPECT_DOUBLE_EQ(MiningBridgeTestPeer::accepted_rate(b, clock.now()), 1e6 * 599 / 600);
}

// A rig that starts with the bridge: its accepted work is measured as it lands, so the
// bits trail what its reports alone would give but settle at the same value.
TEST(MiningRetarget, AStartingRigSettlesAtTheBitsOfItsRate) {
  MiningEnv env;
  TestClock clock;
  MiningBridge b(clock.fn());
  const auto seen = honest_run(b, clock, 1e6, 40);
  EXPECT_EQ(std::vector<uint32_t>(seen.begin(), seen.begin() + 4), (std::vector<uint32_t>{16, 18, 20, 22}));
  EXPECT_EQ(std::vector<uint32_t>(seen.end() - 20, seen.end()), std::vector<uint32_t>(20, 27));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(MiningRetarget, WaitsTheWholeInterval) {
  MiningEnv env;
  TestClock clock;
  MiningBridge b(clock.fn());
  accept_bits28_solve(env, b);
  b.report_hps_kind(filled(0xcd), "rig", 1e6, MinerKind::Cpu, clock.now());
  EXPECT_EQ(b.dynamic_bits(), 16u);
  clock.advance_ms(19'999);
  b.report_hps_kind(filled(0xcd), "rig", 1e6, MinerKind::Cpu, clock.now());
  EXPECT_EQ(b.dynamic_bits(), 16u);
  clock.advance_ms(1);
  EXPECT_EQ(b.dynamic_bits(), 18u);
}

// Reports are unauthenticated: without accepted work a forged rate moves nothing, and
// with some it is believed only as far as twice that work's rate.
TEST(MiningRetarget, AForgedRateClimbsNoFurtherThanAcceptedWork) {
  {
    MiningEnv env;
    TestClock clock;
    MiningBridge b(clock.fn());
    EXPECT_EQ(retarget_run(b, clock, 1e30, 20), std::vector<uint32_t>(20, 16));
    // Answers still show what was reported.
    b.publish_tip(5, kTipFrontier);
    b.report_hps_kind(filled(0xcd), "rig", 1e30, MinerKind::Cpu, clock.now());
    EXPECT_EQ(b.challenge_for(std::nullopt, std::nullopt, clock.now())->net_hps, 1e30);
    EXPECT_EQ(b.stats(clock.now()).net_hps, 1e30);
    EXPECT_EQ(b.miners_snapshot(clock.now()).at(0).hash_rate, 1e30);
  }
  {
    // One solve of 2^28: 2 x 447,392 H/s x 120 s is 2^26.68, so 27 bits and no further.
    MiningEnv env;
    TestClock clock;
    MiningBridge b(clock.fn());
    accept_bits28_solve(env, b);
    EXPECT_EQ(retarget_run(b, clock, 1e30, 9), (std::vector<uint32_t>{16, 18, 20, 22, 24, 26, 27, 27, 27}));
    // Ten minutes on the work has aged out: with nothing accepted the bits hold.
    clock.advance_ms(600'000);
    EXPECT_EQ(retarget_run(b, clock, 1.0, 3), std::vector<uint32_t>(3, 27));
  }
  {
    // A forged report beside honest miners at 10^6 H/s lifts the bits one above theirs.
    MiningEnv env;
    TestClock clock;
    MiningBridge b(clock.fn());
    mine_for(b, clock, 1e6, 600);
    EXPECT_EQ(honest_run(b, clock, 1e6, 8, 1e30), (std::vector<uint32_t>{16, 18, 20, 22, 24, 26, 28, 28}));
  }
}

// Work accepted at the reports' own rate: 1 H/s over 600 s.
TEST(MiningRetarget, FallsWithTheReportsWithinTheBounds) {
  struct Case {
    const char* min;
    const char* max;
    std::vector<uint32_t> bits;
  };
  const Case cases[] = {
      {nullptr, nullptr, {16, 14, 12, 10, 8, 8}},
      {"11", nullptr, {16, 14, 12, 11, 11, 11}},
      {"30", "20", {16, 14, 12, 10, 8, 8}},  // reversed: the defaults 8..48
      {"+9", "abc", {16, 14, 12, 10, 9, 9}},
  };
  for (const auto& c : cases) {
    MiningEnv env;
    if (c.min) env.set("ORMEK_MIN_BLAKE4_BITS", c.min);
    if (c.max) env.set("ORMEK_MAX_BLAKE4_BITS", c.max);
    TestClock clock;
    MiningBridge b(clock.fn());
    MiningBridgeTestPeer::accept_work(b, 600);
    EXPECT_EQ(retarget_run(b, clock, 1.0, 6), c.bits) << (c.min ? c.min : "-") << " " << (c.max ? c.max : "-");
  }
}

// Reports with no accepted work behind them, low or high, leave the bits where they are;
// so does a rate whose product with the window is not finite.
TEST(MiningRetarget, WithoutAcceptedWorkOrAFiniteProductTheBitsStay) {
  {
    MiningEnv env;
    TestClock clock;
    MiningBridge b(clock.fn());
    EXPECT_EQ(retarget_run(b, clock, 1.0, 4), std::vector<uint32_t>(4, 16));
  }
  for (const char* window : {"inf", "1e308", "nan", "0", "-5"}) {
    MiningEnv env({{"ORMEK_MINING_TARGET_WIN_SECS", window}});
    TestClock clock;
    MiningBridge b(clock.fn());
    MiningBridgeTestPeer::accept_work(b, UINT64_MAX);
    EXPECT_EQ(retarget_run(b, clock, 1e300, 4), std::vector<uint32_t>(4, 16)) << window;
  }
}

TEST(MiningRetarget, WithoutMinersTheBitsStayButTheClockRestarts) {
  MiningEnv env;
  TestClock clock;
  MiningBridge b(clock.fn());
  MiningBridgeTestPeer::accept_work(b, 600);
  EXPECT_EQ(b.dynamic_bits(), 16u);
  clock.advance_ms(20'000);
  EXPECT_EQ(b.dynamic_bits(), 16u);  // evaluated with no rate: the clock restarts here
  clock.advance_ms(10'000);
  b.report_hps_kind(filled(0xcd), "rig", 1.0, MinerKind::Cpu, clock.now());
  clock.advance_ms(5'000);
  EXPECT_EQ(b.dynamic_bits(), 16u);
  clock.advance_ms(5'000);
  EXPECT_EQ(b.dynamic_bits(), 14u);
}

TEST(MiningRetarget, FixedBitsTurnItOff) {
  for (const auto& [text, bits] : std::vector<std::pair<const char*, uint32_t>>{
           {"abc", 16}, {"0", 0}, {"23", 23}, {"4294967296", 16}, {"", 16}}) {
    MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", text}});
    TestClock clock;
    MiningBridge b(clock.fn());
    EXPECT_EQ(retarget_run(b, clock, 1.0, 3), std::vector<uint32_t>(3, bits)) << "'" << text << "'";
    b.publish_tip(1, kTipFrontier);
    EXPECT_EQ(b.challenge_for(std::nullopt, std::nullopt, clock.now())->blake4_target, target_for_bits(bits));
  }
}

TEST(MiningSettings, ParseAsDocumented) {
  MiningEnv env;
  EXPECT_EQ(vdf_t(), 600u);
  EXPECT_EQ(share_vdf_t(), 8u);
  EXPECT_EQ(credit_window(), 20u);
  EXPECT_EQ(share_ease_bits(), 0u);
  EXPECT_EQ(target_win_secs(), 120.0);
  EXPECT_EQ(vardiff_rate(), 0.5);
  EXPECT_EQ(share_pool_retain_pct(), 95u);
  EXPECT_EQ(retarget_interval_secs(), 20.0);
  const std::pair<const char*, uint64_t> pct[] = {{"100", 99}, {"-5", 95}, {"+7", 7}, {" 7", 95}, {"0", 0}};
  for (const auto& [text, want] : pct) {
    env.set("ORMEK_SHARE_POOL_RETAIN_PCT", text);
    EXPECT_EQ(share_pool_retain_pct(), want) << text;
  }
  env.set("ORMEK_MINING_VDF_T", "18446744073709551616");
  EXPECT_EQ(vdf_t(), 600u);
  env.set("ORMEK_SHARE_EASE_BITS", "4294967295");
  EXPECT_EQ(share_ease_bits(), 4294967295u);
  const std::pair<const char*, double> secs[] = {{"1e2", 100}, {"-3.5", -3.5}, {"0x10", 120}, {"1,5", 120}, {"", 120}};
  for (const auto& [text, want] : secs) {
    env.set("ORMEK_MINING_TARGET_WIN_SECS", text);
    EXPECT_EQ(target_win_secs(), want) << text;
  }
  env.set("ORMEK_MINING_TARGET_WIN_SECS", "inf");
  EXPECT_TRUE(std::isinf(target_win_secs()));
  env.set("ORMEK_VARDIFF_RATE", "NaN");
  EXPECT_TRUE(std::isnan(vardiff_rate()));
  env.set("ORMEK_MINING_VDF_T", "\xff\xfe");
  EXPECT_EQ(vdf_t(), 600u);
}

TEST(MiningChallenge, BindsTheTipAndTunesTheShareTarget) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "20"}, {"ORMEK_SHARE_EASE_BITS", "4"}});
  TestClock clock;
  MiningBridge b(clock.fn());
  EXPECT_FALSE(b.challenge_for(filled(1), "r", clock.now()));
  b.publish_tip(100, kTipFrontier);
  const Hash32 fast = filled(1), slow = filled(2);
  b.report_hps_kind(fast, "r", 1e7, MinerKind::Gpu, clock.now());
  b.report_hps_kind(slow, std::nullopt, 1.0, MinerKind::Cpu, clock.now());
  const auto c = b.challenge_for(fast, "r", clock.now());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->height, 100u);
  EXPECT_EQ(c->vdf_input, mining_seed(kTipFrontier, 100));
  EXPECT_EQ(c->blake4_target, UINT64_MAX >> 20);
  EXPECT_EQ(c->vdf_t, 600u);
  EXPECT_EQ(c->net_hps, 1e7 + 1.0);
  EXPECT_EQ(c->share_vdf_t, 8u);
  // min(19, max(ceil(log2(1e7 / 0.5)) = 25, 16)) = 19.
  EXPECT_EQ(c->share_target, UINT64_MAX >> 19);
  // Another rig name of the same wallet, a rig at 1 H/s and an anonymous miner: the base.
  EXPECT_EQ(b.challenge_for(fast, "other", clock.now())->share_target, UINT64_MAX >> 16);
  EXPECT_EQ(b.challenge_for(slow, std::nullopt, clock.now())->share_target, UINT64_MAX >> 16);
  EXPECT_EQ(b.challenge_for(std::nullopt, std::nullopt, clock.now())->share_target, UINT64_MAX >> 16);
  env.set("ORMEK_SHARE_EASE_BITS", "0");
  EXPECT_EQ(b.challenge_for(fast, "r", clock.now())->share_target, 0u);
  // The mining seed: BLAKE3 of the label, the frontier and the height (reference b3sum).
  EXPECT_EQ(hex_lower(mining_seed(kTipFrontier, 100)),
            "7bd76ac6f150f6bb44b4ba32b9e89df71b9be1113370d41e8b5ea9ce2b2be2f0");
}

TEST(MiningTips, HistoryKeeps36AndTheCreditedSetPrunesBelowTheWindow) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "0"}, {"ORMEK_MINING_VDF_T", "4"}});
  TestClock clock;
  MiningBridge b(clock.fn());
  for (uint64_t h : {79u, 80u}) {
    b.publish_tip(h, filled(uint8_t(h)));
    ASSERT_TRUE(is_block(b.submit(solution(filled(uint8_t(h)), h, wallet_text(0xab), 1, 4))));
  }
  for (uint64_t h = 81; h <= 99; ++h) b.publish_tip(h, filled(uint8_t(h)));
  EXPECT_EQ(MiningBridgeTestPeer::credited_heights(b), (std::vector<uint64_t>{79, 80}));
  b.publish_tip(100, filled(100));
  EXPECT_EQ(MiningBridgeTestPeer::credited_heights(b), (std::vector<uint64_t>{80}));
  for (uint64_t h = 101; h <= 130; ++h) b.publish_tip(h, filled(uint8_t(h)));
  EXPECT_EQ(MiningBridgeTestPeer::history_size(b), 36u);
  EXPECT_FALSE(b.tip_at(94));
  ASSERT_TRUE(b.tip_at(95));
  EXPECT_EQ(b.tip_at(95)->frontier, filled(95));

  // The same tip again: history and credited set unchanged, but bits and VDF length renewed.
  env.set("ORMEK_MINING_VDF_T", "99");
  env.set("ORMEK_MINING_BLAKE4_BITS", "7");
  b.publish_tip(130, filled(130));
  EXPECT_EQ(MiningBridgeTestPeer::history_size(b), 36u);
  EXPECT_EQ(*b.current_tip(), (MiningTip{filled(130), 130, 99, 7}));
  EXPECT_EQ(b.tip_at(130)->vdf_t, 4u);
  // Two tips of one height: the newest is found.
  b.publish_tip(130, filled(0xee));
  EXPECT_EQ(b.tip_at(130)->frontier, filled(0xee));
  env.set("ORMEK_MINING_CREDIT_WINDOW", "100");
  for (uint64_t h = 131; h <= 300; ++h) b.publish_tip(h, filled(uint8_t(h)));
  EXPECT_EQ(MiningBridgeTestPeer::history_size(b), 116u);
}

TEST(MiningRigs, ReportsPruneAndList) {
  MiningEnv env;
  TestClock clock;
  MiningBridge b(clock.fn());
  const Hash32 w = filled(1);
  const uint64_t t0 = clock.now();
  EXPECT_EQ(b.report_hps_kind(w, "a", 10.0, MinerKind::Cpu, t0), 10.0);
  EXPECT_EQ(b.report_hps_kind(w, std::nullopt, 30.0, MinerKind::Gpu, t0 + 1'999), 40.0);
  for (double bad : {-1.0, double(INFINITY), double(NAN)})
    EXPECT_EQ(b.report_hps_kind(w, "bad", bad, MinerKind::Cpu, t0 + 2'000), 40.0);
  EXPECT_EQ(b.report_hps_kind(std::nullopt, "x", 5.0, MinerKind::Cpu, t0), 40.0);
  const auto rows = b.miners_snapshot(t0 + 4'000);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rig, "");
  EXPECT_EQ(rows[0].hash_rate, 30.0);
  EXPECT_EQ(rows[0].last_seen_secs_ago, 2u);
  EXPECT_EQ(rows[0].kind, MinerKind::Gpu);
  EXPECT_EQ(rows[0].wallet, hex_lower(w));
  EXPECT_EQ(rows[1].rig, "a");
  EXPECT_EQ(rows[1].last_seen_secs_ago, 4u);
  EXPECT_FALSE(rows[1].shielded);
  // 30,000 ms old is live, 30,001 is not (listed no longer, still counted by wallet until pruned).
  EXPECT_EQ(b.stats(t0 + 30'000).live_miners, 2u);
  EXPECT_EQ(b.stats(t0 + 30'001).live_miners, 1u);
  EXPECT_EQ(b.miners_snapshot(t0 + 30'001).size(), 1u);
  EXPECT_EQ(b.hps_for_wallet_total(w), 40.0);
  EXPECT_EQ(b.report_hps_kind(std::nullopt, std::nullopt, std::nullopt, MinerKind::Unknown, t0 + 30'001), 30.0);
  EXPECT_EQ(b.hps_for_wallet_total(w), 30.0);
  EXPECT_EQ(b.hps_for_wallet_total(std::nullopt), 0.0);
  // A huge report that ages out leaves the small ones summed exactly.
  b.report_hps_kind(filled(2), "x", 1e30, MinerKind::Cpu, t0 + 1'000);
  b.report_hps_kind(filled(3), "x", 1.0, MinerKind::Cpu, t0 + 31'500);
  EXPECT_EQ(b.report_hps_kind(std::nullopt, std::nullopt, std::nullopt, MinerKind::Unknown, t0 + 31'600), 31.0);
}

TEST(MiningRigs, RowsAreCappedByWalletAndInAll) {
  MiningEnv env;
  TestClock clock;
  MiningBridge b(clock.fn());
  const uint64_t now = clock.now();
  for (int r = 0; r < 17; ++r) b.report_hps_kind(filled(1), "rig" + std::to_string(r), 1.0, MinerKind::Cpu, now);
  EXPECT_EQ(b.stats(now).live_miners, 16u);
  EXPECT_EQ(b.report_hps_kind(filled(1), "rig3", 2.0, MinerKind::Cpu, now), 17.0);  // an existing row still updates
  for (uint32_t w = 2; w <= 4096; ++w) {
    Hash32 wallet{};
    wallet[0] = uint8_t(w >> 8), wallet[1] = uint8_t(w);
    for (int r = 0; r < 16; ++r) b.report_hps_kind(wallet, std::to_string(r), 1.0, MinerKind::Cpu, now);
  }
  EXPECT_EQ(b.stats(now).live_miners, 65536u);
  EXPECT_EQ(b.report_hps_kind(filled(9), "late", 1.0, MinerKind::Cpu, now), 65537.0);
  EXPECT_EQ(b.stats(now).live_miners, 65536u);
  // Once rows age out there is room again.
  EXPECT_EQ(b.report_hps_kind(filled(9), "late", 5.0, MinerKind::Cpu, now + 30'001), 5.0);
  EXPECT_EQ(b.stats(now + 30'001).live_miners, 1u);
}

TEST(MiningSharePool, KeepsTheRetainedPercentage) {
  const Hash32 a = filled(0xa), bw = filled(0xb);
  struct Case {
    const char* pct;
    SharePool left;
  };
  const Case cases[] = {{nullptr, {{a, 95}}}, {"0", {}}, {"100", {{a, 99}}}, {"-5", {{a, 95}}}, {"50", {{a, 50}}}};
  for (const auto& c : cases) {
    MiningEnv env;
    if (c.pct) env.set("ORMEK_SHARE_POOL_RETAIN_PCT", c.pct);
    MiningBridge b;
    EXPECT_FALSE(b.take_share_pool());
    MiningBridgeTestPeer::pool(b) = {{a, 100}, {bw, 1}};
    EXPECT_EQ(b.take_share_pool(), (SharePool{{a, 100}, {bw, 1}}));
    EXPECT_EQ(MiningBridgeTestPeer::pool(b), c.left) << (c.pct ? c.pct : "default");
  }
  MiningEnv env;
  MiningBridge b;
  MiningBridgeTestPeer::pool(b) = {{a, UINT64_MAX}};
  b.take_share_pool();
  EXPECT_EQ(MiningBridgeTestPeer::pool(b).at(a), UINT64_MAX / 100);  // the product saturates first
}

TEST(MiningBridgeBasics, KindsRejectsAndQueue) {
  const std::pair<std::optional<std::string_view>, MinerKind> kinds[] = {
      {"GPU", MinerKind::Gpu},      {"gpu", MinerKind::Gpu},          {"Cpu", MinerKind::Cpu},
      {"GPU1", MinerKind::Unknown}, {" cpu", MinerKind::Unknown},     {"fpga", MinerKind::Unknown},
      {"", MinerKind::Unknown},     {std::nullopt, MinerKind::Unknown}};
  for (const auto& [text, kind] : kinds) EXPECT_EQ(parse_miner_kind(text), kind) << text.value_or("(none)");
  EXPECT_EQ(miner_kind_text(MinerKind::Gpu), "gpu");
  EXPECT_EQ(miner_kind_text(MinerKind::Unknown), "unknown");

  MiningEnv env;
  MiningBridge b;
  b.count_reject(RejectKind::VerifyMismatch);
  b.count_reject(RejectKind::NoTip);
  b.count_reject(RejectKind::VerifyMismatch);
  b.count_reject(RejectKind::Duplicate);
  EXPECT_EQ(b.stats(0).rejects, (std::vector<std::pair<std::string, uint64_t>>{
                                    {"duplicate", 1}, {"no_tip", 1}, {"verify_mismatch", 2}}));
  EXPECT_EQ(reject_key(RejectKind::StaleHeight), "stale_height");
  EXPECT_EQ(reject_key(RejectKind::NonCanonicalWallet), "non_canonical_wallet");
  EXPECT_EQ(reject_key(RejectKind::Busy), "busy");

  EXPECT_FALSE(b.take_solve());
  EXPECT_EQ(b.queued_solves(), 0u);
  EXPECT_EQ(block_weight(16), 65536u);
  EXPECT_EQ(block_weight(0), 1u);
  EXPECT_EQ(share_weight(0), UINT64_MAX);
  EXPECT_EQ(share_weight(1), UINT64_MAX);
  EXPECT_EQ(share_weight(2), UINT64_MAX / 2);
  EXPECT_EQ(share_weight(UINT64_MAX), 1u);
}

}  // namespace
