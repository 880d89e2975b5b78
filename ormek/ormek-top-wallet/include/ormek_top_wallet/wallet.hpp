// The dashboard wallet as the views and the web surface see it: the private balance the
// scanner last found, the payout address and the mining address. They read the wallet
// through this, so a view or a page can be tried against a fake wallet.
#pragma once

#include <optional>
#include <string>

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
};

// The wallet in use: this process's wallet unless a test put another in its place.
Wallet& wallet();
// Puts `fake` in the real wallet's place (nullptr: the real one again). Tests only; the
// caller keeps `fake` alive while it is in place.
void use_wallet_for_tests(Wallet* fake);

}  // namespace ormek_top::interfaces
