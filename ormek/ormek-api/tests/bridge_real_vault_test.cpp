// The native bridge over the real vault and a real ledger: a lock's Shields fund the
// vault's notes and settle the feed; an unlock whose process dies after one of its two
// parts landed is sent again to a restarted node and pays the rest, once.
#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "bridge_vault_support.hpp"

namespace ormek_api::bridge {
namespace {

using test::lock_text;
using test::mark_applied;
using test::tx64;
using test::unlock_text;
using test::Wallet;

struct BridgeRealVault : ::testing::Test {
  bvt::ScratchDir dir;
  std::string seed_path = dir.write("seed", bvt::seed_text(bvt::seed_of(33)));
  std::string ledger = dir.file("vault/notes.jsonl");
  std::filesystem::path data_dir = dir.file("db");
  bvt::Chain chain;
  Wallet admin{1}, relayer{2}, user{3}, other{4};
  const std::string dest = "0x" + std::string(40, 'd');
  std::shared_ptr<bridge_vault::BridgeVault> vault;
  std::shared_ptr<BridgeBridge> bridge;

  // What start-up does: the vault from its files (the pool given), then the bridge.
  void start() {
    const auto pool = bridge_vault::copy_pool(chain.s);
    const auto view = pool.view();
    auto v = bridge_vault::BridgeVault::open(seed_path, ledger, &view);
    ASSERT_TRUE(v.ok()) << v.error().message();
    vault = *v;
    auto b = BridgeBridge::open(BridgeSettings{admin.pk, relayer.pk, data_dir, ledger + ".burns"});
    ASSERT_TRUE(b.ok()) << b.error();
    bridge = *b;
    bridge->set_vault(vault_port(vault));
  }

  // A block: what the bridge hands over is applied, its keys recorded, then confirmed.
  void mint(const std::vector<pending::Handed>& handed) {
    std::vector<ormek_state::StateMutation> ms;
    std::vector<Hash32> keys;
    for (const auto& h : handed) {
      if (const auto* s = h.stx.tx.as<ormek_tx::Shield>())
        ms.push_back(ormek_state::Shield{s->from, s->amount, s->cm, s->note_ciphertext.value_or("")});
      if (const auto* u = h.stx.tx.as<ormek_tx::Unshield>())
        ms.push_back(ormek_state::Unshield{u->to, u->amount, u->anchor, u->nullifier, u->cm_outs,
                                           std::vector<uint8_t>(u->proof.begin(), u->proof.end()),
                                           u->note_ciphertexts});
      keys.push_back(h.key);
    }
    const uint64_t height = chain.height;
    auto r = chain.commit(std::move(ms));
    ASSERT_TRUE(r.ok()) << r.error().message();
    mark_applied(chain.s, keys, height);
    bridge->confirm_applied(keys);
  }

  Result<std::vector<Hash32>> unlock(u128 amount, const std::string& burn, uint64_t nonce) {
    const std::string to = other.hex();
    return bridge->submit_unlock(&chain.s, relayer.hex(), to, amount, burn,
                                 relayer.sign(unlock_text(to, amount, burn, nonce)), nonce);
  }
};

TEST_F(BridgeRealVault, LockSettlesAndAResentUnlockPaysOnce) {
  ASSERT_TRUE(chain.commit({ormek_state::SetBalance{user.pk, ormek_state::NATIVE, u128(1000)}}).ok());
  start();
  auto p = bridge->prepare_lock(7);
  ASSERT_TRUE(p.ok()) << p.error().text;
  std::vector<std::pair<u128, std::string>> parts;
  for (const auto& x : p->parts) parts.emplace_back(x.value, x.cm);
  const std::string sig = user.sign(lock_text(user.hex(), 7, dest, parts, 1));
  auto rec = bridge->submit_lock(&chain.s, p->lock_id, user.hex(), 7, dest, parts, sig, 1);
  ASSERT_TRUE(rec.ok()) << rec.error().text;
  const ormek_state::OrmekState none;
  mint(bridge->snapshot_for_mint(none, chain.s));
  EXPECT_EQ(chain.balance(user.pk), 993u);
  EXPECT_TRUE(bridge->locks_since(0, &chain.s).at(0).settled);

  // Both parts are built (5 + 2); only the first lands before the node dies.
  auto ids = unlock(7, tx64("0xABC"), 1);
  ASSERT_TRUE(ids.ok()) << ids.error().text;
  ASSERT_EQ(ids->size(), 2u);
  auto handed = bridge->snapshot_for_mint(none, chain.s);
  ASSERT_EQ(handed.size(), 2u);
  std::erase_if(handed, [](const pending::Handed& h) { return h.key != burn_part_key(test::tx64("abc"), 0); });
  mint(handed);
  EXPECT_EQ(chain.balance(other.pk), 5u);

  bridge.reset();
  vault.reset();
  start();
  EXPECT_EQ(bridge->lock_count(), 1u);
  auto other_amount = unlock(6, tx64("0xabc"), 1);  // 5 + 1: part 1 has not landed
  ASSERT_FALSE(other_amount.ok());
  EXPECT_EQ(other_amount.error().text, "this polygon_burn_tx has already been unlocked \u2014 refusing a double-unlock");
  auto again = unlock(7, tx64("0xabc"), 2);
  ASSERT_TRUE(again.ok()) << again.error().text;
  ASSERT_EQ(again->size(), 1u);
  mint(bridge->snapshot_for_mint(none, chain.s));
  EXPECT_EQ(chain.balance(other.pk), 7u);
  auto third = unlock(7, tx64("abc"), 3);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().text.rfind("already applied at height ", 0), 0u);
  EXPECT_TRUE(bridge->snapshot_for_mint(none, chain.s).empty());
}

// The status's note balance counts what the pool holds of the vault's notes: after two
// settled locks and after a restart, with no unlock to scan the pool in between.
TEST_F(BridgeRealVault, TheNoteBalanceIsTheVaultsNotesInThePool) {
  ASSERT_TRUE(chain.commit({ormek_state::SetBalance{user.pk, ormek_state::NATIVE, u128(1000)}}).ok());
  start();
  const ormek_state::OrmekState none;
  for (uint64_t n = 1; n <= 2; ++n) {
    auto p = bridge->prepare_lock(258);
    ASSERT_TRUE(p.ok()) << p.error().text;
    std::vector<std::pair<u128, std::string>> parts;
    for (const auto& x : p->parts) parts.emplace_back(x.value, x.cm);
    auto rec = bridge->submit_lock(&chain.s, p->lock_id, user.hex(), 258, dest, parts,
                                   user.sign(lock_text(user.hex(), 258, dest, parts, n)), n);
    ASSERT_TRUE(rec.ok()) << rec.error().text;
    // A lock prepared but not landed is not in the pool: it does not count.
    EXPECT_EQ(bridge->vault_note_balance(&chain.s), u128(258) * (n - 1));
    mint(bridge->snapshot_for_mint(none, chain.s));
    EXPECT_EQ(bridge->vault_note_balance(&chain.s), u128(258) * n);
  }
  EXPECT_EQ(chain.balance(user.pk), 1000u - 516u);
  bridge.reset();
  vault.reset();
  start();
  EXPECT_EQ(bridge->vault_note_balance(&chain.s), 516u);
}

}  // namespace
}  // namespace ormek_api::bridge
