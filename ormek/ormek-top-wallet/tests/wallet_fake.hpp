// A wallet for the views' and the web surface's tests: what it answers is what the test
// set. ScopedFakeWallet puts one in the real wallet's place for its lifetime.
#pragma once

#include <optional>
#include <string>

#include "ormek_top_wallet/wallet.hpp"

namespace ormek_top::testing {

class FakeWallet final : public interfaces::Wallet {
 public:
  std::optional<shield_setup::ShieldedSnapshot> snapshot;
  std::optional<std::string> payout;
  std::string own = std::string(64, '0');
  bool ready = true;

  std::optional<shield_setup::ShieldedSnapshot> shielded() const override { return snapshot; }
  std::optional<std::string> payout_chosen() const override { return payout; }
  std::string mining_address() const override { return payout ? *payout : own; }
  std::string own_address() const override { return own; }
  bool set_up() const override { return ready; }
};

class ScopedFakeWallet {
 public:
  explicit ScopedFakeWallet(FakeWallet& fake) { interfaces::use_wallet_for_tests(&fake); }
  ~ScopedFakeWallet() { interfaces::use_wallet_for_tests(nullptr); }
  ScopedFakeWallet(const ScopedFakeWallet&) = delete;
  ScopedFakeWallet& operator=(const ScopedFakeWallet&) = delete;
};

}  // namespace ormek_top::testing
