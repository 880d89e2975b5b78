// The wallet as the views read it: the payout address and the mining address follow the
// files and settings the wallet owns, and a fake takes the real wallet's place only while
// it is in use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_wallet/pay.hpp"
#include "ormek_top_wallet/payout.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "stand_in.hpp"
#include "wallet_fake.hpp"

namespace {

using ormek_top::interfaces::wallet;
using ormek_top::testing::ScopedEnv;
namespace fs = std::filesystem;

// RFC 8032 test 1's public key: a curve point, so a payout address the wallet accepts.
constexpr const char* kPayout = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class ThisWallet : public ::testing::Test {
 protected:
  fs::path home = fs::temp_directory_path() / ("ormek-top-wallet-iface-" + std::to_string(::getpid()));
  ScopedEnv h{"HOME", home.c_str()};
  ScopedEnv seed{"ORMEK_MINE_SEED", nullptr};
  ScopedEnv mine{"ORMEK_MINE_WALLET", nullptr};
  void SetUp() override {
    ormek_top::env_overlay::clear_for_tests();
    ormek_top::top_core::reset_wallet_created_for_tests();
    fs::create_directories(home / ".vesk");
  }
  void TearDown() override {
    ormek_top::env_overlay::clear_for_tests();
    ormek_top::top_core::reset_wallet_created_for_tests();
    fs::remove_all(home);
  }
};

TEST_F(ThisWallet, AddressesFollowThePayoutFileAndTheSettings) {
  const std::string own(64, 'b');
  ScopedEnv configured("ORMEK_MINE_WALLET", own.c_str());
  EXPECT_TRUE(wallet().set_up());
  EXPECT_FALSE(wallet().payout_chosen().has_value());
  EXPECT_EQ(wallet().own_address(), own);
  EXPECT_EQ(wallet().mining_address(), own);

  ASSERT_TRUE(ormek_top::payout::save_in(home.string(), kPayout).ok());
  EXPECT_EQ(wallet().payout_chosen(), std::optional<std::string>(kPayout));
  EXPECT_EQ(wallet().mining_address(), kPayout);
  EXPECT_EQ(wallet().own_address(), own);  // the own wallet is unchanged by a payout choice

  ASSERT_TRUE(ormek_top::payout::clear_in(home.string()).ok());
  EXPECT_EQ(wallet().mining_address(), own);
}

TEST_F(ThisWallet, NoSeedNoAddressIsNotSetUpAndMakesNothing) {
  EXPECT_FALSE(wallet().set_up());
  EXPECT_FALSE(fs::exists(home / ".vesk" / "ormek-wallet-seed"));
}

TEST_F(ThisWallet, TheShieldedBalanceIsTheScannersLatest) {
  EXPECT_EQ(wallet().shielded().has_value(), ormek_top::shield_setup::latest_shielded().has_value());
}

TEST_F(ThisWallet, WhatTheWebSurfaceAsksReachesTheEndpointsAndTheMiningFile) {
  // The signing endpoints: the payment ones and the mining ones, each answered by its own
  // module (the same answer as calling it directly), whatever the wallet holds.
  for (const std::string path : {"/api/v1/pay/status", "/api/v1/mine-sign", "/api/v1/mine-shield"}) {
    const std::string body = R"({"job":"nope"})";
    const auto got = wallet().signer_answer(path, body);
    const auto want = path.starts_with("/api/v1/pay") ? ormek_top::serve::pay::handle(path, body) : [&] {
      auto r = ormek_top::mine_local_api::handle(path, body);
      return std::pair{r.status, r.body};
    }();
    EXPECT_EQ(got, want) << path;
  }
  // Without a mining seed the mining endpoints say so.
  EXPECT_NE(wallet().signer_answer("/api/v1/mine-sign", "{}").second.find(ormek_top::mine_local_api::kNoSeed),
            std::string::npos);

  // The mining address saved through the wallet is the mining-wallet file's; a bad one is
  // refused and changes nothing.
  const std::string own(64, 'c');
  EXPECT_FALSE(wallet().set_mining_address("not an address"));
  EXPECT_FALSE(fs::exists(ormek_top::top_core::mine_wallet_path()));
  ASSERT_TRUE(wallet().set_mining_address(own));
  EXPECT_EQ(wallet().own_address(), own);
  // No seed: no scanner to start, nothing written.
  wallet().start_scanner();
  EXPECT_FALSE(fs::exists(home / ".vesk" / "ormek-wallet-seed"));
}

TEST(FakeWallet, StandsInOnlyWhileInPlace) {
  ormek_top::testing::FakeWallet fake;
  fake.payout = kPayout;
  fake.snapshot = ormek_top::shield_setup::ShieldedSnapshot{};
  fake.snapshot->shielded = 12345;
  fake.ready = false;
  {
    ormek_top::testing::ScopedFakeWallet in_place(fake);
    EXPECT_EQ(wallet().mining_address(), kPayout);
    ASSERT_TRUE(wallet().shielded().has_value());
    EXPECT_TRUE(wallet().shielded()->shielded == 12345);
    EXPECT_FALSE(wallet().set_up());
  }
  EXPECT_NE(&wallet(), static_cast<ormek_top::interfaces::Wallet*>(&fake));
}

}  // namespace
