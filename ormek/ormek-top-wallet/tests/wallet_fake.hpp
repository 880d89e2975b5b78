// A wallet for the views', the web surface's and the assistant's tests: what it answers is
// what the test set, and what it was asked is kept. ScopedFakeWallet puts one in the real
// wallet's place for its lifetime. Header-only: a test that uses it links none of the wallet.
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
  bool takes_mining_address = true;  // false: every mining address is refused
  int scanner_starts = 0;
  int payment_restores = 0;
  std::vector<std::string> signer_paths;
  std::pair<std::string, std::string> answer{"200 OK", "{}"};
  std::optional<std::string> session_id;
  // The payout dialog's side: a paste of 64 hex digits parses (lower-cased), anything else
  // is refused with `refusal`; `verdict` is every check's; saves and clears change `payout`
  // unless `save_error` is set, which they then answer.
  std::string refusal = "not an address";
  bool words = false;
  payout::Check verdict = payout::NotSeen{};
  std::optional<std::string> save_error;
  // The miner name: saved as given (none removes it), `rig_applied` counts the hand-overs.
  std::optional<std::string> rig_name;
  int rig_applied = 0;
  std::string rig_source = "automatic: computer name + process number";
  // A wallet made by create_wallet: `made` (none: `make_error`).
  std::optional<std::pair<std::string, std::string>> made;
  std::string make_error = "the fake makes no wallet";
  std::string seed_path = "/nonexistent/.vesk/ormek-wallet-seed";

  std::optional<shield_setup::ShieldedSnapshot> shielded() const override { return snapshot; }
  std::optional<std::string> payout_chosen() const override { return payout; }
  std::string mining_address() const override { return payout ? *payout : own; }
  std::string own_address() const override { return own; }
  bool set_up() const override { return ready; }
  std::optional<std::string> session() const override { return session_id; }

  vesk_core::Result<std::string, std::string> parse_payout(std::string_view pasted) const override {
    if (pasted.size() != 64) return vesk_core::Err(refusal);
    std::string clean;
    for (char c : pasted) {
      const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
      if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return vesk_core::Err(refusal);
      clean.push_back(lower);
    }
    return clean;
  }
  bool looks_like_words(std::string_view) const override { return words; }
  payout::Check check_payout(const std::string&) const override { return verdict; }
  vesk_core::Result<void, std::string> save_payout(std::string_view pasted) override {
    if (save_error) return vesk_core::Err(*save_error);
    auto clean = parse_payout(pasted);
    if (!clean.ok()) return vesk_core::Err(clean.error());
    payout = *clean;
    return {};
  }
  vesk_core::Result<bool, std::string> clear_payout() override {
    if (save_error) return vesk_core::Err(*save_error);
    const bool had = payout.has_value();
    payout.reset();
    return had;
  }

  vesk_core::Result<std::optional<std::string>, std::string> save_rig_name(
      std::optional<std::string_view> name) override {
    if (name) rig_name = std::string(*name);
    else rig_name.reset();
    return rig_name;
  }
  void apply_rig_name() override { ++rig_applied; }
  std::string rig_name_source() const override { return rig_source; }

  vesk_core::Result<std::pair<std::string, std::string>, std::string> create_wallet() override {
    if (!made) return vesk_core::Err(make_error);
    return *made;
  }
  std::string wallet_seed_path() const override { return seed_path; }
  bool set_mining_address(std::string_view address) override {
    saved.emplace_back(address);
    return takes_mining_address;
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
