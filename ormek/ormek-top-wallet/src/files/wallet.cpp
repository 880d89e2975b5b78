/*
 * Adapts the abstract Wallet interface to the free functions of the payout, session, rig name,
 * phrase, scanner and signing modules. ThisWallet adds no fields of its own, so what it reports is
 * whatever those modules hold at the moment of the call. Callers get the one shared object from
 * this_wallet() and reach the modules through it. Saving and clearing calls look up vesk_home()
 * afresh each time instead of remembering a path.
 */
#include "ormek_top_wallet/this_wallet.hpp"

#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_wallet/pay.hpp"
#include "ormek_top_wallet/payout.hpp"
#include "ormek_top_wallet/rig_name.hpp"
#include "ormek_top_wallet/session.hpp"
#include "ormek_top_wallet/shield_setup.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::interfaces {

namespace {

class ThisWallet final : public Wallet {
 public:
  std::optional<shield_setup::ShieldedSnapshot> shielded() const override { return shield_setup::latest_shielded(); }
  std::optional<std::string> payout_chosen() const override { return payout::chosen(); }
  std::string mining_address() const override { return payout::mining_wallet(); }
  std::string own_address() const override { return top_core::miner_wallet(); }
  bool set_up() const override { return top_core::mining_wallet_set_up(); }
  std::optional<std::string> session() const override { return session::read_session(); }

  vesk_core::Result<std::string, std::string> parse_payout(std::string_view pasted) const override {
    return payout::parse_address(pasted);
  }
  bool looks_like_words(std::string_view text) const override { return payout::looks_like_words(text); }
  payout::Check check_payout(const std::string& address) const override { return payout::check(address); }
  // The text goes on as pasted, with no call to parse_payout here, so the verdict on it is
  // whatever save_in returns.
  vesk_core::Result<void, std::string> save_payout(std::string_view pasted) override {
    return payout::save_in(top_core::vesk_home(), pasted);
  }
  vesk_core::Result<bool, std::string> clear_payout() override { return payout::clear_in(top_core::vesk_home()); }

  vesk_core::Result<std::optional<std::string>, std::string> save_rig_name(
      std::optional<std::string_view> name) override {
    return rig_name::save_in(top_core::vesk_home(), name);
  }
  // Separate from save_rig_name, which does not call it: a caller that wants a saved name applied
  // makes both calls.
  void apply_rig_name() override { rig_name::apply_saved(); }
  std::string rig_name_source() const override { return rig_name::source_text(); }

  vesk_core::Result<std::pair<std::string, std::string>, std::string> create_wallet() override {
    return wallet_phrase::create_wallet();
  }
  std::string wallet_seed_path() const override { return wallet_phrase::wallet_seed_path(); }

  bool set_mining_address(std::string_view address) override { return top_core::set_mine_wallet(address); }
  void start_scanner() override {
    auto seed = top_core::miner_seed();
    // With no seed there is nothing to scan for, and the call returns without reporting it.
    if (!seed) return;
    std::string hex = vesk_core::hex_encode(*seed);
    // The raw seed is wiped as soon as its hex form exists, and the hex once the scanner has been
    // started.
    vesk_core::secure_wipe(*seed);
    if (auto t = shield_setup::spawn_shielded_scanner(top_core::money_node_url(), hex)) t->detach();
    vesk_core::secure_wipe(hex);
  }
  void restore_payments() override { serve::pay::restore_journal(); }
  std::pair<std::string, std::string> signer_answer(std::string_view path, std::string_view body) override {
    // Payment paths are tried first; any other path goes to the mining API, whose reply is
    // flattened into the same status and body pair.
    if (serve::pay::is_local_path(path)) return serve::pay::handle(path, body);
    auto reply = mine_local_api::handle(path, body);
    return {std::move(reply.status), std::move(reply.body)};
  }
};

}  // namespace

Wallet& this_wallet() {
  // Detached threads (the assistant's tools, the web surface's) ask for the wallet while the
  // process exits: it is never destroyed.
  static ThisWallet& real = *new ThisWallet;
  return real;
}

}  // namespace ormek_top::interfaces
