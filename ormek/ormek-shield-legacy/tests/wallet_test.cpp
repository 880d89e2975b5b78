// The v1 wallet: account, note store and build_spend (refusal table, check order, what
// a proven spend records).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/tree_v1.hpp"
#include "ormek_shield_legacy/legacy_wire_verify.hpp"
#include "ormek_shield_legacy/spend_full_v4.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_shield;
using namespace ormek_shield::wallet;
using note_v1::to_wire;

const Seed kA = [] {
  Seed s{};
  for (size_t i = 0; i < 32; ++i) s[i] = uint8_t(0xA0 + i);
  return s;
}();
const Seed kB = [] {
  Seed s{};
  s[0] = 0xBB;
  return s;
}();
constexpr uint64_t B = uint64_t(1) << 58;

Wire32 commitment_wire(const ShieldedAccount& a, uint64_t value, Felt blinding) {
  return to_wire(Note{Felt(value), blinding, a.spend_key()}.commitment());
}

TEST(V1Account, NotesKeysAndAddress) {
  const ShieldedAccount a(kA);
  auto big = a.note(0, B);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "amount 288230376151711744 exceeds the range bound 2^58");
  auto n = a.note(3, B - 1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->blinding, a.blinding(3));
  EXPECT_EQ(n->owner_pk(), a.public_key());
  EXPECT_EQ(n->nullifier(7), a.nullifier_at(7));
  const auto addr = a.address(kA);
  EXPECT_EQ(addr.pk_shield_hex, vesk_core::hex_encode(to_wire(a.public_key())));
  EXPECT_EQ(addr.pk_enc_hex, note_cipher::enc_identity_from_seed(kA).public_hex());
}

TEST(V1Store, ShieldNoteKeepsTheRecordOfARefusedValue) {
  NoteStore store;
  auto refused = shield_note(kA, store, B);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "amount 288230376151711744 exceeds the range bound 2^58");
  ASSERT_EQ(store.notes.size(), 1u);
  EXPECT_EQ(store.notes[0].index, 0u);
  EXPECT_EQ(store.next_index, 1u);
  auto ok = shield_note(kA, store, 5);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, 1u);
  EXPECT_EQ(ok->second, to_wire(ShieldedAccount(kA).note(1, 5)->commitment()));
  EXPECT_EQ(store.next_index, 2u);
}

TEST(V1Store, ScanCiphertextsRecordsEachTextOnce) {
  const ShieldedAccount a(kA);
  const auto to_a = a.address(kA);
  note_cipher::NotePlaintext pt{700, Felt(9), {}};
  const auto with_memo = note_cipher::seal_note(*note_cipher::NotePlaintext::with_memo(pt, "rent"), to_a);
  const auto plain = note_cipher::seal_note(pt, to_a);
  const auto foreign = note_cipher::seal_note(pt, ShieldedAccount(kB).address(kB));
  ASSERT_TRUE(with_memo.ok() && plain.ok() && foreign.ok());
  NoteStore store;
  const auto id = note_cipher::enc_identity_from_seed(kA);
  const std::vector<std::string> texts{*with_memo, *with_memo, *foreign};
  EXPECT_EQ(store.scan_ciphertexts(id, texts), 1u);
  EXPECT_EQ(store.seen.size(), 1u);
  EXPECT_EQ(store.scan_ciphertexts(id, std::vector<std::string>{*plain}), 1u);
  ASSERT_EQ(store.notes.size(), 2u);
  EXPECT_EQ(store.notes[0].memo, "rent");
  EXPECT_EQ(store.notes[1].memo, std::nullopt);
  EXPECT_EQ(store.notes[1].value, 700u);
  EXPECT_EQ(store.notes[1].blinding, Felt(9));
  EXPECT_EQ(store.notes[1].index, std::nullopt);
}

TEST(V1Store, ScanOwnedMarkSpentAndBalance) {
  const ShieldedAccount a(kA);
  NoteStore store;
  store.record_derived(0, 40, Felt(1));
  store.record_derived(1, 40, Felt(1));
  EXPECT_EQ(store.balance(), 0u);
  const Wire32 c = commitment_wire(a, 40, Felt(1));
  EXPECT_EQ(store.scan_owned(kA, {}), 0u);
  NoteStore one = store;
  const std::vector<Wire32> one_leaf{Wire32{}, c};
  EXPECT_EQ(one.scan_owned(kA, one_leaf), 1u);
  EXPECT_EQ(one.notes[0].position, 1u);
  EXPECT_EQ(one.notes[1].position, std::nullopt);
  const std::vector<Wire32> two_leaves{Wire32{}, c, Wire32{}, c};
  EXPECT_EQ(store.scan_owned(kA, two_leaves), 2u);
  EXPECT_EQ(store.notes[0].position, 1u);
  EXPECT_EQ(store.notes[1].position, 3u);
  EXPECT_EQ(store.balance(), 80u);
  store.record_derived(2, 5, Felt(2));  // never placed, never marked
  const std::set<Wire32> nfs{to_wire(a.nullifier_at(3)), to_wire(a.nullifier_at(0))};
  EXPECT_EQ(store.mark_spent(kA, nfs), 1u);
  EXPECT_TRUE(store.notes[1].spent);
  EXPECT_EQ(store.mark_spent(kA, nfs), 0u);
  EXPECT_EQ(store.balance(), 40u);
}

// A store with: slot 0 = 1000 at position 1, slot 1 = spent, slot 2 = not landed,
// slot 3 = 2^58 + 10 at position 0; `leaves` holds slots 3 and 0.
struct Wallet {
  ShieldedAccount a{kA};
  NoteStore store;
  std::vector<Wire32> leaves;
  Wallet() {
    store.record_derived(0, 1000, a.blinding(0));
    store.record_derived(1, 50, a.blinding(1));
    store.record_derived(2, 100, a.blinding(2));
    store.record_derived(3, B + 10, a.blinding(3));
    leaves = {commitment_wire(a, B + 10, a.blinding(3)), commitment_wire(a, 1000, a.blinding(0))};
    store.notes[1].position = 7;
    store.notes[1].spent = true;
    store.notes[0].position = 1;
    store.notes[3].position = 0;
  }
};

TEST(BuildSpend, RefusalsInCheckOrderLeaveTheStoreAlone) {
  const Felt other(777);
  const Felt own = ShieldedAccount(kA).public_key();
  using R = std::vector<OutputRequest>;
  struct Case {
    const char* name;
    size_t slot;
    uint64_t public_value;
    R outs;
    int leaves;  // 2: the wallet's leaves; 3: three leaves; 4: four; -1: stale; -2: note 0 at position 5
    const char* text;
  };
  const Case cases[] = {
      {"one output", 0, 100, R{{900, own}}, 2, "expected 2 outputs, got 1"},
      {"three outputs", 0, 100, R{{600, own}, {300, own}, {0, own}}, 2, "expected 2 outputs, got 3"},
      {"slot past the end", 4, 100000, R{{0, own}, {0, own}}, 2, "no unspent note covering 100000"},
      {"spent note", 1, 100000, R{{0, own}, {0, own}}, 2, "no unspent note covering 100000"},
      {"not landed", 2, 0, R{{100, own}, {0, own}}, 2, "note has not landed on chain yet (no leaf position)"},
      {"short outputs", 0, 100, R{{600, other}, {200, own}}, 2,
       "outputs must total exactly value - public_value (900), got 800"},
      {"public above value", 0, 1001, R{{0, own}, {0, own}}, 2,
       "outputs must total exactly value - public_value (0), got 0"},
      {"wrapping outputs", 0, 100, R{{~uint64_t(0) - 99, other}, {1000, own}}, 2,
       "amount 18446744073709551516 exceeds the range bound 2^58"},
      {"public value 2^58", 3, B, R{{10, other}, {0, own}}, 2, "amount 288230376151711744 exceeds the range bound 2^58"},
      {"three leaves", 0, 100, R{{600, other}, {300, own}}, 3, "a shielded pool needs a power-of-two leaf count >= 2, got 3"},
      {"depth 2", 0, 100, R{{600, other}, {300, own}}, 4,
       "witness rejected: spend_full_v5 requires depth+1 a power of two (depth 1, 3, 7, 15, \u2026); got depth 2"},
      {"stale leaves", 0, 100, R{{600, other}, {300, own}}, -1,
       "the pool's leaves do not contain this note at its recorded position"},
      {"position past the leaves", 0, 100, R{{600, other}, {300, own}}, -2,
       "the pool's leaves do not contain this note at its recorded position"},
      // Several faults: the first in check order wins.
      {"three outputs + spent", 1, 100, R{{0, own}, {0, own}, {0, own}}, 3, "expected 2 outputs, got 3"},
      {"not landed + short outputs", 2, 0, R{{1, own}, {0, own}}, 3, "note has not landed on chain yet (no leaf position)"},
      {"short outputs + three leaves", 0, 100, R{{1, own}, {0, own}}, 3,
       "outputs must total exactly value - public_value (900), got 1"},
      {"public 2^58 + three leaves", 3, B, R{{10, other}, {0, own}}, 3,
       "amount 288230376151711744 exceeds the range bound 2^58"},
      {"three leaves + stale", 0, 100, R{{600, other}, {300, own}}, -3,
       "a shielded pool needs a power-of-two leaf count >= 2, got 3"},
      {"depth 2 + stale", 0, 100, R{{600, other}, {300, own}}, -4,
       "witness rejected: spend_full_v5 requires depth+1 a power of two (depth 1, 3, 7, 15, \u2026); got depth 2"},
  };
  for (const auto& c : cases) {
    Wallet w;
    std::vector<Wire32> leaves = w.leaves;
    if (c.leaves == 3 || c.leaves == -3) leaves.push_back(Wire32{});
    if (c.leaves == 4 || c.leaves == -4) leaves.insert(leaves.end(), 2, Wire32{});
    if (c.leaves < 0 && c.leaves != -2) leaves[1][0] ^= 1;
    if (c.leaves == -2) w.store.notes[0].position = 5;
    const NoteStore before = w.store;
    auto r = build_spend(kA, w.store, leaves, c.slot, c.public_value, c.outs);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    EXPECT_EQ(w.store.notes, before.notes) << c.name;
    EXPECT_EQ(w.store.next_index, before.next_index) << c.name;
  }
}

TEST(BuildSpend, ProvesAndRecordsOnlyTheAccountsOwnOutputsAfterTheProof) {
  Wallet w;
  const Felt own = w.a.public_key(), other(777);
  const std::vector<OutputRequest> outs{{600, other}, {300, own}};
  auto r = build_spend(kA, w.store, w.leaves, 0, 100, outs);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SpendBundle& b = *r;
  EXPECT_TRUE(note_v1::verify_spend_wire_multi_impl(b.anchor, std::vector<Wire32>{b.nullifier}, b.public_value,
                                                    b.cm_outs, b.proof)
                  .ok());
  EXPECT_EQ(b.nullifier, to_wire(w.a.nullifier_at(1)));
  EXPECT_TRUE(b.extra_nullifiers.empty());
  ASSERT_EQ(b.openings.size(), 2u);
  for (size_t n = 0; n < 2; ++n) {
    EXPECT_EQ(b.openings[n].value, outs[n].value);
    EXPECT_EQ(b.openings[n].blinding, w.a.blinding(output_derivation_index(b.anchor, 1, n)));
    EXPECT_EQ(b.cm_outs[n], to_wire(OutputNoteV1{Felt(outs[n].value), b.openings[n].blinding, outs[n].owner_pk}.commitment()));
  }
  ASSERT_EQ(b.derived_indices.size(), 1u);
  ASSERT_EQ(w.store.notes.size(), 5u);
  EXPECT_EQ(w.store.notes[4], (OwnedNote{b.derived_indices[0], std::nullopt, std::nullopt, 300, b.openings[1].blinding, false}));
  EXPECT_FALSE(w.store.notes[0].spent);
  // Same inputs, same public parts and openings; the masking makes another proof.
  Wallet again;
  auto r2 = build_spend(kA, again.store, again.leaves, 0, 100, outs);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->anchor, b.anchor);
  EXPECT_EQ(r2->nullifier, b.nullifier);
  EXPECT_EQ(r2->cm_outs, b.cm_outs);
  EXPECT_EQ(r2->openings, b.openings);
  EXPECT_EQ(r2->derived_indices, b.derived_indices);
  EXPECT_NE(r2->proof, b.proof);
  // A payment to oneself records both outputs; a note paid out entirely as public value.
  Wallet self;
  self.store.record_derived(9, 100, self.a.blinding(9));
  self.leaves[0] = commitment_wire(self.a, 100, self.a.blinding(9));
  self.store.notes[4].position = 0;
  auto all_public = build_spend(kA, self.store, self.leaves, 4, 100, std::vector<OutputRequest>{{0, own}, {0, own}});
  ASSERT_TRUE(all_public.ok()) << all_public.error().message();
  EXPECT_EQ(all_public->derived_indices.size(), 2u);
  EXPECT_EQ(self.store.notes.size(), 7u);
}

// A spend over a full pool of 2^15 leaves (the tree rebuild and a 2048-row proof).
TEST(BuildSpend, FullPoolOfTheCircuitsDepth) {
  const ShieldedAccount a(kA);
  NoteStore store;
  store.record_derived(0, 1000, a.blinding(0));
  std::vector<Wire32> leaves(note_v1::kPoolCapacity, note_v1::padding_leaf_wire(0));
  leaves[12345] = commitment_wire(a, 1000, a.blinding(0));
  ASSERT_EQ(store.scan_owned(kA, leaves), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = build_spend(kA, store, leaves, 0, 100, std::vector<OutputRequest>{{600, Felt(5)}, {300, a.public_key()}});
  std::printf("build_spend over 32,768 leaves: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->anchor, note_v1::sparse_pool_root_wire(leaves, note_v1::kPoolCapacity));
  EXPECT_TRUE(note_v1::verify_spend_wire_multi_impl(r->anchor, std::vector<Wire32>{r->nullifier}, r->public_value,
                                                    r->cm_outs, r->proof)
                  .ok());
}

}  // namespace
