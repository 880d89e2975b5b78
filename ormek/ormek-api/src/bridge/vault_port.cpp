// The bridge vault behind the port the native bridge uses.
#include "ormek_api/bridge.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_api::bridge {

namespace {

class RealVault final : public VaultPort {
 public:
  explicit RealVault(std::shared_ptr<bridge_vault::BridgeVault> v) : v_(std::move(v)) {}

  R<std::vector<IssuedPart>> prepare(uint64_t lock_id, u128 amount) override {
    auto r = v_->prepare(lock_id, amount);
    if (!r.ok()) return vesk_core::Err(r.error().message());
    return std::move(*r);
  }
  bool has_prepared(uint64_t lock_id) const override { return v_->issued_for(lock_id).has_value(); }
  R<void> check_parts(uint64_t lock_id, std::span<const bridge_vault::SubmittedPart> parts) const override {
    auto r = v_->check_parts(lock_id, parts);
    if (!r.ok()) return vesk_core::Err(r.error().message());
    return {};
  }
  std::vector<std::string> ciphertexts(uint64_t lock_id) const override {
    std::vector<std::string> out;
    if (auto parts = v_->issued_for(lock_id))
      for (auto& p : *parts) out.push_back(std::move(p.ciphertext));
    return out;
  }
  void forget(uint64_t lock_id) override { v_->forget(lock_id); }
  R<std::vector<UnshieldPart>> build_unshield_parts(const ormek_state::OrmekState& ledger, const Hash32& to,
                                                    u128 amount, std::span<const uint32_t> parts) override {
    const bridge_vault::PoolCopy pool = bridge_vault::copy_pool(ledger);
    auto r = v_->build_unshield_parts(pool.view(), to, amount, parts);
    if (!r.ok()) return vesk_core::Err(r.error().message());
    return std::move(*r);
  }
  void release_positions(std::span<const uint64_t> positions) override { v_->release_positions(positions); }
  u128 note_balance(const ormek_state::OrmekState* ledger) override {
    if (ledger) {
      // The pool is copied and scanned only when it changed since the last look.
      const auto& pool = ledger->shielded;
      Seen now;
      if (pool.v7) {
        now.live = true;
        now.epoch = pool.v7->epoch;
        now.leaves = pool.v7->notes.size();
        if (now.leaves) now.last_leaf = pool.v7->notes[now.leaves - 1];
      }
      now.nullifiers = pool.nullifiers.size();
      vesk_core::MutexLock l(seen_mu_);
      if (!seen_ || !(*seen_ == now)) {
        const bridge_vault::PoolCopy copy = bridge_vault::copy_pool(*ledger);
        v_->place(copy.view());
        seen_ = now;
      }
    }
    return v_->note_balance();
  }
  std::optional<uint64_t> last_ledger_lock_id() const override { return v_->last_ledger_lock_id(); }

 private:
  // What the last scan saw of the pool: its live epoch, leaves and spent nullifiers.
  struct Seen {
    uint32_t epoch = 0;
    size_t leaves = 0, nullifiers = 0;
    bool live = false;
    Hash32 last_leaf{};
    bool operator==(const Seen&) const = default;
  };
  std::shared_ptr<bridge_vault::BridgeVault> v_;
  vesk_core::Mutex seen_mu_;
  std::optional<Seen> seen_ GUARDED_BY(seen_mu_);
};

}  // namespace

std::shared_ptr<VaultPort> vault_port(std::shared_ptr<bridge_vault::BridgeVault> vault) {
  if (!vault) return nullptr;
  return std::make_shared<RealVault>(std::move(vault));
}

}  // namespace ormek_api::bridge
