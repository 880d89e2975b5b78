// Every test starts without a wallet an earlier test's dashboard made for itself: that seed
// is handed over in the overlay, which outranks the environment a test sets, and the
// process makes its one wallet only once.
#include <gtest/gtest.h>

#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"

namespace {

struct ForgetMadeWallet : ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    ormek_top::env_overlay::drop_secrets_for_tests();
    ormek_top::top_core::reset_wallet_created_for_tests();
  }
};

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetMadeWallet);
  return true;
}();

}  // namespace
