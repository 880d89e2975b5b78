// The mining address precedence and the saved mining-wallet file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "stand_in.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace {

using ormek_top::testing::ScopedEnv;
namespace fs = std::filesystem;
namespace tc = ormek_top::top_core;

// RFC 8032 test 1: seed and public key.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Members are built in the order written, so home has to stay ahead of h, which takes its path.
// The seed and wallet variables start out unset, so each test adds just the sources it wants to
// compare.
class MinerWallet : public ::testing::Test {
 protected:
  fs::path home = fs::temp_directory_path() / ("ormek-top-mw-" + std::to_string(::getpid()));
  ScopedEnv h{"HOME", home.c_str()};
  ScopedEnv seed{"ORMEK_MINE_SEED", nullptr};
  ScopedEnv wallet{"ORMEK_MINE_WALLET", nullptr};
  // A fixed host name makes the fallback address predictable.
  ScopedEnv hn{"HOSTNAME", "rig-7"};
  // A wallet another test made hands its seed over in the overlay, which outranks the
  // environment; each test starts without it.
  void SetUp() override {
    ormek_top::env_overlay::clear_for_tests();
    tc::reset_wallet_created_for_tests();
    fs::create_directories(home / ".vesk");
  }
  // Runs before the ScopedEnv members are destroyed, so HOME still names the directory being
  // removed.
  void TearDown() override {
    ormek_top::env_overlay::clear_for_tests();
    tc::reset_wallet_created_for_tests();
    fs::remove_all(home);
  }
  // The stream closes within the statement; a test can read the file right after.
  void write_file(const std::string& text) { std::ofstream(tc::mine_wallet_path()) << text; }
};

// Each source holds a different address, so the result shows which one was used.
TEST_F(MinerWallet, SeedWinsOverEverything) {
  ScopedEnv s("ORMEK_MINE_SEED", ("0x" + std::string(kSeed) + "\n").c_str());
  ScopedEnv w("ORMEK_MINE_WALLET", std::string(64, 'b').c_str());
  write_file(std::string(64, 'c'));
  EXPECT_EQ(tc::miner_wallet(), kPub);
}

TEST_F(MinerWallet, ConfiguredAddressThenFile) {
  write_file("  " + std::string(64, 'C') + "\n");
  {
    ScopedEnv w("ORMEK_MINE_WALLET", (" " + std::string(64, 'B') + " ").c_str());
    EXPECT_EQ(tc::miner_wallet(), std::string(64, 'B'));
  }
  // With 63 digits the configured address is passed over without an error, and the file's is used.
  ScopedEnv w("ORMEK_MINE_WALLET", std::string(63, 'b').c_str());
  EXPECT_EQ(tc::miner_wallet(), std::string(64, 'C'));
}

TEST_F(MinerWallet, FailedCreationFallsBackToTheHostAddressEveryTime) {
  // A seed file that holds no seed: no key, and the creation refuses to overwrite it.
  std::ofstream(home / ".vesk" / "ormek-wallet-seed") << "not a seed";
  // The fallback is the BLAKE3 hash of a fixed prefix and the host name, so it stays the same from
  // call to call.
  const std::string want = vesk_core::hex_encode(vesk_blake3::hash(std::string("ormek-top-miner:rig-7")));
  EXPECT_EQ(tc::miner_wallet(), want);
  EXPECT_EQ(tc::miner_wallet(), want);
  EXPECT_FALSE(tc::miner_wallet_created());
  // Both variables have to go before the built-in name is used.
  ScopedEnv none("HOSTNAME", nullptr);
  ScopedEnv host("HOST", nullptr);
  EXPECT_EQ(tc::miner_wallet(), vesk_core::hex_encode(vesk_blake3::hash(std::string("ormek-top-miner:ormek-top"))));
}

TEST_F(MinerWallet, SetMineWalletKeepsCaseAndRefusesNonHex) {
  const std::string upper(64, 'F');
  EXPECT_TRUE(tc::set_mine_wallet("  " + upper + "\t\n"));
  std::ifstream in(tc::mine_wallet_path());
  // The file holds the bare address: surrounding blanks are gone and no line end is added.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), upper);
  struct stat st {};
  ASSERT_EQ(::stat(tc::mine_wallet_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The length is right at 64, so the refusal comes from the "g"; the earlier address must still
  // be in the file.
  EXPECT_FALSE(tc::set_mine_wallet(std::string(63, 'a') + "g"));
  std::ifstream again(tc::mine_wallet_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), upper);
}

TEST_F(MinerWallet, MissingHomeDirectoryIsCreated) {
  // This also removes the .vesk directory made by SetUp, so saving has to create both levels.
  fs::remove_all(home);
  EXPECT_TRUE(tc::set_mine_wallet(std::string(64, '0')));
  EXPECT_TRUE(fs::exists(tc::mine_wallet_path()));
}

}  // namespace
