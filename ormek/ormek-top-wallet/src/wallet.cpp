/*
 * Answers questions about this process's wallet by forwarding them to the seed, payout and shield
 * functions, keeping no state of its own. A test can put another Wallet in front.
 */
#include "ormek_top_wallet/wallet.hpp"

#include <atomic>

#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_wallet/payout.hpp"

namespace ormek_top::interfaces {

namespace {

class ThisWallet final : public Wallet {
 public:
  std::optional<shield_setup::ShieldedSnapshot> shielded() const override { return shield_setup::latest_shielded(); }
  std::optional<std::string> payout_chosen() const override { return payout::chosen(); }
  std::string mining_address() const override { return payout::mining_wallet(); }
  std::string own_address() const override { return top_core::miner_wallet(); }
  bool set_up() const override { return top_core::mining_wallet_set_up(); }
};

ThisWallet g_this;
std::atomic<Wallet*> g_fake{nullptr};

}  // namespace

Wallet& wallet() {
  // The acquire load pairs with the release store below: a thread that sees the fake also sees it
  // fully built.
  if (Wallet* f = g_fake.load(std::memory_order_acquire)) return *f;
  return g_this;
}

// Only the pointer is kept, so the fake must outlive its use; null brings back g_this.
void use_wallet_for_tests(Wallet* fake) { g_fake.store(fake, std::memory_order_release); }

}  // namespace ormek_top::interfaces
