// Unlocks against a real ledger: issued notes are shielded with their envelopes, the
// vault scans the pool, chooses notes and proves unshields that the ledger's verifier
// accepts; change comes back after a restart; reservations and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge_vault_support.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/wallet_v7.hpp"

namespace {

using namespace bvt;
namespace wv7 = ormek_shield::wallet_v7;

struct BridgeVaultUnlock : ::testing::Test {
  ScratchDir dir;
  std::string seed_path = dir.write("seed", seed_text(seed_of(21)));
  std::string ledger = dir.file("notes.jsonl");
  Chain chain;
  Hash32 to = filled(0x42);

  std::shared_ptr<bv::BridgeVault> open(bool with_pool = false) {
    const auto pool = bv::copy_pool(chain.s);
    const auto view = pool.view();
    auto v = bv::BridgeVault::open(seed_path, ledger, with_pool ? &view : nullptr);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : nullptr;
  }
  // Prepares a lock and shields its parts into the ledger.
  std::vector<bv::IssuedPart> lock(bv::BridgeVault& v, uint64_t id, u128 amount) {
    auto parts = v.prepare(id, amount);
    EXPECT_TRUE(parts.ok());
    if (!parts.ok()) return {};
    chain.fund(*parts);
    return *parts;
  }
  bv::VaultResult<std::vector<bv::UnshieldPart>> unlock(bv::BridgeVault& v, u128 amount, const Hash32& dest) {
    const auto pool = bv::copy_pool(chain.s);
    return v.build_unshield(pool.view(), dest, amount);
  }
};

TEST_F(BridgeVaultUnlock, OneNoteOfFivePaysTwoWithChangeToItself) {
  auto v = open();
  auto parts = lock(*v, 1, 5);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(v->note_balance(), 0u);

  // 7 is 5 + 2: the 5 is found, the 2 is not, and nothing stays reserved.
  auto short_of = unlock(*v, 7, to);
  ASSERT_FALSE(short_of.ok());
  EXPECT_EQ(short_of.error().message(), "vault holds no spendable note of denomination 2");
  EXPECT_EQ(v->note_balance(), 5u);  // the scan placed the funded note

  auto built = unlock(*v, 2, to);
  ASSERT_TRUE(built.ok()) << built.error().message();
  ASSERT_EQ(built->size(), 1u);
  const auto& part = (*built)[0];
  EXPECT_EQ(part.value, 2u);
  EXPECT_EQ(part.part, 0u);
  EXPECT_EQ(part.position, 0u);
  const auto* u = part.tx.as<ormek_tx::Unshield>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->to, to);
  EXPECT_EQ(u->amount, 2u);
  EXPECT_EQ(u->fee, 0u);
  ASSERT_EQ(u->cm_outs.size(), 2u);
  ASSERT_EQ(u->note_ciphertexts.size(), 2u);
  // Both outputs are the vault's: change 3, then 0, each opening to its commitment.
  wv7::AccountV7 account(seed_of(21));
  const auto identity = account.enc_identity();
  const uint64_t values[2] = {3, 0};
  for (size_t o = 0; o < 2; ++o) {
    ASSERT_TRUE(u->note_ciphertexts[o]);
    auto pt = ormek_shield::note_cipher::try_open_note_v7(*u->note_ciphertexts[o], identity);
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(pt->value, values[o]);
    const auto b = pt->blinding.to_wire();
    const auto pk = account.owner_pk().to_wire();
    auto cm = ormek_shield::note_v7::commitment_from_opening_wire(pt->value, b, pk);
    ASSERT_TRUE(cm.ok());
    EXPECT_EQ(*cm, u->cm_outs[o]);
  }
  EXPECT_EQ(u->nullifier, account.nullifier_at(0).to_wire());

  // The proof is bound to `to`: the same spend paid elsewhere is refused.
  {
    auto other = *built;
    std::get<ormek_tx::Unshield>(other[0].tx).to = filled(0x43);
    EXPECT_FALSE(chain.land(other).ok());
  }
  auto landed = chain.land(*built);
  ASSERT_TRUE(landed.ok()) << landed.error().message();
  EXPECT_EQ(chain.balance(to), 2u);

  // The next scan sees the note spent (its epoch-scoped nullifier) and the change placed.
  auto none = unlock(*v, 5, to);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "vault holds no spendable note of denomination 5");
  EXPECT_EQ(v->note_balance(), 3u);
}

TEST_F(BridgeVaultUnlock, ALedgerLineWithBlanksReloadsItsValue) {
  {
    auto v = open();
    lock(*v, 1, 5);
  }
  // The same note written by another JSON writer: blanks after the colons and commas.
  std::ifstream in(ledger);
  std::string line;
  std::getline(in, line);
  in.close();
  std::string spaced;
  for (char c : line) {
    spaced.push_back(c);
    if (c == ':' || c == ',') spaced.push_back(' ');
  }
  dir.write("notes.jsonl", spaced + "\n");
  auto v = open();
  EXPECT_FALSE(std::filesystem::exists(ledger + ".bad"));
  auto short_of = unlock(*v, 7, to);  // scans the pool: the note is found with its value
  ASSERT_FALSE(short_of.ok());
  EXPECT_EQ(v->note_balance(), 5u);
  auto parts = v->prepare(2, 1);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ((*parts)[0].index, 1u);
}

TEST_F(BridgeVaultUnlock, ChangeSurvivesARestart) {
  {
    auto v = open();
    lock(*v, 1, 5);
    auto built = unlock(*v, 2, to);
    ASSERT_TRUE(built.ok()) << built.error().message();
    ASSERT_TRUE(chain.land(*built).ok());
  }
  // The ledger knows only the 5; the change is found by opening the pool's envelopes.
  auto v = open(/*with_pool=*/true);
  EXPECT_EQ(v->note_balance(), 0u);  // counted only once an unlock scanned the pool
  // 2 again: no note of 2, so the change of 3 pays it (the 5 is spent).
  auto built = unlock(*v, 2, to);
  ASSERT_TRUE(built.ok()) << built.error().message();
  ASSERT_EQ(built->size(), 1u);
  EXPECT_EQ((*built)[0].position, 1u);  // the change leaf, right after the spent note
  auto landed = chain.land(*built);
  ASSERT_TRUE(landed.ok()) << landed.error().message();
  EXPECT_EQ(chain.balance(to), 4u);
  // Opened without the pool, the first unlock's scan finds the newest change just the same.
  auto cold = open(false);
  auto last = unlock(*cold, 1, to);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ((*last)[0].position, 3u);  // leaves: 5, change 3, 0, change 1, 0
  ASSERT_TRUE(chain.land(*last).ok());
  EXPECT_EQ(chain.balance(to), 5u);
  auto empty = unlock(*cold, 1, to);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(cold->note_balance(), 0u);  // only zero-value change is left
}

TEST_F(BridgeVaultUnlock, QueuedUnlocksChooseDifferentNotesUntilReleased) {
  auto v = open();
  lock(*v, 1, 4);  // 2, 2
  auto a = unlock(*v, 2, to);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = unlock(*v, 2, to);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE((*a)[0].position, (*b)[0].position);
  auto c = unlock(*v, 2, to);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, bv::VaultError::Kind::NoSpendableNote);
  EXPECT_EQ(c.error().message(), "vault holds no spendable note of denomination 2");
  // A given-up unlock hands its note back.
  const uint64_t freed[] = {(*a)[0].position};
  v->release_positions(freed);
  auto d = unlock(*v, 2, to);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ((*d)[0].position, (*a)[0].position);
  // Both queued unlocks land; the released note was spent once.
  ASSERT_TRUE(chain.land(*b).ok());
  ASSERT_TRUE(chain.land(*d).ok());
  EXPECT_EQ(chain.balance(to), 4u);
}

TEST_F(BridgeVaultUnlock, ChoosesEqualNotesFirstThenTheSmallestLarger) {
  auto v = open();
  lock(*v, 1, 258);  // 200, 50, 5, 2, 1 at positions 0..4
  // Only parts 1 and 3 of 258 (50 and 2): a resent unlock rebuilds what did not land.
  const uint32_t only[] = {1, 3, 9};
  const auto pool = bv::copy_pool(chain.s);
  auto some = v->build_unshield_parts(pool.view(), to, 258, only);
  ASSERT_TRUE(some.ok()) << some.error().message();
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].value, 50u);
  EXPECT_EQ((*some)[0].part, 1u);
  EXPECT_EQ((*some)[0].position, 1u);
  EXPECT_EQ((*some)[1].value, 2u);
  EXPECT_EQ((*some)[1].part, 3u);
  EXPECT_EQ((*some)[1].position, 3u);
  // No parts asked: nothing is built (a resend whose parts all landed pays nothing).
  auto nothing = v->build_unshield_parts(pool.view(), to, 258, {});
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  // 20 has no equal note: the smallest larger free one (200; 50 is reserved) pays it.
  auto twenty = unlock(*v, 20, to);
  ASSERT_TRUE(twenty.ok()) << twenty.error().message();
  EXPECT_EQ((*twenty)[0].position, 0u);
  ASSERT_TRUE(chain.land(*some).ok());
  ASSERT_TRUE(chain.land(*twenty).ok());
  EXPECT_EQ(chain.balance(to), 72u);
}

TEST_F(BridgeVaultUnlock, RefusalsBeforeAnyProof) {
  auto v = open();
  lock(*v, 1, 5);
  const auto pool = bv::copy_pool(chain.s);
  EXPECT_EQ(v->build_unshield(pool.view(), to, 0).error().message(), "amount 0 is not a valid lock amount");
  EXPECT_EQ(v->build_unshield(pool.view(), to, ormek_state::MAX_SUPPLY + 1).error().kind,
            bv::VaultError::Kind::InvalidAmount);
  // More leaves than an epoch holds: the spend cannot be built, and nothing is reserved.
  std::vector<Hash32> leaves(pool.leaves);
  leaves.resize(bv::kPoolCapacity + 1, filled(0));
  bv::PoolView big = pool.view();
  big.leaves = leaves;
  auto r = v->build_unshield(big, to, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, bv::VaultError::Kind::SpendProof);
  EXPECT_TRUE(r.error().message().starts_with("could not build the vault spend proof: ")) << r.error().message();
  EXPECT_EQ(v->note_balance(), 5u);
  auto mismatch = v->build_unshield(pool.view(), to, 10);
  EXPECT_EQ(mismatch.error().message(), "vault holds no spendable note of denomination 10");
}

}  // namespace

namespace {

// An epoch of foreign notes with two notes for the vault that only their envelopes tell
// of: opened at start-up or by the first unlock's scan alike, on several threads.
TEST(BridgeVaultEnvelopes, AWholeEpochIsOpenedForTheVaultsNotes) {
  using namespace bvt;
  namespace wv7 = ormek_shield::wallet_v7;
  ScratchDir dir;
  const std::string seed = dir.write("seed", seed_text(seed_of(31)));
  wv7::AccountV7 vault(seed_of(31)), other(seed_of(32));
  std::vector<Hash32> leaves;
  std::vector<std::optional<std::string>> cts;
  for (uint64_t i = 0; i < 1200; ++i) {
    const bool ours = i == 5 || i == 1090;
    const auto& owner = ours ? vault : other;
    const uint64_t value = i == 5 ? 7 : i == 1090 ? 20 : 50;
    // Blindings of an index range the vault's ledger never hands out.
    const auto blinding = owner.blinding(1000000 + i);
    leaves.push_back(owner.note_with_blinding(blinding, value)->commitment().to_wire());
    cts.push_back(*wv7::seal_output_v7(value, blinding, owner.pk_enc_hex(), ""));
  }
  cts[7].reset();  // a note without an envelope is skipped
  const bv::PoolView view{leaves, cts, {}, 1};
  for (const bool at_open : {true, false}) {
    auto v = bv::BridgeVault::open(seed, dir.file("ledger"), at_open ? &view : nullptr);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)->note_balance(), 0u);
    auto none = (*v)->build_unshield(view, filled(1), 100);  // no note of 100 or more
    ASSERT_FALSE(none.ok());
    EXPECT_EQ((*v)->note_balance(), 27u) << at_open;
    // Scanned again, nothing is recorded twice.
    ASSERT_FALSE((*v)->build_unshield(view, filled(1), 100).ok());
    EXPECT_EQ((*v)->note_balance(), 27u);
  }
}

}  // namespace

namespace {

// Positions belong to one epoch: a spent note of the last epoch keeps no leaf of the new.
TEST(BridgeVaultEnvelopes, ANewEpochPlacesNotesAfresh) {
  using namespace bvt;
  namespace wv7 = ormek_shield::wallet_v7;
  auto v = bv::BridgeVault::from_seed(seed_of(41));
  const auto a = (*v->prepare(1, 5))[0];
  const auto b = (*v->prepare(2, 2))[0];
  wv7::AccountV7 account(seed_of(41));
  const std::vector<Hash32> first{unhex(a.cm)};
  const std::vector<Hash32> spent{wv7::scoped_nullifier_v7(1, account.nullifier_at(0).to_wire())};
  ASSERT_FALSE(v->build_unshield(bv::PoolView{first, {}, {}, 1}, filled(1), 100).ok());
  EXPECT_EQ(v->note_balance(), 5u);
  ASSERT_FALSE(v->build_unshield(bv::PoolView{first, {}, spent, 1}, filled(1), 100).ok());
  EXPECT_EQ(v->note_balance(), 0u);  // spent in epoch 1
  const std::vector<Hash32> second{unhex(b.cm)};
  ASSERT_FALSE(v->build_unshield(bv::PoolView{second, {}, {}, 2}, filled(1), 100).ok());
  EXPECT_EQ(v->note_balance(), 2u);  // the new epoch's leaf 0 is b's
}

}  // namespace
