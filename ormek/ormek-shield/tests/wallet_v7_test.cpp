// Key derivation, the v7 account and note store, and the spend builders with their
// bundles checked by the wire verifier.
#include "ormek_shield/wallet_v7.hpp"

#include <gtest/gtest.h>

#include "ormek_shield/spend_full_v7.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/wallet.hpp"
#include "ormek_shield/wire_verify.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_shield;
using namespace ormek_shield::wallet_v7;
using note_v1::verify_spend_wire_v7;
using K = SpendBuildErrorV7::Kind;

// Bytes count up from start, so seeds with different starts differ in every byte; seed_from(3) is
// 3, 4, ... 34.
Seed seed_from(uint8_t start) {
  Seed s{};
  for (size_t i = 0; i < 32; ++i) s[i] = uint8_t(start + i);
  return s;
}

Wire32 hex32(std::string_view h) { return vesk_core::hex_decode_array<32>(h).value(); }

// Vectors from b3sum and a python3 transcription of the derivations.
TEST(WalletKeys, KnownAnswers) {
  const Seed seed = seed_from(0);
  EXPECT_EQ(wallet::derive(seed, "spend-key", 0).value(), 5614598905117768477u);
  EXPECT_EQ(wallet::derive(seed, "", 7).value(), 5629029344976367459u);
  EXPECT_EQ(derive4(seed, "spend-key", 0).d[2].value(), 5214034527396831887u);
  // Limb 2 of the four-limb derivation is the one-word derivation under the label "v7-spend-key-2"
  // with the same index. Changing that label would change the spend key and strand notes made
  // under the old one.
  EXPECT_EQ(derive4(seed, "spend-key", 0).d[2], wallet::derive(seed, "v7-spend-key-2", 0));
  // The low 16 bits can be read off: 0x12345 & 0x7FFF is 0x2345, shifted left by one gives 0x468a,
  // and output 1 sets the lowest bit, giving 0x468b. The next line's position shares those 15 bits
  // but differs in the upper half, so the upper bits depend on the whole position.
  EXPECT_EQ(wallet::output_derivation_index(seed, 0x12345, 1), 0xa09a468bu);
  EXPECT_EQ(wallet::output_derivation_index(seed, 0x2345, 0), 0xb160468au);
  // Scope 0 returns the nullifier unchanged; the two other scopes checked here give new values.
  EXPECT_EQ(scoped_nullifier_v7(0, seed), seed);
  EXPECT_EQ(scoped_nullifier_v7(1, seed), hex32("8ad96a0fdd8cef5d59767fa427c3cab21f1ee6e8390e9c7dd7a17f9aa98ce1e9"));
  EXPECT_EQ(scoped_nullifier_v7(0xdeadbeef, seed),
            hex32("2a1110c9543e68080c66dfd757bcd97af35d7c3b17541952b384a467ada4d7a8"));
  const auto b = unshield_binding(seed);
  EXPECT_EQ(b[0].value(), 15884253742184522062u);
  EXPECT_EQ(b[1].value(), 17971731237241494781u);
  EXPECT_EQ(b[2].value(), 3705618205513517278u);
  EXPECT_EQ(b[3].value(), 8893903761951222950u);
}

TEST(WalletKeys, OutputIndexShape) {
  const Seed ctx = seed_from(9);
  // Covers the smallest position, one above 15 bits, the largest 15-bit one and the largest
  // uint64_t. The last two share their low 15 bits.
  for (uint64_t pos : {uint64_t(0), uint64_t(0x12345), uint64_t(0x7FFF), ~uint64_t(0)}) {
    const uint64_t i0 = wallet::output_derivation_index(ctx, pos, 0);
    const uint64_t i1 = wallet::output_derivation_index(ctx, pos, 1);
    // Bit 31 is set and nothing above it, so an index below 2^31, such as the small ones these
    // tests pass to record_derived, cannot coincide with an output's index.
    EXPECT_GE(i0, uint64_t(1) << 31);
    EXPECT_LT(i0, uint64_t(1) << 32);
    // The two outputs of one spend differ in the lowest bit alone.
    EXPECT_EQ(i0 ^ i1, 1u);
    EXPECT_EQ((i0 >> 1) & 0x7FFF, pos & 0x7FFF);
  }
}

TEST(AccountV7, DerivedKeysAgree) {
  const AccountV7 acct(seed_from(3));
  // note() is the shorthand for deriving the blinding from the index and passing it to
  // note_with_blinding().
  EXPECT_EQ(acct.note(7, 500)->commitment(), acct.note_with_blinding(acct.blinding(7), 500)->commitment());
  EXPECT_EQ(acct.note(7, 500)->owner_pk(), acct.owner_pk());
  // nullifier_at() takes just the position, so neither the amount nor the note index enters the
  // nullifier. Two notes claimed at one position would therefore share it, which is why the
  // builders refuse a repeated position.
  EXPECT_EQ(acct.note(7, 500)->nullifier(12), acct.nullifier_at(12));
  // 2^58 is the first amount refused; 2^58 - 1 is the largest that fits.
  EXPECT_EQ(acct.note(1, note_v7::kValueBound).error().message(), "amount 288230376151711744 exceeds the range bound 2^58");
  EXPECT_EQ(acct.pk_enc_hex(), note_cipher::enc_identity_from_seed(seed_from(3)).public_hex());
  EXPECT_EQ(acct.pk_enc_hex().size(), 64u);
}

TEST(NoteStoreV7, ScanCiphertexts) {
  const AccountV7 me(seed_from(1)), other(seed_from(2));
  const auto mine = seal_output_v7(40, me.blinding(1), me.pk_enc_hex(), "").value();
  const auto with_memo = seal_output_v7(41, me.blinding(2), me.pk_enc_hex(), "rent").value();
  const auto foreign = seal_output_v7(42, me.blinding(3), other.pk_enc_hex(), "").value();
  // One byte over the limit: 512 is the longest memo accepted.
  EXPECT_EQ(seal_output_v7(1, {}, me.pk_enc_hex(), std::string(513, 'x')).error().message(),
            "memo is 513 bytes; the limit is 512");
  NoteStoreV7 store;
  // Of these five entries two are new notes of this account. The foreign one does not open with
  // its key, the garbage is passed over without ending the scan, and the last repeats the first.
  const std::vector<std::string> page{mine, foreign, "garbage", with_memo, mine};
  EXPECT_EQ(store.scan_ciphertexts(me.enc_identity(), page), 2u);
  // Scanning the same page again adds nothing, because the ciphertexts already taken are
  // remembered in the seen set.
  EXPECT_EQ(store.scan_ciphertexts(me.enc_identity(), page), 0u);
  ASSERT_EQ(store.notes.size(), 2u);
  EXPECT_EQ(store.notes[0].value, 40u);
  EXPECT_FALSE(store.notes[0].memo.has_value());
  // A note found by its ciphertext has its blinding but no derivation index, unlike a note from
  // record_derived.
  EXPECT_FALSE(store.notes[0].index.has_value());
  EXPECT_EQ(store.notes[1].memo, std::optional<std::string>("rent"));
  EXPECT_EQ(store.notes[1].blinding, me.blinding(2));
  EXPECT_EQ(store.seen.size(), 2u);
}

TEST(NoteStoreV7, ScanOwnedPlacesEachLeafOnce) {
  const AccountV7 me(seed_from(1));
  const Wire32 cm = me.note(5, 70)->commitment().to_wire();
  const Wire32 junk{};
  std::vector<Wire32> leaves(12, junk);
  // The same commitment stands at two positions, so two stored notes can each claim one.
  leaves[5] = cm;
  leaves[9] = cm;
  NoteStoreV7 store;
  // Scanning matches leaves against notes already in the store; with an empty store, even a leaf
  // that belongs to this account is not found.
  EXPECT_EQ(store.scan_owned(me, leaves), 0u);
  // Recording does not merge duplicates: these three calls make three entries, one more than there
  // are matching leaves.
  store.record_derived(5, 70, me.blinding(5));
  store.record_derived(5, 70, me.blinding(5));
  store.record_derived(5, 70, me.blinding(5));
  // An amount of 2^58 can be recorded but has no commitment to compare, so the scan leaves this
  // entry unplaced and carries on with the others.
  store.record_derived(6, note_v7::kValueBound, me.blinding(6));
  EXPECT_EQ(store.scan_owned(me, {}), 0u);
  EXPECT_EQ(store.scan_owned(me, leaves), 2u);
  // Notes are placed in store order and leaves taken in ascending order, so the first entry gets
  // 5, the second 9, and the third finds no leaf left.
  EXPECT_EQ(store.notes[0].position, std::optional<uint64_t>(5));
  EXPECT_EQ(store.notes[1].position, std::optional<uint64_t>(9));
  EXPECT_FALSE(store.notes[2].position.has_value());
  EXPECT_FALSE(store.notes[3].position.has_value());
  // A held position is never handed out again.
  store.notes[0].position = 9;
  // Note 0 now holds 9 and note 1 holds nothing. The scan has to skip leaf 9 and give note 1 the
  // free leaf 5, even though the held position comes from a later leaf.
  store.notes[1].position.reset();
  store.notes.resize(2);
  EXPECT_EQ(store.scan_owned(me, leaves), 1u);
  EXPECT_EQ(store.notes[1].position, std::optional<uint64_t>(5));
}

// A wallet with four landed notes (values 1000, 2000, 3000, 4000) among foreign leaves.
struct Wallet {
  AccountV7 acct{seed_from(7)};
  NoteStoreV7 store;
  std::vector<Wire32> leaves;
  Wallet() {
    for (uint64_t i = 0; i < 20; ++i) {
      Wire32 w{};
      // A first byte of 1 to 20 makes the foreign leaves distinct and keeps them decodable, which
      // the test of the anchor relies on.
      w[0] = uint8_t(i + 1);
      leaves.push_back(w);
    }
    for (uint64_t i = 0; i < 4; ++i) {
      // Notes 0 to 3 land at positions 3, 7, 11 and 15. Store slot, derivation index and position
      // are different numbers, except that slot and index agree here.
      const uint64_t value = 1000 * (i + 1), pos = 3 + 4 * i;
      store.record_derived(i, value, acct.blinding(i));
      leaves[pos] = acct.note(i, value)->commitment().to_wire();
    }
    // Must come after the commitments are written to the leaves; the scan is what gives the
    // recorded notes their positions, and a spend is refused without one.
    store.scan_owned(acct, leaves);
  }
  // The first output goes to a key that is not the account's. The second goes back to the account
  // unless change_is_mine is false, which decides whether the builder records a new note.
  std::vector<OutputRequest> outs(uint64_t a, uint64_t b, bool change_is_mine = true) const {
    return {{a, note_v7::Digest4{{Felt(1), Felt(2), Felt(3), Felt(4)}}},
            {b, change_is_mine ? acct.owner_pk() : note_v7::Digest4{{Felt(5), Felt(6), Felt(7), Felt(8)}}}};
  }
};

vesk_core::Result<void, note_v1::WireVerifyError> verify(const SpendBundleV7& b,
                                                         const std::optional<Wire32>& to = std::nullopt) {
  // Puts the nullifiers back in the order of the spent slots: the first one, then the extras.
  std::vector<Wire32> nfs{b.nullifier};
  nfs.insert(nfs.end(), b.extra_nullifiers.begin(), b.extra_nullifiers.end());
  return verify_spend_wire_v7(b.anchor, nfs, b.public_value, b.cm_outs, b.proof, to);
}

TEST(SpendBuildersV7, RefusalsInOrder) {
  Wallet w;
  // Set before the copies below, so slot 3 counts as spent in each of the stores.
  w.store.notes[3].spent = true;
  NoteStoreV7 unlanded = w.store;
  unlanded.notes[1].position.reset();
  const std::vector<OutputRequest> one(1), three(3);
  const auto ok = w.outs(600, 300);
  const uint64_t cap = note_v7::kPoolCapacity;
  const auto big = note_v7::kValueBound;
  std::vector<Wire32> stale = w.leaves;
  // One flipped bit in the leaf at position 3, where note 0 lies, makes its commitment differ.
  stale[3][5] ^= 1;
  // One leaf above capacity, and position 3 holds zero bytes instead of note 0; the refusal names
  // the mismatched leaf.
  std::vector<Wire32> too_many(cap + 1);
  // Two leaves do not reach position 3, so the capacity rows also show that the capacity is
  // checked before the leaf at the note's position.
  const auto few = std::span<const Wire32>(w.leaves).first(2);
  struct Row {
    const char* name;
    BuildResult<SpendBundleV7> got;
    std::string message;
  };
  // The store is passed by non-const reference because a successful build records outputs in it.
  // All rows are built before any is checked, so a refusal that changed the store would disturb
  // the rows after it.
  auto b1 = [&](NoteStoreV7& s, std::span<const Wire32> leaves, uint64_t capacity, size_t slot, uint64_t pv,
                std::span<const OutputRequest> outs) { return build_spend_v7(w.acct, s, leaves, capacity, slot, pv, outs); };
  auto b2 = [&](NoteStoreV7& s, std::array<size_t, 2> slots, uint64_t pv, std::span<const OutputRequest> outs,
                std::span<const Wire32> leaves, uint64_t capacity) {
    return build_spend_2_v7(w.acct, s, leaves, capacity, slots, pv, outs);
  };
  auto bk = [&](NoteStoreV7& s, std::vector<size_t> slots, uint64_t pv, std::span<const OutputRequest> outs) {
    return build_spend_k_v7(w.acct, s, w.leaves, cap, slots, pv, outs);
  };
  NoteStoreV7& st = w.store;
  NoteStoreV7 same_pos = w.store;
  // Slots 0 and 1 now differ but name one position, so comparing slot numbers alone would miss the
  // double spend.
  same_pos.notes[1].position = same_pos.notes[0].position;
  NoteStoreV7 huge = w.store;
  // Exactly 2^58, one above the largest amount. Outputs of 2^58 - 1 and 1 add up to it and are
  // each in range, so the refusal has to come from building the input note.
  huge.notes[0].value = big;
  // This is 2^64 - 6. Added to the 2^58 of note 0 it passes the end of uint64_t, which must end in
  // a range refusal and not in a small wrapped total.
  huge.notes[1].value = ~uint64_t(0) - 5;
  // Rows with two faults show which check wins. In the k builder an unsupported slot count comes
  // before the output count, that before a repeated slot, and a repeated slot before a spent one:
  // {0, 1, 0, 3} reports the repeat although slot 3 is spent. With public value 1001 against a
  // note of 1000 the remainder is shown as 0 and not wrapped, and the spend is refused although
  // the outputs also add up to 0.
  const std::vector<Row> rows = {
      {"1 output, bad slot too", b1(st, w.leaves, 3, 99, 0, one), "expected 2 outputs, got 1"},
      {"3 outputs", b1(st, w.leaves, cap, 0, 100, three), "expected 2 outputs, got 3"},
      {"slot = store length", b1(st, w.leaves, cap, 4, 100, ok), "no unspent note at that store slot"},
      {"spent note", b1(st, w.leaves, cap, 3, 100, ok), "no unspent note at that store slot"},
      {"no position, bad sum", b1(unlanded, w.leaves, cap, 1, 100, ok), "the note has not landed on chain (no position)"},
      {"sum", b1(st, w.leaves, cap, 0, 100, w.outs(600, 200)),
       "outputs must sum to 900 (note value minus public value), got 800"},
      {"public value above total", b1(st, w.leaves, cap, 0, 1001, w.outs(0, 0)),
       "outputs must sum to 0 (note value minus public value), got 0"},
      {"output 2^58 matching sum", b1(huge, w.leaves, cap, 1, 0, w.outs(big, ~uint64_t(0) - 5 - big)),
       "amount out of range (2^58)"},
      {"stored value 2^58", b1(huge, w.leaves, cap, 0, 0, w.outs(big - 1, 1)),
       "amount 288230376151711744 exceeds the range bound 2^58"},
      {"more leaves than capacity", b1(st, too_many, cap, 0, 100, ok),
       "the pool's leaf at the note's position is not this note"},
      {"capacity 3", b1(st, few, 3, 0, 100, ok), "a shielded pool needs a power-of-two leaf count >= 2, got 3"},
      {"capacity 16", b1(st, few, 16, 0, 100, ok), "v7 is fixed at depth 15"},
      {"capacity 2^40", b1(st, few, uint64_t(1) << 40, 0, 100, ok), "v7 is fixed at depth 15"},
      {"stale leaves", b1(st, stale, cap, 0, 100, ok), "the pool's leaf at the note's position is not this note"},
      {"merge: same slot before range", b2(st, {9, 9}, 0, ok, w.leaves, cap), "both inputs name the same on-chain note"},
      {"merge: second slot spent", b2(st, {0, 3}, 0, ok, w.leaves, cap), "no unspent note at that store slot"},
      {"merge: shared position", b2(same_pos, {0, 1}, 2100, ok, w.leaves, cap), "both inputs name the same on-chain note"},
      {"merge: total overflow", b2(huge, {0, 1}, 0, ok, w.leaves, cap), "amount out of range (2^58)"},
      {"merge: sum", b2(st, {0, 1}, 100, ok, w.leaves, cap),
       "outputs must sum to 2900 (note value minus public value), got 900"},
      {"k: three slots", bk(st, {0, 1, 2}, 100, ok), "no unspent note at that store slot"},
      {"k: five slots, bad outputs", bk(st, {0, 1, 2, 3, 4}, 100, one), "no unspent note at that store slot"},
      {"k: outputs first", bk(st, {0, 0, 2, 3}, 100, one), "expected 2 outputs, got 1"},
      {"k: repeated slot", bk(st, {0, 1, 0, 3}, 100, ok), "both inputs name the same on-chain note"},
      {"k: spent fourth", bk(st, {0, 1, 2, 3}, 100, ok), "no unspent note at that store slot"},
      {"k: two slots go to the merge", bk(st, {1, 1}, 100, ok), "both inputs name the same on-chain note"},
  };
  for (const auto& r : rows) {
    // Stops before error() is read, since a result that succeeded has no error.
    ASSERT_FALSE(r.got.ok()) << r.name;
    EXPECT_EQ(r.got.error().message(), r.message) << r.name;
  }
  EXPECT_EQ(w.store.notes.size(), 4u) << "refusals leave the store untouched";
}

TEST(SpendBuildersV7, BundlesPassTheWireVerifier) {
  Wallet w;
  const uint64_t cap = note_v7::kPoolCapacity;
  // One input: 1000 = 600 + 100 + 300; the change (second output) is the account's.
  auto b1 = build_spend_v7(w.acct, w.store, w.leaves, cap, 0, 100, w.outs(600, 300));
  ASSERT_TRUE(b1.ok()) << b1.error().message();
  EXPECT_TRUE(verify(*b1).ok());
  std::vector<note_v7::Digest4> decoded;
  for (const auto& l : w.leaves) decoded.push_back(note_v7::Digest4::from_wire(l).value());
  // The anchor is the root over the wallet's 20 leaves padded to the pool capacity, not over a
  // tree just large enough for them.
  EXPECT_EQ(b1->anchor, note_v7::sparse_root_v7(decoded, note_v7::kPoolCapacity).to_wire());
  EXPECT_TRUE(b1->extra_nullifiers.empty());
  // One index, for the change; the 600 goes to a foreign key and is not recorded.
  ASSERT_EQ(b1->derived_indices.size(), 1u);
  ASSERT_EQ(w.store.notes.size(), 5u);
  EXPECT_EQ(w.store.notes[4].index, std::optional<uint64_t>(b1->derived_indices[0]));
  EXPECT_EQ(w.store.notes[4].blinding, b1->openings[1].blinding);
  // Slot 0 lies at position 3, and the nullifier follows the position.
  EXPECT_EQ(b1->nullifier, w.acct.nullifier_at(3).to_wire());
  EXPECT_EQ(b1->openings[0].value, 600u);
  // The outputs' openings match their commitments.
  EXPECT_EQ(OutputNoteV7({b1->openings[0].blinding, w.outs(0, 0)[0].owner_pk, Felt(600)}).commitment().to_wire(),
            b1->cm_outs[0]);

  // Same inputs again: everything but the proof repeats.
  auto again = build_spend_v7(w.acct, w.store, w.leaves, cap, 0, 100, w.outs(600, 300));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->anchor, b1->anchor);
  EXPECT_EQ(again->cm_outs, b1->cm_outs);
  // Equal openings mean the output blindings are derived and not drawn at random, so a repeated
  // attempt creates the same commitments.
  EXPECT_EQ(again->openings, b1->openings);
  EXPECT_EQ(again->derived_indices, b1->derived_indices);
  EXPECT_NE(again->proof, b1->proof);

  // 2000 + 1000 = 2500 + 500 with nothing public. The slots are given as {1, 0} to show that the
  // nullifiers follow that order: position 7 first, then 3.
  auto b2 = build_spend_2_v7(w.acct, w.store, w.leaves, cap, {1, 0}, 0, w.outs(2500, 500, false));
  ASSERT_TRUE(b2.ok()) << b2.error().message();
  EXPECT_TRUE(verify(*b2).ok());
  EXPECT_EQ(b2->nullifier, w.acct.nullifier_at(7).to_wire());
  EXPECT_EQ(b2->extra_nullifiers, std::vector<Wire32>{w.acct.nullifier_at(3).to_wire()});
  EXPECT_TRUE(b2->derived_indices.empty());

  const std::vector<size_t> four{0, 1, 2, 3};
  // 1000 + 2000 + 3000 + 4000 = 10000 all becomes public, leaving two outputs of value 0; the
  // circuit still takes exactly two.
  auto b4 = build_spend_k_v7(w.acct, w.store, w.leaves, cap, four, 10000, w.outs(0, 0));
  ASSERT_TRUE(b4.ok()) << b4.error().message();
  EXPECT_EQ(b4->extra_nullifiers.size(), 3u);
  EXPECT_TRUE(verify(*b4).ok());
  // Payment to oneself: both outputs are recorded.
  const size_t before = w.store.notes.size();
  // Spends the same four notes again: building a bundle does not mark its inputs as spent. The
  // outputs 4000 + 6000 use up the whole total.
  auto self = build_spend_k_v7(w.acct, w.store, w.leaves, cap, four, 0,
                               std::vector<OutputRequest>{{4000, w.acct.owner_pk()}, {6000, w.acct.owner_pk()}});
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(w.store.notes.size(), before + 2);
  EXPECT_EQ(self->derived_indices.size(), 2u);
}

TEST(SpendBuildersV7, UnshieldIsBoundToItsRecipient) {
  Wallet w;
  const Wire32 to = seed_from(50), other = seed_from(51);
  // The whole note of 1000 becomes public, so both outputs are 0.
  auto unshield =
      build_spend_v7(w.acct, w.store, w.leaves, note_v7::kPoolCapacity, 0, 1000, w.outs(0, 0), std::optional(to));
  ASSERT_TRUE(unshield.ok()) << unshield.error().message();
  EXPECT_TRUE(verify(*unshield, to).ok());
  // A different recipient and a missing one both get as far as the proof check, because the
  // recipient is bound by the proof and not compared as a field of the bundle.
  for (const auto& r : {verify(*unshield, other), verify(*unshield)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, note_v1::WireVerifyError::Kind::Stark) << r.error().message();
  }
  // A one-input send posted as an unshield of the same amount (and back) is refused.
  auto send = build_spend_v7(w.acct, w.store, w.leaves, note_v7::kPoolCapacity, 1, 1000, w.outs(0, 1000));
  // Note 1 holds 2000: 1000 public and 1000 change. The public amount equals that of the unshield
  // above, so the amount cannot be what tells the two apart.
  ASSERT_TRUE(send.ok());
  EXPECT_TRUE(verify(*send).ok());
  EXPECT_FALSE(verify(*send, to).ok());
}

}  // namespace
