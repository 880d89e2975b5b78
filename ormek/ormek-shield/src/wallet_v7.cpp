/*
 * Implements the v7 wallet: deriving account keys and notes, finding owned notes, and building
 * proven spends. Scanning ciphertexts records a note without a position, and scanning the pool
 * leaves then places it, which a spend requires. The three spend builders run checks on the store
 * and amounts, build the pool tree and Merkle paths, and hand a Plan to finish, which proves it
 * with the circuit for that input count. The store gains new records only after the proof exists.
 */
#include "ormek_shield/wallet_v7.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

#include "ormek_shield/spend_full_v7.hpp"
#include "ormek_shield/spend_full_v7_2.hpp"
#include "ormek_shield/spend_full_v7_k.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/v7_params.hpp"
#include "ormek_shield/wallet.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_stark/proof.hpp"

namespace ormek_shield::wallet_v7 {

namespace {
constexpr std::string_view kEpochDomain = "ormek-shielded-nullifier-epoch-v1";
using K = SpendBuildErrorV7::Kind;
using vesk_core::Err;

std::array<uint64_t, 4> words(const Digest4& d) {
  return {d.d[0].value(), d.d[1].value(), d.d[2].value(), d.d[3].value()};
}
}  // namespace

// Each of the four elements gets its own label, so they are independent hashes: label "x" is
// derived as "v7-x-0" to "v7-x-3", all with the same index.
Digest4 derive4(const Seed& seed, std::string_view label, uint64_t index) {
  Digest4 out;
  std::string name;
  for (size_t i = 0; i < 4; ++i) {
    name.assign("v7-").append(label).append("-").push_back(char('0' + i));
    out.d[i] = wallet::derive(seed, name, index);
  }
  return out;
}

Digest4 AccountV7::owner_pk() const {
  // A zero-value note serves only to carry the spend key. In the circuit the owner key hash takes
  // a domain constant and the four key words, so value and blinding play no part.
  auto n = NoteV7::create(0, {0, 0, 0, 0}, words(spend_key()));
  return n->owner_pk();
}

Digest4 AccountV7::nullifier_at(uint64_t position) const {
  auto n = NoteV7::create(0, {0, 0, 0, 0}, words(spend_key()));
  return n->nullifier(position);
}

vesk_core::Result<NoteV7, NoteV7Error> AccountV7::note(uint64_t index, uint64_t value) const {
  return note_with_blinding(blinding(index), value);
}

vesk_core::Result<NoteV7, NoteV7Error> AccountV7::note_with_blinding(const Digest4& blinding, uint64_t value) const {
  auto key = words(spend_key());
  auto r = NoteV7::create(value, words(blinding), key);
  // This array is a plain copy of the spend key, so it is cleared whether or not create succeeded.
  vesk_core::secure_wipe(key);
  return r;
}

note_cipher::SecretIdentity AccountV7::enc_identity() const { return note_cipher::enc_identity_from_seed(seed_); }

std::string AccountV7::pk_enc_hex() const { return enc_identity().public_hex(); }

// ------------------------------------------------------------------------ note store

size_t NoteStoreV7::scan_ciphertexts(const note_cipher::SecretIdentity& identity,
                                     std::span<const std::string> ciphertexts) {
  size_t recorded = 0;
  for (const auto& text : ciphertexts) {
    auto pt = note_cipher::try_open_note_v7(text, identity);
    // Trial decryption: a text that does not open with this identity is skipped silently, not
    // reported.
    if (!pt.ok()) continue;
    // The hash of the exact text is remembered in the store, so scanning the same list again
    // records nothing twice. It is inserted only after a successful open, which keeps other
    // people's ciphertexts out of the set.
    if (!seen.insert(vesk_blake3::hash(vesk_core::as_bytes(text))).second) continue;
    // No position is known yet; scan_owned fills it in once the commitment shows up among the
    // leaves.
    OwnedNoteV7 note;
    if (pt->memo.len != 0) note.memo = pt->memo.display_text();
    note.value = pt->value;
    note.blinding = pt->blinding;
    notes.push_back(std::move(note));
    ++recorded;
  }
  return recorded;
}

size_t NoteStoreV7::scan_owned(const AccountV7& account, std::span<const Wire32> leaves) {
  // Leaves already claimed by a note. Two notes with the same value and blinding have equal
  // commitments, and this set gives them different leaves: with leaves A, B, A the first takes
  // position 0, the second 2, and a third stays unplaced.
  std::set<uint64_t> taken;
  for (const auto& n : notes)
    if (n.position) taken.insert(*n.position);
  size_t placed = 0;
  for (auto& n : notes) {
    // Positions already set are kept and never rechecked here; a wrong one surfaces as
    // LeafMismatch when spending.
    if (n.position) continue;
    auto note = account.note_with_blinding(n.blinding, n.value);
    // A note whose stored value or blinding the note model rejects stays unplaced and does not
    // stop the scan.
    if (!note.ok() || leaves.empty()) continue;
    const Wire32 cm = note->commitment().to_wire();
    for (size_t pos = 0; pos < leaves.size(); ++pos) {
      if (leaves[pos] != cm || taken.count(pos)) continue;
      n.position = pos;
      taken.insert(pos);
      ++placed;
      break;
    }
  }
  return placed;
}

// Like a scanned note, the record has no position until scan_owned finds its leaf, so it cannot be
// spent before then.
void NoteStoreV7::record_derived(uint64_t index, uint64_t value, const Digest4& blinding) {
  OwnedNoteV7 n;
  n.index = index;
  n.value = value;
  n.blinding = blinding;
  notes.push_back(std::move(n));
}

Wire32 scoped_nullifier_v7(uint32_t epoch, const Wire32& nullifier) {
  // Epoch 0 returns the nullifier unchanged. Other epochs hash the domain, the epoch as four
  // little-endian bytes and the nullifier, 33 + 4 + 32 = 69 bytes, so one nullifier maps to a
  // different value in each epoch.
  if (epoch == 0) return nullifier;
  std::array<uint8_t, kEpochDomain.size() + 4 + 32> buf{};
  std::memcpy(buf.data(), kEpochDomain.data(), kEpochDomain.size());
  vesk_core::store_le32(buf.data() + kEpochDomain.size(), epoch);
  std::memcpy(buf.data() + kEpochDomain.size() + 4, nullifier.data(), 32);
  return vesk_blake3::hash(buf);
}

note_cipher::CipherResult<std::string> seal_output_v7(uint64_t value, const Digest4& blinding,
                                                      std::string_view recipient_key_hex, std::string_view memo) {
  note_cipher::NotePlaintextV7 pt;
  // A memo that cannot be encoded returns its error here, before anything is sealed.
  pt.memo = VESK_TRY(note_cipher::Memo::from_text(memo));
  pt.value = value;
  pt.blinding = blinding;
  return note_cipher::seal_note_v7(pt, recipient_key_hex);
}

// -------------------------------------------------------------------- spend builders

std::string SpendBuildErrorV7::message() const {
  using std::to_string;
  // Which fields carry meaning depends on the kind: expected and got are read for OutputCount and
  // OutputsSum, note for NoteModel, and the hiding strings for Hiding. Code that creates one of
  // these kinds must fill them in.
  switch (kind) {
    case K::NoteModel: return note.message();
    case K::OutputCount: return "expected " + to_string(expected) + " outputs, got " + to_string(got);
    case K::NoUnspentNote: return "no unspent note at that store slot";
    case K::NotLanded: return "the note has not landed on chain (no position)";
    case K::OutputsSum:
      return "outputs must sum to " + to_string(expected) + " (note value minus public value), got " + to_string(got);
    case K::LeafMismatch: return "the pool's leaf at the note's position is not this note";
    case K::SameNote: return "both inputs name the same on-chain note";
    case K::AmountRange: return "amount out of range (2^58)";
    case K::Depth: return "v7 is fixed at depth " + to_string(v7_params::kTreeDepth);
    case K::Hiding: return hiding_message + ": " + hiding_debug;
  }
  return {};
}

namespace {

// The pool tree over the given leaves, padded to 2^15 with padding leaves; subtrees of
// padding only are the precomputed empty-subtree roots, so only real leaves are hashed.
class SparsePool {
 public:
  // Each level has half the nodes of the one below, rounded up: 5 leaves give 3, 2, 1 and then 1
  // up to the top. With no leaves every level is empty and root falls back to the precomputed
  // value.
  explicit SparsePool(std::vector<Digest4> leaves) {
    levels_.push_back(std::move(leaves));
    for (size_t l = 0; l < v7_params::kTreeDepth; ++l) {
      // This reference points into levels_, so it must not be used after the push_back at the end
      // of the loop body, which may reallocate.
      const auto& below = levels_.back();
      std::vector<Digest4> up((below.size() + 1) / 2);
      // Parent i reads children 2i and 2i + 1 and writes only up[i], so ranges can run in parallel
      // without locks. With 5 leaves, parent 2 pairs leaf 4 with the empty subtree of level 0,
      // since index 5 does not exist.
      auto hash_range = [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
          up[i] = note_v7::merge(below[2 * i], 2 * i + 1 < below.size() ? below[2 * i + 1] : note_v7::empty_subtree(l));
      };
      // Wide levels are hashed on the engine's oneTBB pool (the same pool proving uses).
      if (up.size() >= 512)
        tbb::parallel_for(tbb::blocked_range<size_t>(0, up.size(), 256),
                          [&](const tbb::blocked_range<size_t>& r) { hash_range(r.begin(), r.end()); });
      else
        hash_range(0, up.size());
      levels_.push_back(std::move(up));
    }
  }
  Digest4 root() const {
    return levels_.back().empty() ? note_v7::empty_subtree(v7_params::kTreeDepth) : levels_.back()[0];
  }
  // Precondition: position < 2^15.
  note_v7::MerklePathV7 path(uint64_t position) const {
    note_v7::MerklePathV7 p;
    p.leaf = position < levels_[0].size() ? levels_[0][position] : note_v7::padding_leaf();
    uint64_t idx = position;
    // At each level the sibling is idx with its low bit flipped, and that low bit is the
    // direction. For position 4 of 5 leaves: sibling 5 is missing (empty, false), sibling 3 is
    // missing (empty, false), sibling 0 exists (true), and the levels above use empty subtrees
    // with false.
    for (size_t l = 0; l < v7_params::kTreeDepth; ++l, idx >>= 1) {
      const uint64_t sib = idx ^ 1;
      p.siblings.push_back(sib < levels_[l].size() ? levels_[l][sib] : note_v7::empty_subtree(l));
      p.directions.push_back((idx & 1) != 0);
    }
    return p;
  }

 private:
  // levels_[0] holds the leaves and levels_[l] the nodes l steps above them, kTreeDepth + 1
  // vectors in all. Nodes over padding alone are not stored; a lookup past the end means an empty
  // subtree.
  std::vector<std::vector<Digest4>> levels_;
};

// Output and input checks shared by the builders, in their common order.
struct Selected {
  std::vector<const OwnedNoteV7*> notes;
};

// Must run before check_amounts and finish, which index outputs[0] and outputs[1] without looking
// at the size.
vesk_core::Result<void, SpendBuildErrorV7> check_output_count(std::span<const OutputRequest> outputs) {
  if (outputs.size() == 2) return {};
  auto e = SpendBuildErrorV7::of(K::OutputCount);
  e.expected = 2;
  e.got = outputs.size();
  return Err(e);
}

// The pointer returned goes into store.notes and dies when that vector grows. The builders copy
// what they need into the Plan before finish appends records.
vesk_core::Result<const OwnedNoteV7*, SpendBuildErrorV7> check_slot(const NoteStoreV7& store, size_t slot) {
  if (slot >= store.notes.size() || store.notes[slot].spent) return Err(SpendBuildErrorV7::of(K::NoUnspentNote));
  if (!store.notes[slot].position) return Err(SpendBuildErrorV7::of(K::NotLanded));
  return &store.notes[slot];
}

// Total overflow (more than one input), conservation, range.
vesk_core::Result<void, SpendBuildErrorV7> check_amounts(const std::vector<const OwnedNoteV7*>& ins,
                                                         uint64_t public_value,
                                                         std::span<const OutputRequest> outputs) {
  uint64_t total = 0;
  for (const auto* n : ins)
    if (__builtin_add_overflow(total, n->value, &total)) return Err(SpendBuildErrorV7::of(K::AmountRange));
  // A wrapped sum cannot slip through: two outputs of 2^63 add up to 0 and could equal a remainder
  // of 0, but the range check below rejects each of them. For a normal case, total 10 with public
  // value 3 needs outputs summing to 7.
  const uint64_t outs = outputs[0].value + outputs[1].value;  // modulo 2^64, as compared
  if (total < public_value || outs != total - public_value) {
    auto e = SpendBuildErrorV7::of(K::OutputsSum);
    // Reports 0 when the public value exceeds the inputs, where the subtraction would wrap to a
    // huge number.
    e.expected = total >= public_value ? total - public_value : 0;
    e.got = outs;
    return Err(e);
  }
  if (public_value >= note_v7::kValueBound || outputs[0].value >= note_v7::kValueBound ||
      outputs[1].value >= note_v7::kValueBound)
    return Err(SpendBuildErrorV7::of(K::AmountRange));
  return {};
}

SpendBuildErrorV7 note_error(NoteV7Error err) {
  auto e = SpendBuildErrorV7::of(K::NoteModel);
  e.note = err;
  return e;
}

// Leaves to a pool tree: undecodable leaves become padding leaves; more leaves than the
// capacity is LeafMismatch; the capacity must be a power of two >= 2 (NoteModel) and,
// for the circuits, exactly 2^15 (Depth). Checked before anything is allocated for it.
vesk_core::Result<SparsePool, SpendBuildErrorV7> pool_of(std::span<const Wire32> leaves, uint64_t capacity) {
  // Ordered so that nothing is allocated for a bad request, and so that the caller gets
  // LeafMismatch for too many leaves even when the capacity is also wrong.
  if (leaves.size() > capacity) return Err(SpendBuildErrorV7::of(K::LeafMismatch));
  if (capacity < 2 || (capacity & (capacity - 1)) != 0)
    return Err(note_error(NoteV7Error::bad_leaf_count(size_t(capacity))));
  if (capacity != note_v7::kPoolCapacity) return Err(SpendBuildErrorV7::of(K::Depth));
  std::vector<Digest4> decoded;
  decoded.reserve(leaves.size());
  for (const auto& w : leaves) {
    auto d = Digest4::from_wire(std::span<const uint8_t, 32>(w));
    // The padding keeps the slot occupied; skipping the leaf would shift all later positions and
    // change the root.
    decoded.push_back(d.ok() ? *d : note_v7::padding_leaf());
  }
  return SparsePool(std::move(decoded));
}

vesk_core::Result<note_v7::MerklePathV7, SpendBuildErrorV7> path_of(const SparsePool& pool, uint64_t position) {
  // Enforces the range that SparsePool::path relies on, since a position comes from the store and
  // is otherwise only known to be set.
  if (position >= note_v7::kPoolCapacity)
    return Err(note_error(NoteV7Error::leaf_index_out_of_range(size_t(position), note_v7::kPoolCapacity)));
  return pool.path(position);
}

// Everything after the checks: outputs, trace, proof, then (only once the proof exists)
// the store records and the bundle.
struct Plan {
  // The three vectors run in parallel: entry i of each describes input i. The anchor must be the
  // root of the same pool the paths were taken from.
  std::vector<NoteV7> notes;
  std::vector<note_v7::MerklePathV7> paths;
  std::vector<uint64_t> positions;
  Wire32 anchor{};
};

BuildResult<SpendBundleV7> finish(const AccountV7& account, NoteStoreV7& store, Plan plan, uint64_t public_value,
                                  std::span<const OutputRequest> outputs, const std::optional<Wire32>& unshield_to) {
  const Digest4 own = account.owner_pk();
  std::array<OutputNoteV7, 2> outs;
  std::array<uint64_t, 2> indices{};
  SpendBundleV7 bundle;
  for (size_t n = 0; n < 2; ++n) {
    // The index depends on the anchor, the first input's position and the output number, so a
    // retry over the same leaves with the same first input picks the same index. Input order
    // therefore matters.
    indices[n] = wallet::output_derivation_index(plan.anchor, plan.positions[0], n);
    const Digest4 blinding = account.blinding(indices[n]);
    outs[n] = OutputNoteV7{blinding, outputs[n].owner_pk, Felt(outputs[n].value)};
    bundle.openings.push_back({outputs[n].value, blinding});
    bundle.cm_outs.push_back(outs[n].commitment().to_wire());
  }
  const auto options = v7_params::proof_options();
  const Felt pv(public_value);
  const size_t k = plan.notes.size();
  // Starts as an error only to have a value; each of the three branches below overwrites it.
  vesk_core::Result<vesk_stark::Proof, zk_mask::HidingError> proof = Err(zk_mask::HidingError{});
  const char* invariant = "";
  if (k == 1) {
    invariant = "a conserving, in-range witness must prove and hide";
    std::optional<std::array<Felt, 4>> binding;
    // Only the single-input prover takes the unshield binding, so the builders for two and four
    // inputs pass no recipient.
    if (unshield_to) binding = unshield_binding(*unshield_to);
    spend_full_v7::SpendFullV7Prover prover(options, binding);
    proof = prover.prove_hiding(
        spend_full_v7::build_spend_full_v7_trace(plan.notes[0], plan.paths[0], pv, outs, options));
  } else if (k == 2) {
    invariant = "a conserving, in-range, two-note witness must prove and hide";
    spend_full_v7_2::SpendFullV7x2Prover prover(options);
    proof = prover.prove_hiding(spend_full_v7_2::build_spend_full_v7x2_trace(
        {plan.notes[0], plan.notes[1]}, {plan.paths[0], plan.paths[1]}, pv, outs, options));
  } else {
    invariant = "a conserving, in-range, K-note witness must prove and hide";
    spend_full_v7_k::SpendFullV7kProver prover(options);
    proof = prover.prove_hiding(spend_full_v7_k::build_spend_full_v7k_trace(plan.notes, plan.paths, pv, outs, options));
  }
  // Returns before the store is touched, so a failed proof leaves no record of outputs that will
  // not exist.
  if (!proof.ok()) {
    auto e = SpendBuildErrorV7::of(K::Hiding);
    e.hiding_message = invariant;
    e.hiding_debug = proof.error().debug_string();
    return Err(e);
  }
  for (size_t n = 0; n < 2; ++n) {
    // Outputs paid back to this account are recorded now, with their index, so they need no
    // ciphertext scan. The inputs are not marked spent here.
    if (!(outputs[n].owner_pk == own)) continue;
    store.record_derived(indices[n], outputs[n].value, bundle.openings[n].blinding);
    bundle.derived_indices.push_back(indices[n]);
  }
  bundle.anchor = plan.anchor;
  bundle.nullifier = plan.notes[0].nullifier(plan.positions[0]).to_wire();
  // Input 0 has its own field, so this list is empty for a single input and otherwise keeps the
  // order of the inputs.
  for (size_t i = 1; i < k; ++i) bundle.extra_nullifiers.push_back(plan.notes[i].nullifier(plan.positions[i]).to_wire());
  bundle.public_value = public_value;
  bundle.proof = vesk_stark::serialize_proof(*proof);
  return bundle;
}

// Rebuilds the note from the stored value and blinding with this account's spend key. The position
// must be set, which check_slot has established; it is dereferenced without a test.
vesk_core::Result<void, SpendBuildErrorV7> add_note(const AccountV7& account, Plan& plan, const OwnedNoteV7& n) {
  auto note = account.note_with_blinding(n.blinding, n.value);
  if (!note.ok()) return Err(note_error(note.error()));
  plan.notes.push_back(std::move(note).value());
  plan.positions.push_back(*n.position);
  return {};
}

vesk_core::Result<void, SpendBuildErrorV7> leaf_matches(const Plan& plan, size_t i) {
  // Catches a stale position or a leaf list from another state before the costly proof. A position
  // past the given leaves yields a padding leaf, which fails here as well.
  if (!(plan.notes[i].commitment() == plan.paths[i].leaf)) return Err(SpendBuildErrorV7::of(K::LeafMismatch));
  return {};
}

}  // namespace

BuildResult<SpendBundleV7> build_spend_v7(const AccountV7& account, NoteStoreV7& store, std::span<const Wire32> leaves,
                                          uint64_t capacity, size_t slot, uint64_t public_value,
                                          std::span<const OutputRequest> outputs,
                                          const std::optional<Wire32>& unshield_to) {
  VESK_TRY_VOID(check_output_count(outputs));
  const OwnedNoteV7* in = VESK_TRY(check_slot(store, slot));
  VESK_TRY_VOID(check_amounts({in}, public_value, outputs));
  Plan plan;
  VESK_TRY_VOID(add_note(account, plan, *in));
  // Hashing the pool is the expensive step before proving, so the output, slot and amount checks
  // come first and decide which error is reported.
  const SparsePool pool = VESK_TRY(pool_of(leaves, capacity));
  plan.paths.push_back(VESK_TRY(path_of(pool, plan.positions[0])));
  VESK_TRY_VOID(leaf_matches(plan, 0));
  plan.anchor = pool.root().to_wire();
  return finish(account, store, std::move(plan), public_value, outputs, unshield_to);
}

BuildResult<SpendBundleV7> build_spend_2_v7(const AccountV7& account, NoteStoreV7& store,
                                            std::span<const Wire32> leaves, uint64_t capacity,
                                            std::array<size_t, 2> slots, uint64_t public_value,
                                            std::span<const OutputRequest> outputs) {
  VESK_TRY_VOID(check_output_count(outputs));
  if (slots[0] == slots[1]) return Err(SpendBuildErrorV7::of(K::SameNote));
  const OwnedNoteV7* a = VESK_TRY(check_slot(store, slots[0]));
  const OwnedNoteV7* b = VESK_TRY(check_slot(store, slots[1]));
  // Different slots may still hold the same position. The circuit needs an inverse of the
  // difference between positions, and with positions 7 and 7 that difference is 0, so no witness
  // exists.
  if (*a->position == *b->position) return Err(SpendBuildErrorV7::of(K::SameNote));
  VESK_TRY_VOID(check_amounts({a, b}, public_value, outputs));
  Plan plan;
  VESK_TRY_VOID(add_note(account, plan, *a));
  VESK_TRY_VOID(add_note(account, plan, *b));
  const SparsePool pool = VESK_TRY(pool_of(leaves, capacity));
  // Both paths are fetched before either leaf is compared, so an out-of-range position on the
  // second input is reported ahead of a mismatch on the first. The four-input builder checks input
  // by input instead.
  for (size_t i = 0; i < 2; ++i) plan.paths.push_back(VESK_TRY(path_of(pool, plan.positions[i])));
  for (size_t i = 0; i < 2; ++i) VESK_TRY_VOID(leaf_matches(plan, i));
  plan.anchor = pool.root().to_wire();
  return finish(account, store, std::move(plan), public_value, outputs, std::nullopt);
}

BuildResult<SpendBundleV7> build_spend_k_v7(const AccountV7& account, NoteStoreV7& store,
                                            std::span<const Wire32> leaves, uint64_t capacity,
                                            std::span<const size_t> slots, uint64_t public_value,
                                            std::span<const OutputRequest> outputs) {
  // Two slots go to the merge circuit and four to the wide one. Any other count, including 1 and
  // 3, returns NoUnspentNote before the outputs are looked at.
  if (slots.size() == 2)
    return build_spend_2_v7(account, store, leaves, capacity, {slots[0], slots[1]}, public_value, outputs);
  if (slots.size() != 4) return Err(SpendBuildErrorV7::of(K::NoUnspentNote));
  VESK_TRY_VOID(check_output_count(outputs));
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = i + 1; j < 4; ++j)
      if (slots[i] == slots[j]) return Err(SpendBuildErrorV7::of(K::SameNote));
  std::vector<const OwnedNoteV7*> ins;
  for (size_t s : slots) ins.push_back(VESK_TRY(check_slot(store, s)));
  // Compares all six pairs before the amounts are added up, so one on-chain note cannot count
  // twice towards the total.
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = i + 1; j < 4; ++j)
      if (*ins[i]->position == *ins[j]->position) return Err(SpendBuildErrorV7::of(K::SameNote));
  VESK_TRY_VOID(check_amounts(ins, public_value, outputs));
  Plan plan;
  for (const auto* n : ins) VESK_TRY_VOID(add_note(account, plan, *n));
  const SparsePool pool = VESK_TRY(pool_of(leaves, capacity));
  for (size_t i = 0; i < 4; ++i) {
    plan.paths.push_back(VESK_TRY(path_of(pool, plan.positions[i])));
    VESK_TRY_VOID(leaf_matches(plan, i));
  }
  plan.anchor = pool.root().to_wire();
  return finish(account, store, std::move(plan), public_value, outputs, std::nullopt);
}

}  // namespace ormek_shield::wallet_v7
