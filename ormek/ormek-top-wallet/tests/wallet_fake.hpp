// A wallet for the views' and the web surface's tests: what it answers is what the test
// set. ScopedFakeWallet puts one in the real wallet's place for its lifetime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_wallet/wallet.hpp"

namespace ormek_top::testing {

class FakeWallet final : public interfaces::Wallet {
 public:
  std::optional<shield_setup::ShieldedSnapshot> snapshot;
  std::optional<std::string> payout;
  std::string own = std::string(64, '0');
  bool ready = true;
  // What the web surface asked: the addresses saved, scanner starts, journal reads, and the
  // signing endpoints' paths; `answer` is every signing endpoint's reply.
  std::vector<std::string> saved;
  int scanner_starts = 0;
  int payment_restores = 0;
  std::vector<std::string> signer_paths;
  std::pair<std::string, std::string> answer{"200 OK", "{}"};

  std::optional<shield_setup::ShieldedSnapshot> shielded() const override { return snapshot; }
  std::optional<std::string> payout_chosen() const override { return payout; }
  std::string mining_address() const override { return payout ? *payout : own; }
  std::string own_address() const override { return own; }
  bool set_up() const override { return ready; }
  bool set_mining_address(std::string_view address) override {
    saved.emplace_back(address);
    return true;
  }
  void start_scanner() override { ++scanner_starts; }
  void restore_payments() override { ++payment_restores; }
  std::pair<std::string, std::string> signer_answer(std::string_view path, std::string_view) override {
    signer_paths.emplace_back(path);
    return answer;
  }
};

class ScopedFakeWallet {
 public:
  explicit ScopedFakeWallet(FakeWallet& fake) { interfaces::use_wallet_for_tests(&fake); }
  ~ScopedFakeWallet() { interfaces::use_wallet_for_tests(nullptr); }
  ScopedFakeWallet(const ScopedFakeWallet&) = delete;
  ScopedFakeWallet& operator=(const ScopedFakeWallet&) = delete;
};

}  // namespace ormek_top::testing
