// Shielded pool: appends and epoch rotations of both generations, anchors, commitment
// lookups, the pool root's two forms, nullifier scoping and accumulator, denominations.
#include "fixtures.hpp"

namespace {

using namespace ormek_state;
using fx::filled;
using fx::v1_cm;
using fx::v7_cm;

// Returns a copy, so it can be given a temporary result; the result must hold an error.
ShieldedError err_of(const ShieldedResult<uint64_t>& r) { return r.error(); }

// The order matters: with v7 already set, rotate_epoch seals the v1 epoch and closes v1 instead of
// opening another v1 epoch. On a fresh pool this archives v1 epoch 0 and leaves v7 live at epoch
// 1.
void activate_v7(ShieldedPool& p) {
  p.v7.emplace();
  p.v7->epoch = p.epoch + 1;
  p.rotate_epoch();
}

TEST(Pool, V1EpochRotatesAtCapacity) {
  ShieldedPool p;
  // Filling the last position does not rotate by itself; the pool stays in epoch 0 until one more
  // note arrives.
  for (uint64_t i = 0; i < kEpochCapacity; ++i) ASSERT_EQ(*p.append_note_in(false, v1_cm(i + 1), std::nullopt), i);
  // Taken before the next append, because the rotation starts a new tree and this root is then
  // found only in the archive and the anchors.
  const Hash32 sealed_root = ormek_shield::note_v1::to_wire(p.tree_mut().root(kEpochCapacity));
  EXPECT_EQ(sealed_root, p.current_root());
  // This append first seals the full epoch 0 and then places its note at position 0 of epoch 1.
  auto pos = p.append_note_in(false, v1_cm(kEpochCapacity + 1), std::nullopt);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 0u);
  EXPECT_EQ(p.epoch, 1u);
  ASSERT_EQ(p.archive.size(), 1u);
  EXPECT_EQ(p.archive[0].generation, PoolGeneration::V1);
  EXPECT_EQ(p.archive[0].root, sealed_root);
  EXPECT_EQ(p.epoch_of_anchor(sealed_root), 0u);
  EXPECT_TRUE(p.anchors_dirty);
  // A commitment of the sealed epoch is a duplicate (the index exists after rotation).
  EXPECT_TRUE(std::holds_alternative<se::DuplicateCommitment>(err_of(p.append_note_in(false, v1_cm(5), std::nullopt))));
  // With a live v7 epoch, the append that fills v1 seals it and closes v1.
  ShieldedPool q;
  // The notes are pushed straight into the tree, past the checks and the rotation of
  // append_note_in, to reach a full epoch with v7 not yet set.
  for (uint64_t i = 0; i < kEpochCapacity; ++i) q.notes.push(v1_cm(i + 1));
  q.v7.emplace();
  q.v7->epoch = 5;
  auto r = q.append_note_in(false, v1_cm(999999999), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<se::V1Closed>(r.error()));
  // The refused append still changes the pool: the full epoch is archived and v1 stays closed
  // although the caller gets an error.
  EXPECT_TRUE(q.v1_closed);
  EXPECT_EQ(q.archive.size(), 1u);
}

TEST(Pool, AppendRefusals) {
  ShieldedPool p;
  EXPECT_TRUE(std::holds_alternative<se::V7NotActive>(err_of(p.append_note_in(true, v7_cm(1), fx::envelope()))));
  // First generation: a note that is no field element is refused, the pool unchanged.
  Hash32 bad = v1_cm(3);
  bad[20] = 1;
  auto r = p.append_note_in(false, bad, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "note commitment " + hex_list(bad) + " is not a canonical 256-bit digest (v7 pool)");
  EXPECT_EQ(p.notes.size(), 0u);
  // v1 takes untagged text while open.
  EXPECT_TRUE(p.append_note_in(false, v1_cm(1), std::string("{}")).ok());
  activate_v7(p);
  Hash32 limb_over_p = v7_cm(2);
  // Bytes 8 to 15 form one 64-bit limb, set here to its largest value, 2^64 - 1.
  for (int i = 8; i < 16; ++i) limb_over_p[i] = 0xff;
  // Well-formed JSON with envelope fields but no tag, to show that being parseable is not enough
  // for v7.
  const std::string untagged = R"({"v":1,"suite":"s","eph_pk":")" + std::string(64, 'a') + R"(","ct":"00"})";
  // The variant number is the position of the alternative in ShieldedError, so reordering those
  // alternatives changes the numbers expected here.
  struct Row { Hash32 cm; std::optional<std::string> ct; int variant; };
  const Row rows[] = {
      {v1_cm(7), fx::envelope(), 8},          // v1-shaped: NonCanonicalCommitment
      {limb_over_p, fx::envelope(), 8},       // limb >= p
      {v7_cm(3), std::nullopt, 14},           // UntaggedEnvelope
      {v7_cm(3), untagged, 14},
      {v7_cm(3), std::string("not json"), 14},
  };
  for (const auto& row : rows) {
    auto e = p.append_note_in(true, row.cm, row.ct);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(int(e.error().index()), row.variant) << e.error().message();
  }
  // Position 0 shows that none of the refused rows left a note behind, and the same commitment
  // that failed for its envelope is accepted with a tagged one.
  EXPECT_EQ(*p.append_note_in(true, v7_cm(3), fx::envelope()), 0u);
  EXPECT_TRUE(std::holds_alternative<se::DuplicateCommitment>(err_of(p.append_note_in(true, v7_cm(3), fx::envelope()))));
  EXPECT_TRUE(std::holds_alternative<se::V1Closed>(err_of(p.append_note_in(false, v1_cm(8), std::nullopt))));
  // The sealed v1 note is a duplicate for v7 too (v7-shaped bytes never equal it, so use
  // a pool read back from storage, which has no index, for the scan path).
  auto reread = vesk_codec::from_msgpack<ShieldedPool>(vesk_codec::to_msgpack(p, vesk_codec::Form::Positional));
  ASSERT_TRUE(reread.ok());
  EXPECT_FALSE(reread->commitment_index.has_value());
  // This note lies in the sealed v1 epoch and the next one in the live v7 epoch, so the scan has
  // to cover both the archive and the current notes.
  EXPECT_TRUE(reread->has_ever_held(v1_cm(1)));
  EXPECT_TRUE(reread->has_ever_held(v7_cm(3)));
  EXPECT_FALSE(reread->has_ever_held(v7_cm(4)));
}

TEST(Pool, V7EpochRotatesAtCapacity) {
  ShieldedPool p;
  activate_v7(p);
  p.v7->value_locked = 777;
  const std::string env = fx::envelope();
  // Notes and ciphertexts are pushed in step, one ciphertext for each note. The commitments start
  // at v7_cm(10), so the v7_cm(5) appended later is no duplicate.
  for (uint64_t i = 0; i < kEpochCapacity; ++i) {
    p.v7->notes.push(v7_cm(i + 10));
    p.v7->ciphertexts.push(env);
  }
  const uint32_t old_epoch = p.v7->epoch;
  auto pos = p.append_note_in(true, v7_cm(5), env);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 0u);
  // Entry 0 is the v1 epoch sealed by activate_v7, and entry 1 the v7 epoch that was just filled.
  ASSERT_EQ(p.archive.size(), 2u);
  EXPECT_EQ(p.archive[1].generation, PoolGeneration::V7);
  EXPECT_EQ(p.v7->epoch, 2u);
  // The locked value belongs to the generation and not to one epoch, so it carries over while the
  // note list starts again.
  EXPECT_EQ(p.v7->value_locked, 777u);
  EXPECT_EQ(p.v7->notes.size(), 1u);
  EXPECT_EQ(p.epoch_of_anchor(p.archive[1].root), old_epoch);
  EXPECT_EQ(p.generation_of_anchor(p.archive[1].root), PoolGeneration::V7);
  EXPECT_EQ(p.generation_of_anchor(p.archive[0].root), PoolGeneration::V1);
  EXPECT_EQ(p.generation_of_anchor(filled(9)), std::nullopt);
}

TEST(Pool, AnchorHistory) {
  ShieldedPool p;
  p.push_anchor_for(filled(1), 0);
  // The first epoch recorded for a root wins: it stays 0 and does not become 5.
  p.push_anchor_for(filled(1), 5);  // already held: nothing changes
  EXPECT_EQ(p.anchors.size(), 1u);
  EXPECT_EQ(p.epoch_of_anchor(filled(1)), 0u);
  // Archiving pattern(0) makes it a sealed root, which the evictions below must treat differently
  // from the others.
  EpochArchive sealed;
  sealed.root = fx::pattern(0);
  p.archive.push(sealed);
  // With filled(1) this makes 257 roots for a queue that holds 256, so the oldest one, filled(1),
  // drops out.
  for (int i = 0; i < 256; ++i) p.push_anchor_for(fx::pattern(i), 0);
  EXPECT_EQ(p.anchors.size(), 256u);
  EXPECT_EQ(p.epoch_of_anchor(filled(1)), std::nullopt);  // evicted
  p.push_anchor_for(filled(2), 0);                        // evicts pattern(0), a sealed root: kept
  EXPECT_EQ(p.epoch_of_anchor(fx::pattern(0)), 0u);
  EXPECT_TRUE(p.anchor_epoch.contains(fx::pattern(0)));
  // This evicts pattern(1), which is no sealed root, so its epoch entry goes as well.
  p.push_anchor_for(filled(3), 0);
  EXPECT_FALSE(p.anchor_epoch.contains(fx::pattern(1)));
  // A root found only in the queue belongs to epoch 0.
  ShieldedPool q;
  q.anchors.push_back(filled(7));
  EXPECT_EQ(q.epoch_of_anchor(filled(7)), 0u);
}

TEST(Pool, PoolRootForms) {
  ShieldedPool p;
  const Hash32 r1 = p.pool_root();
  ShieldedPool q = p;
  activate_v7(q);
  const Hash32 r2 = q.pool_root();
  EXPECT_NE(r1, r2);
  EXPECT_EQ(q.pool_root(), r2);  // memoised value agrees
  // Once closed, the v2 form stays even without a live v7 epoch.
  ShieldedPool closed = q;
  closed.v7.reset();
  // The closed pool has no live v7 part to put into its root, so it differs from q even though
  // both use the v2 form.
  EXPECT_NE(closed.pool_root(), q.pool_root());
  // The memo follows appends.
  ASSERT_TRUE(q.append_note_in(true, v7_cm(1), fx::envelope()).ok());
  EXPECT_NE(q.pool_root(), r2);
  auto fresh = vesk_codec::from_msgpack<ShieldedPool>(vesk_codec::to_msgpack(q, vesk_codec::Form::Positional));
  // The pool read back has to rebuild its root from the stored notes, so a stale memo in q would
  // show as a difference.
  EXPECT_EQ(fresh->pool_root(), q.pool_root());
  // The v7 root is taken over the full epoch capacity, not over the number of notes held.
  EXPECT_EQ(*q.current_root_v7(), q.v7->tree_mut().root(kEpochCapacity).to_wire());
}

TEST(Pool, CommitmentsWithPrefix) {
  ShieldedPool p;
  // The value is stored low byte first: 0x0201 begins with bytes 01 02, and 0x0102 with 02 01. The
  // prefix 01 therefore picks 0x0101 and 0x0201.
  for (uint64_t v : {0x0101, 0x0102, 0x0201, 0x0103}) ASSERT_TRUE(p.append_note_in(false, v1_cm(v), std::nullopt).ok());
  ShieldedPool scan = *vesk_codec::from_msgpack<ShieldedPool>(vesk_codec::to_msgpack(p, vesk_codec::Form::Positional));
  // The pool that took the appends and the copy read back without an index must give the same
  // answers in the same order.
  for (ShieldedPool* q : {&p, &scan}) {
    const std::vector<uint8_t> one = {0x01};
    EXPECT_EQ(q->commitments_with_prefix(one), (std::vector<Hash32>{v1_cm(0x0101), v1_cm(0x0201)}));
    // An empty prefix matches each of the four commitments.
    EXPECT_EQ(q->commitments_with_prefix({}).size(), 4u);
    std::vector<uint8_t> forty(40, 0);
    auto full = v1_cm(0x0103);
    std::copy(full.begin(), full.end(), forty.begin());
    forty[35] = 9;  // beyond 32 bytes: not compared
    EXPECT_EQ(q->commitments_with_prefix(forty), (std::vector<Hash32>{full}));
  }
}

TEST(Pool, NullifiersAndAccumulator) {
  ShieldedPool p;
  const Hash32 n = filled(5);
  ASSERT_TRUE(p.spend_nullifier_in_epoch(3, n).ok());
  // Nullifiers are scoped by epoch, so the same bytes can be spent once in epoch 3 and once in
  // epoch 4; a second spend within epoch 3 is refused.
  ASSERT_TRUE(p.spend_nullifier_in_epoch(4, n).ok());
  auto again = p.spend_nullifier_in_epoch(3, n);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "double-spend: nullifier " + hex_list(n) + " already spent");
  EXPECT_TRUE(p.is_spent_in_epoch(3, n));
  // The unscoped lookup corresponds to epoch 0, where the scoped nullifier is the nullifier
  // itself, so the spends in epochs 3 and 4 do not show here.
  EXPECT_FALSE(p.is_spent(n));
  (void)p.pool_root();  // fills the accumulator cell
  // The cell is already filled, so this spend must also update the accumulator in it, or the roots
  // compared below would differ.
  ASSERT_TRUE(p.spend_nullifier_in_epoch(0, n).ok());
  ASSERT_TRUE(p.nullifier_acc.is_set());
  auto fresh = vesk_codec::from_msgpack<ShieldedPool>(vesk_codec::to_msgpack(p, vesk_codec::Form::Positional));
  EXPECT_FALSE(fresh->nullifier_acc.is_set());
  // Computing the root also fills the empty cell of the pool read back, which the next line needs
  // before it dereferences it.
  EXPECT_EQ(fresh->pool_root(), p.pool_root());
  EXPECT_EQ(*fresh->nullifier_acc.get(), *p.nullifier_acc.get());
}

TEST(Pool, NewNotesSince) {
  ShieldedPool older;
  ASSERT_TRUE(older.append_note_in(false, v1_cm(1), std::string("a")).ok());
  ShieldedPool newer = older;
  ASSERT_TRUE(newer.append_note_in(false, v1_cm(2), std::nullopt).ok());
  activate_v7(newer);
  ASSERT_TRUE(newer.append_note_in(true, v7_cm(1), fx::envelope(1)).ok());
  // The result holds what newer has and older lacks. The first note is left out, and the second is
  // still reported with epoch 0 although activate_v7 has sealed its epoch.
  auto notes = ShieldedPool::new_notes_since(older, newer);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].position, 1u);
  EXPECT_EQ(notes[0].epoch, 0u);
  // A note stored without a ciphertext gives a null pointer, so callers must check before reading
  // it.
  EXPECT_EQ(notes[0].ciphertext, nullptr);
  EXPECT_EQ(notes[1].position, 0u);
  EXPECT_EQ(notes[1].epoch, 1u);
  ASSERT_NE(notes[1].ciphertext, nullptr);
  EXPECT_EQ(**notes[1].ciphertext, fx::envelope(1));
}

TEST(Denominations, TableAndDecompose) {
  for (u128 a : {u128(1), u128(2), u128(5), u128(200000000000000000ULL)}) EXPECT_TRUE(is_denomination(a));
  // The denominations are 1, 2 and 5 times powers of ten and end at 2 * 10^17, so 5 * 10^17 has
  // the right shape but is too large.
  for (u128 a : {u128(0), u128(3), u128(500000000000000000ULL), u128(1) << 64, ~u128(0)}) EXPECT_FALSE(is_denomination(a));
  EXPECT_EQ(largest_denomination_at_most(0), std::nullopt);
  EXPECT_EQ(largest_denomination_at_most(1), u128(1));
  EXPECT_EQ(largest_denomination_at_most(u128(1000000000000000ULL) * 1000000000000000ULL), u128(200000000000000000ULL));
  struct Row { u128 amount; std::vector<u128> parts; };
  const u128 e17 = 100000000000000000ULL;
  // The largest fitting part is taken each time: 1234 gives 1000 and 200, then 34 gives 20, 10, 2
  // and 2. Zero gives an empty list, not a failure.
  const Row rows[] = {
      {0, {}}, {8, {5, 2, 1}}, {1234, {1000, 200, 20, 10, 2, 2}}, {4 * e17 + 3, {2 * e17, 2 * e17, 2, 1}},
  };
  for (const auto& r : rows) EXPECT_EQ(decompose(r.amount), r.parts);
  auto max64 = decompose((u128(1) << 64) - 1);
  ASSERT_TRUE(max64.has_value());
  // The top denomination fits 92 times into 2^64 - 1, and the remaining 46744073709551615 takes 26
  // more parts.
  EXPECT_EQ(max64->size(), 118u);
  u128 sum = 0;
  for (u128 x : *max64) sum += x;
  EXPECT_EQ(sum, (u128(1) << 64) - 1);
  // Amounts that need more than 64 bits are refused as a whole, not split in part.
  EXPECT_EQ(decompose(u128(1) << 64), std::nullopt);
  EXPECT_EQ(decompose(~u128(0)), std::nullopt);
  // One part of 10^17 is followed by seventeen digits of 9, each split into 5, 2 and 2: 1 + 17 * 3
  // = 52.
  EXPECT_EQ(decompose(2 * e17 - 1)->size(), 52u);
}

}  // namespace
