// The bridge vault behind the port the native bridge uses.
#include "ormek_api/bridge.hpp"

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
  u128 note_balance() const override { return v_->note_balance(); }
  std::optional<uint64_t> last_ledger_lock_id() const override { return v_->last_ledger_lock_id(); }

 private:
  std::shared_ptr<bridge_vault::BridgeVault> v_;
};

}  // namespace

std::shared_ptr<VaultPort> vault_port(std::shared_ptr<bridge_vault::BridgeVault> vault) {
  if (!vault) return nullptr;
  return std::make_shared<RealVault>(std::move(vault));
}

}  // namespace ormek_api::bridge
