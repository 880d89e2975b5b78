#include "ormek_top_wallet/wallet.hpp"

#include <atomic>

#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_wallet/pay.hpp"
#include "ormek_top_wallet/payout.hpp"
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

  bool set_mining_address(std::string_view address) override { return top_core::set_mine_wallet(address); }
  void start_scanner() override {
    auto seed = top_core::miner_seed();
    if (!seed) return;
    std::string hex = vesk_core::hex_encode(*seed);
    vesk_core::secure_wipe(*seed);
    if (auto t = shield_setup::spawn_shielded_scanner(top_core::money_node_url(), hex)) t->detach();
    vesk_core::secure_wipe(hex);
  }
  void restore_payments() override { serve::pay::restore_journal(); }
  std::pair<std::string, std::string> signer_answer(std::string_view path, std::string_view body) override {
    if (serve::pay::is_local_path(path)) return serve::pay::handle(path, body);
    auto reply = mine_local_api::handle(path, body);
    return {std::move(reply.status), std::move(reply.body)};
  }
};

ThisWallet g_this;
std::atomic<Wallet*> g_fake{nullptr};

}  // namespace

Wallet& wallet() {
  if (Wallet* f = g_fake.load(std::memory_order_acquire)) return *f;
  return g_this;
}

void use_wallet_for_tests(Wallet* fake) { g_fake.store(fake, std::memory_order_release); }

}  // namespace ormek_top::interfaces
