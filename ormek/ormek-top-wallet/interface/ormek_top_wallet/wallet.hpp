// The dashboard wallet as the views, the web surface and the assistant see it: the private
// balance the scanner last found, the payout address and the mining address, the session
// and the miner name; what they ask of it: the payout address parsed, checked, saved or
// cleared, the miner name saved, the mining address saved, a wallet made, the scanner
// started, the payments watched again, the local signing endpoints answered.
//
// Header-only: they reach the wallet through this and link none of it, so a view or a page
// is tried against a fake wallet and builds apart from the scanner. The executable installs
// this process's wallet (ormek_top_wallet/this_wallet.hpp) before it starts anything that
// asks. Every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ormek_top_wallet/wallet_values.hpp"
#include "vesk_core/result.hpp"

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
  // The wallet identifier of the `login` session (session::read_session).
  virtual std::optional<std::string> session() const = 0;

  // A pasted payout address as a clean address, or the one sentence that refuses it
  // (payout::parse_address).
  virtual vesk_core::Result<std::string, std::string> parse_payout(std::string_view pasted) const = 0;
  // Whether a paste looks like recovery words (payout::looks_like_words).
  virtual bool looks_like_words(std::string_view text) const = 0;
  // The network check of a payout address (payout::check); blocks for seconds.
  virtual payout::Check check_payout(const std::string& address) const = 0;
  // Saves the payout address in this computer's home (payout::save_in); errors are sentences.
  virtual vesk_core::Result<void, std::string> save_payout(std::string_view pasted) = 0;
  // Goes back to the own wallet (payout::clear_in): true when a payout file was removed.
  virtual vesk_core::Result<bool, std::string> clear_payout() = 0;

  // Saves the miner name in this computer's home, or removes it for none (rig_name::save_in):
  // the clean name, none when removed.
  virtual vesk_core::Result<std::optional<std::string>, std::string> save_rig_name(
      std::optional<std::string_view> name) = 0;
  // Hands the saved miner name to the miner client (rig_name::apply_saved).
  virtual void apply_rig_name() = 0;
  // Where the miner name comes from, as a phrase (rig_name::source_text).
  virtual std::string rig_name_source() const = 0;

  // Makes this node's wallet (wallet_phrase::create_wallet): (address, seed file path).
  virtual vesk_core::Result<std::pair<std::string, std::string>, std::string> create_wallet() = 0;
  // Where this node's wallet seed is kept (wallet_phrase::wallet_seed_path).
  virtual std::string wallet_seed_path() const = 0;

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

namespace wallet_detail {
inline std::atomic<Wallet*> installed{nullptr};
inline std::atomic<Wallet*> fake{nullptr};
}  // namespace wallet_detail

// Makes `real` the wallet in use for the rest of the process (the executable's wiring).
inline void install_wallet(Wallet& real) { wallet_detail::installed.store(&real, std::memory_order_release); }

// Puts `fake` in the installed wallet's place (nullptr: the installed one again). Tests only;
// the caller keeps `fake` alive while it is in place.
inline void use_wallet_for_tests(Wallet* fake) { wallet_detail::fake.store(fake, std::memory_order_release); }

// The wallet in use: a test's fake while one is in place, else the installed one. Asking
// before anything was installed is a wiring fault: the process ends rather than answer for
// a wallet it does not have.
inline Wallet& wallet() {
  if (Wallet* f = wallet_detail::fake.load(std::memory_order_acquire)) return *f;
  if (Wallet* w = wallet_detail::installed.load(std::memory_order_acquire)) return *w;
  std::fputs("ormek-top: the wallet was asked for before one was installed\n", stderr);
  std::abort();
}

}  // namespace ormek_top::interfaces
