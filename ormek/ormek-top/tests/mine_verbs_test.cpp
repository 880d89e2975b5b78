// The headless mining verbs' resolution, status lines and share counting.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mine_verbs.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "stand_in.hpp"

namespace {

using ormek_top::testing::ScopedEnv;
namespace mv = ormek_top::mine_verbs;

constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(LegacyGoal, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(mv::legacy_goal(V{"__mine_legacy"}), 3u);
  EXPECT_EQ(mv::legacy_goal(V{"__mine_legacy", "x"}), 3u);
  EXPECT_EQ(mv::legacy_goal(V{"__mine_legacy", "+5"}), 5u);
  EXPECT_EQ(mv::legacy_goal(V{"__mine_legacy", "0"}), 0u);
  EXPECT_EQ(mv::legacy_goal(V{"__mine_legacy", "-1"}), 3u);
}

TEST(LegacyLoop, CountsOnlyLinesThatBeginWithAShare) {
  auto [tx, rx] = ormek_top::lines::channel();
  tx.send("start");
  tx.send("rejected \u2713 share later in the line");
  tx.send("\u2713 share 1 accepted (nonce 4) \u00b7 balance 0");
  tx.send("\u2713 sharex");
  tx.send("\u2713 share 3");
  tx.send("never read");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(mv::legacy_loop(rx, 3, std::chrono::milliseconds(50)), 3u);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("never read"), std::string::npos);
  EXPECT_EQ(out.find("timeout"), std::string::npos);
  EXPECT_NE(out.find("  start\n"), std::string::npos);
}

TEST(LegacyLoop, SilenceEndsTheWait) {
  auto [tx, rx] = ormek_top::lines::channel();
  tx.send("\u2713 share 1");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(mv::legacy_loop(rx, 3, std::chrono::milliseconds(20)), 1u);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("  \x1b[38;5;203mtimeout\x1b[0m\n"), std::string::npos);
}

class RigPlan : public ::testing::Test {
 protected:
  std::filesystem::path home = std::filesystem::temp_directory_path() / ("ormek-top-rig-" + std::to_string(::getpid()));
  ScopedEnv h{"HOME", home.c_str()};
  ScopedEnv s{"ORMEK_MINE_SEED", nullptr};
  ScopedEnv w{"ORMEK_MINE_WALLET", nullptr};
  ScopedEnv n{"ORMEK_MINE_NODE", nullptr};
  ScopedEnv c{"ORMEK_MINE_CPU", nullptr};
  // A plan without a wallet makes one, whose seed this process then keeps in its overlay:
  // later tests of the same process would mine to it.
  void TearDown() override {
    ormek_top::env_overlay::clear_for_tests();
    ormek_top::top_core::reset_wallet_created_for_tests();
    std::filesystem::remove_all(home);
  }
};

TEST_F(RigPlan, WalletAndNodeResolution) {
  using V = std::vector<std::string>;
  {
    ScopedEnv env_wallet("ORMEK_MINE_WALLET", "envwallet");
    ScopedEnv env_node("ORMEK_MINE_NODE", "http://env-node");
    auto p = mv::plan_rig(V{"mine-rig", "argwallet"});
    EXPECT_EQ(p.wallet, "argwallet");  // the argument beats the variable
    EXPECT_EQ(p.node_url, "http://env-node");
    p = mv::plan_rig(V{"mine-rig", "argwallet", "http://arg-node"});
    EXPECT_EQ(p.node_url, "http://arg-node");
    p = mv::plan_rig(V{"mine-rig"});
    EXPECT_EQ(p.wallet, "envwallet");
    ScopedEnv empty("ORMEK_MINE_WALLET", "");
    EXPECT_EQ(mv::plan_rig(V{"mine-rig"}).wallet, "");  // used unchanged, even empty
  }
  {
    ScopedEnv seed("ORMEK_MINE_SEED", kSeed);
    const auto p = mv::plan_rig(V{"mine-rig", "argwallet"});
    EXPECT_TRUE(p.from_seed);
    EXPECT_EQ(p.wallet, kPub);  // a valid seed wins over the argument
  }
  {
    ScopedEnv seed("ORMEK_MINE_SEED", "nope");
    const auto p = mv::plan_rig(V{"mine-rig", "argwallet"});
    EXPECT_TRUE(p.seed_invalid);
    EXPECT_EQ(p.wallet, "argwallet");
  }
  // No argument, variable or payout: the mining wallet (64 hex).
  EXPECT_EQ(mv::plan_rig(V{"mine-rig"}).wallet.size(), 64u);
}

TEST_F(RigPlan, AnyCpuValueRequestsTheCpu) {
  EXPECT_TRUE(mv::plan_rig({"mine-rig"}).use_gpu);
  for (const char* v : {"0", "", "1", "no"}) {
    ScopedEnv cpu("ORMEK_MINE_CPU", v);
    EXPECT_FALSE(mv::plan_rig({"mine-rig"}).use_gpu) << v;
  }
}

TEST(RigStatus, PrintsOnlyOnChangeAndNoticesAgainAfterTheyVanish) {
  vesk_miner::engine::MinerStats s;
  s.mode = "CPU";
  mv::RigMemory m;
  EXPECT_TRUE(mv::status_turn(s, m).empty());  // nothing before the first share
  s.last_error = "new release";
  auto lines = mv::status_turn(s, m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "  [update] new release");
  EXPECT_TRUE(mv::status_turn(s, m).empty());
  s.last_error.reset();
  EXPECT_TRUE(mv::status_turn(s, m).empty());
  s.last_error = "new release";
  EXPECT_EQ(mv::status_turn(s, m).size(), 1u);  // shown, gone, shown again: printed twice
  s.last_error.reset();
  s.shares_ok = 2;
  s.shares_bad = 1;
  s.hashrate = 1500;
  s.balance = 25'000'000'000ull;
  s.log.push_front("\u2713 accepted");
  lines = mv::status_turn(s, m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "  [CPU] \u2713 accepted   [\u27132 \u27171]  1.50 kH/s (\u03a6 1.50 kw/s)  bal 2.5 ORMEK");
  EXPECT_TRUE(mv::status_turn(s, m).empty());
}

TEST(RigFormat, Amounts) {
  EXPECT_EQ(mv::format_ormek(0), "0");
  EXPECT_EQ(mv::format_ormek(10'000'000'000ull), "1");
  EXPECT_EQ(mv::format_ormek(1), "0.0000000001");
  EXPECT_EQ(mv::format_hps(0), "0.00 H/s");
  EXPECT_EQ(mv::format_hps(2.5e9), "2.50 GH/s");
}

}  // namespace
