// The dashboard wallet as the views and the web surface see it: the private balance the
// scanner last found, the payout address and the mining address; what the web surface asks
// of it: the mining address saved, the scanner started, the payments watched again, the
// local signing endpoints answered. They reach the wallet through this, so a view or a page
// can be tried against a fake wallet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ormek_top_wallet/shield_setup.hpp"

namespace ormek_top::interfaces {

class Wallet {
 public:
  virtual ~Wallet() = default;
  // The last successful shielded scan of the mining wallet (shield_setup::latest_shielded).
  virtual std::optional<shield_setup::ShieldedSnapshot> shielded() const = 0;
  // The payout address chosen on this computer (payout::chosen), none for the own wallet.
  virtual std::optional<std::string> payout_chosen() const = 0;
  // The address mining pays now: the chosen payout address, else top_core::miner_wallet().
  virtual std::string mining_address() const = 0;
  // The node's own mining address (top_core::miner_wallet); it may make the wallet.
  virtual std::string own_address() const = 0;
  // Whether the node has a wallet of its own to mine to (top_core::mining_wallet_set_up).
  virtual bool set_up() const = 0;

  // Saves `address` as the mining address (top_core::set_mine_wallet): true when written.
  virtual bool set_mining_address(std::string_view address) = 0;
  // Starts the shielded scanner of the mining seed, when there is one, against the money
  // node (shield_setup::spawn_shielded_scanner: one scanner per seed and node).
  virtual void start_scanner() = 0;
  // Reads the payment journal back once (serve::pay::restore_journal).
  virtual void restore_payments() = 0;
  // The answer of a local signing endpoint, status text and compact JSON: the payment
  // endpoints (serve::pay::handle) or the local mining ones (mine_local_api::handle).
  virtual std::pair<std::string, std::string> signer_answer(std::string_view path, std::string_view body) = 0;
};

// The wallet in use: this process's wallet unless a test put another in its place.
Wallet& wallet();
// Puts `fake` in the real wallet's place (nullptr: the real one again). Tests only; the
// caller keeps `fake` alive while it is in place.
void use_wallet_for_tests(Wallet* fake);

}  // namespace ormek_top::interfaces
