// The local API's mining-wallet switch over this process's wallet: the address use-wallet
// saves is the mining-wallet file's, which mine-wallet then shows; what the wallet refuses is
// refused and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ormek_top_serve/local_api.hpp"
#include "stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_top::testing::ScopedEnv;

TEST(LocalApiWallet, MiningWalletSwitch) {
  const fs::path home = fs::temp_directory_path() / ("ormek-top-localapi-wallet-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ScopedEnv h("HOME", home.c_str());
  ScopedEnv seed("ORMEK_MINE_SEED", nullptr);
  ScopedEnv wallet("ORMEK_MINE_WALLET", nullptr);
  const auto api = ormek_top::local_api::make_local_api(nullptr);
  const std::string lower(64, 'c');
  const std::string mixed = std::string(32, 'A') + std::string(32, 'b');
  const std::string fail = R"({"ok":false,"error":"address must be 64 hex chars"})";
  EXPECT_EQ(api->handle("/api/v1/use-wallet?address=%20%09" + lower + "+"),
            R"({"ok":true,"mining_wallet":")" + lower + "\"}");
  EXPECT_EQ(api->handle("/api/v1/mine-wallet"), R"({"mining_wallet":")" + lower + R"(","payout":null})");
  for (const std::string &q :
       std::vector<std::string>{"", "address=", "address=" + lower.substr(1), "address=" + lower + "0",
                                "address=" + lower.substr(2) + "0x", "Address=" + mixed, "address=%" + lower})
    EXPECT_EQ(api->handle("/api/v1/use-wallet?" + q), fail) << q;
  EXPECT_EQ(api->handle("/api/v1/mine-wallet"), R"({"mining_wallet":")" + lower + R"(","payout":null})");
  EXPECT_EQ(api->handle("/api/v1/use-wallet?address=" + mixed), R"({"ok":true,"mining_wallet":")" + mixed + "\"}");
  EXPECT_EQ(api->handle("/api/v1/mine-wallet"), R"({"mining_wallet":")" + mixed + R"(","payout":null})");
  fs::remove_all(home);
}

}  // namespace
