// The wallet as the views, the web surface and the assistant read it: this process's wallet
// answers each question with the module that owns it (the payout and mining addresses follow
// the files and settings the wallet owns), and a fake takes the installed wallet's place
// only while it is in use.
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
#include "ormek_top_wallet/rig_name.hpp"
#include "ormek_top_wallet/session.hpp"
#include "ormek_top_wallet/shield_setup.hpp"
#include "ormek_top_wallet/this_wallet.hpp"
#include "ormek_top_wallet/wallet_phrase.hpp"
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
    ormek_top::interfaces::install_wallet(ormek_top::interfaces::this_wallet());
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

TEST_F(ThisWallet, PayoutNameSessionAndWalletQuestionsReachTheirModules) {
  // The paste parser: the clean address, and a refusal word for word.
  EXPECT_EQ(*wallet().parse_payout(std::string(" ") + kPayout + "\n"), kPayout);
  for (const std::string pasted : {"", "0x1234", "abandon ability able about above absent"}) {
    const auto got = wallet().parse_payout(pasted);
    ASSERT_FALSE(got.ok()) << pasted;
    EXPECT_EQ(got.error(), ormek_top::payout::parse_address(pasted).error()) << pasted;
    EXPECT_EQ(wallet().looks_like_words(pasted), ormek_top::payout::looks_like_words(pasted)) << pasted;
  }
  EXPECT_TRUE(wallet().looks_like_words("abandon ability able about above absent"));

  // The payout file in this computer's home: saved, read back, cleared (once).
  ASSERT_TRUE(wallet().save_payout(kPayout).ok());
  EXPECT_EQ(ormek_top::payout::load_in(home.string()), std::optional<std::string>(kPayout));
  EXPECT_FALSE(wallet().save_payout("0x1234").ok());
  EXPECT_EQ(wallet().payout_chosen(), std::optional<std::string>(kPayout));  // a refused paste changes nothing
  EXPECT_TRUE(*wallet().clear_payout());
  EXPECT_FALSE(*wallet().clear_payout());
  EXPECT_FALSE(fs::exists(ormek_top::payout::payout_path(home.string())));

  // The miner name: saved in its clean form in the home, removed for none.
  ScopedEnv rig("ORMEK_RIG_ID", nullptr);
  const auto saved = wallet().save_rig_name("Rig #7");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, std::optional<std::string>("Rig--7"));
  EXPECT_EQ(ormek_top::rig_name::load_in(home.string()), std::optional<std::string>("Rig--7"));
  wallet().apply_rig_name();
  EXPECT_EQ(wallet().rig_name_source(), ormek_top::rig_name::source_text());
  EXPECT_EQ(wallet().rig_name_source(), "chosen on this computer");
  ASSERT_TRUE(wallet().save_rig_name(std::nullopt).ok());
  EXPECT_FALSE(fs::exists(ormek_top::rig_name::name_path(home.string())));
  wallet().apply_rig_name();

  // The login session and the seed file's place.
  EXPECT_FALSE(wallet().session().has_value());
  ormek_top::session::write_session("wallet-42");
  EXPECT_EQ(wallet().session(), std::optional<std::string>("wallet-42"));
  EXPECT_EQ(wallet().wallet_seed_path(), ormek_top::wallet_phrase::wallet_seed_path());
  EXPECT_EQ(wallet().wallet_seed_path(), (home / ".vesk" / "ormek-wallet-seed").string());
}

// A process that asks for the wallet before its wiring installed one is a wiring fault: it
// ends with the reason rather than answer for a wallet it does not have.
TEST(WalletInUse, AskingBeforeOneIsInstalledEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing installed yet
  EXPECT_DEATH((void)wallet().own_address(), "the wallet was asked for before one was installed");
}

TEST(FakeWallet, StandsInOnlyWhileInPlace) {
  ormek_top::interfaces::install_wallet(ormek_top::interfaces::this_wallet());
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
  EXPECT_EQ(&wallet(), &ormek_top::interfaces::this_wallet());  // the installed wallet again
}

}  // namespace
