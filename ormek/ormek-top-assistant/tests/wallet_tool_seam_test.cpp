// The wallet tool makes this node's wallet through the wallet's interface: what the wallet
// answers (the new address and seed file, or its refusal) is the tool's answer, and the seed's
// place is the wallet's. (Over this process's wallet: ormek-top's ai_tools_wallet_test.)
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ormek_top_assistant/tools.hpp"
#include "wallet_fake.hpp"

namespace {

namespace ai_tools = ormek_top::ai_tools;

TEST(WalletToolSeam, MakingAWalletIsTheWallets) {
  ormek_top::testing::FakeWallet fake;
  const ormek_top::testing::ScopedFakeWallet in_place(fake);
  fake.seed_path = "/home/someone/.vesk/ormek-wallet-seed";
  EXPECT_EQ(ai_tools::wallet_seed_path(), fake.seed_path);

  fake.make_error = "this node already has a wallet";
  const auto refused = ai_tools::create_wallet();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), fake.make_error);

  fake.made = std::pair<std::string, std::string>{std::string(64, 'a'), fake.seed_path};
  const auto made = ai_tools::create_wallet();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, *fake.made);
}

}  // namespace
