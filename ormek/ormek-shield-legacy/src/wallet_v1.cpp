#include "ormek_shield_legacy/wallet_v1.hpp"

#include <type_traits>

#include "ormek_shield/mimc.hpp"
#include "ormek_shield/tree_v1.hpp"
#include "ormek_shield/v7_params.hpp"
#include "ormek_shield_legacy/spend_full_v5.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_stark/proof.hpp"

namespace ormek_shield::wallet {

using note_v1::to_wire;

namespace {
constexpr uint32_t kValueBits = 58;
constexpr uint64_t kValueBound = uint64_t(1) << kValueBits;

Felt spend_key_of(const Seed& seed) { return derive(seed, "spend-key", 0); }

Felt commitment_of(const Seed& seed, uint64_t value, Felt blinding) {
  return Note{Felt(value), blinding, spend_key_of(seed)}.commitment();
}

SpendBuildError note_model(NoteError e) {
  auto s = SpendBuildError::of(SpendBuildError::Kind::NoteModel);
  s.note = e;
  return s;
}

SpendBuildError witness_rejected(std::string text) {
  auto s = SpendBuildError::of(SpendBuildError::Kind::WitnessRejected);
  s.text = std::move(text);
  return s;
}
}  // namespace

Felt ShieldedAccount::spend_key() const { return spend_key_of(seed_); }
Felt ShieldedAccount::public_key() const { return mimc::compress2(spend_key(), note_v1::PK_DOMAIN); }
Felt ShieldedAccount::nullifier_at(uint64_t position) const { return mimc::compress2(spend_key(), Felt(position)); }
Felt ShieldedAccount::blinding(uint64_t index) const { return derive(seed_, "blinding", index); }

vesk_core::Result<Note, NoteError> ShieldedAccount::note(uint64_t index, uint64_t value) const {
  if (value >= kValueBound) return vesk_core::Err(NoteError::value_out_of_range(value, kValueBits));
  return Note{Felt(value), blinding(index), spend_key()};
}

note_cipher::ShieldedAddress ShieldedAccount::address(const Seed& enc_seed) const {
  return note_cipher::ShieldedAddress::make(public_key(), note_cipher::enc_identity_from_seed(enc_seed).public_hex());
}

void NoteStore::record_derived(uint64_t index, uint64_t value, Felt blinding) {
  notes.push_back(OwnedNote{index, std::nullopt, std::nullopt, value, blinding, false});
}

size_t NoteStore::scan_ciphertexts(const note_cipher::SecretIdentity& identity,
                                   std::span<const note_cipher::NoteCiphertext> ciphertexts) {
  size_t added = 0;
  for (const auto& text : ciphertexts) {
    auto opened = note_cipher::try_open_note(text, identity);
    if (!opened.ok()) continue;
    const Wire32 id = vesk_blake3::hash(std::string_view(text));
    if (!seen.insert(id).second) continue;
    auto& pt = *opened;
    std::optional<std::string> memo;
    if (pt.memo.len != 0) memo = pt.memo.display_text();
    notes.push_back(OwnedNote{std::nullopt, std::nullopt, std::move(memo), pt.value, pt.blinding, false});
    static_assert(std::is_trivially_copyable_v<note_cipher::NotePlaintext>);
    vesk_core::secure_wipe(&pt, sizeof pt);  // the plaintext copy is not kept
    ++added;
  }
  return added;
}

size_t NoteStore::scan_owned(const Seed& seed, std::span<const Wire32> leaves) {
  std::set<uint64_t> taken;
  for (const auto& n : notes)
    if (n.position) taken.insert(*n.position);
  if (leaves.empty()) return 0;
  size_t placed = 0;
  for (auto& n : notes) {
    if (n.position) continue;
    const Wire32 c = to_wire(commitment_of(seed, n.value, n.blinding));
    for (uint64_t pos = 0; pos < leaves.size(); ++pos) {
      if (leaves[pos] == c && !taken.contains(pos)) {
        n.position = pos;
        taken.insert(pos);
        ++placed;
        break;
      }
    }
  }
  return placed;
}

size_t NoteStore::mark_spent(const Seed& seed, const std::set<Wire32>& nullifiers) {
  const Felt sk = spend_key_of(seed);
  size_t marked = 0;
  for (auto& n : notes) {
    if (!n.position || n.spent) continue;
    if (nullifiers.contains(to_wire(mimc::compress2(sk, Felt(*n.position))))) {
      n.spent = true;
      ++marked;
    }
  }
  return marked;
}

unsigned __int128 NoteStore::balance() const {
  unsigned __int128 sum = 0;
  for (const auto& n : notes)
    if (n.position && !n.spent) sum += n.value;
  return sum;
}

vesk_core::Result<std::pair<uint64_t, Wire32>, NoteError> shield_note(const Seed& seed, NoteStore& store,
                                                                      uint64_t value) {
  const uint64_t i = store.next_index++;
  const Felt b = derive(seed, "blinding", i);
  store.notes.push_back(OwnedNote{i, std::nullopt, std::nullopt, value, b, false});
  if (value >= kValueBound) return vesk_core::Err(NoteError::value_out_of_range(value, kValueBits));
  return std::pair{i, to_wire(commitment_of(seed, value, b))};
}

std::string SpendBuildError::message() const {
  using std::to_string;
  switch (kind) {
    case Kind::NoteModel: return note.message();
    case Kind::NoUnspentNote: return "no unspent note covering " + to_string(amount);
    case Kind::NotLanded: return "note has not landed on chain yet (no leaf position)";
    case Kind::OutputsSum:
      return "outputs must total exactly value - public_value (" + to_string(expected) + "), got " + to_string(got);
    case Kind::OutputCount: return "expected " + to_string(expected) + " outputs, got " + to_string(got);
    case Kind::LeafMismatch: return "the pool's leaves do not contain this note at its recorded position";
    case Kind::SameNote: return "both inputs are the same note (position " + to_string(position) + ")";
    case Kind::WitnessRejected: return "witness rejected: " + text;
  }
  return {};
}

vesk_core::Result<SpendBundle, SpendBuildError> build_spend(const Seed& seed, NoteStore& store,
                                                            std::span<const Wire32> leaves, size_t slot,
                                                            uint64_t public_value,
                                                            std::span<const OutputRequest> outputs) {
  using K = SpendBuildError::Kind;
  if (outputs.size() != 2) {
    auto e = SpendBuildError::of(K::OutputCount);
    e.expected = 2;
    e.got = outputs.size();
    return vesk_core::Err(e);
  }
  if (slot >= store.notes.size() || store.notes[slot].spent) {
    auto e = SpendBuildError::of(K::NoUnspentNote);
    e.amount = public_value;
    return vesk_core::Err(e);
  }
  const OwnedNote owned = store.notes[slot];
  if (!owned.position) return vesk_core::Err(SpendBuildError::of(K::NotLanded));
  const uint64_t position = *owned.position;
  const uint64_t expected = owned.value >= public_value ? owned.value - public_value : 0;
  const uint64_t got = outputs[0].value + outputs[1].value;  // modulo 2^64, as the check is defined
  if (owned.value < public_value || got != expected) {
    auto e = SpendBuildError::of(K::OutputsSum);
    e.expected = expected;
    e.got = got;
    return vesk_core::Err(e);
  }
  // The v5 circuit range-checks the outputs and the wire verifier bounds the fee: refuse
  // here what the builder would stop on (a wrapped output sum lands here too).
  for (uint64_t v : {public_value, outputs[0].value, outputs[1].value})
    if (v >= kValueBound) return vesk_core::Err(note_model(NoteError::value_out_of_range(v, kValueBits)));

  std::vector<Felt> elements;
  elements.reserve(leaves.size());
  const Felt pad = note_v1::padding_leaf();
  for (const auto& leaf : leaves) {
    auto d = note_v1::from_wire(std::span<const uint8_t, 32>(leaf));
    elements.push_back(d.ok() ? *d : pad);
  }
  auto built = note_v1::ShieldedPoolTree::build(std::move(elements));
  if (!built.ok()) return vesk_core::Err(note_model(built.error()));
  const note_v1::ShieldedPoolTree& tree = *built;

  const Note note{Felt(owned.value), owned.blinding, spend_key_of(seed)};
  std::array<OutputNoteV1, 2> outs;  // blindings filled below; values for the depth check
  outs[0].value = Felt(outputs[0].value);
  outs[1].value = Felt(outputs[1].value);
  const auto options = v7_params::proof_options();
  size_t depth = 0;
  while ((size_t(1) << depth) < tree.leaves().size()) ++depth;
  if (auto problem = spend_full_v5::trace_problem(note.value, Felt(public_value), outs, depth, options))
    return vesk_core::Err(witness_rejected(*problem));

  if (position >= tree.leaves().size() || !(tree.leaves()[position] == note.commitment()))
    return vesk_core::Err(SpendBuildError::of(K::LeafMismatch));

  SpendBundle bundle;
  bundle.anchor = to_wire(tree.root());
  const Felt own = mimc::compress2(note.spend_key, note_v1::PK_DOMAIN);
  std::array<uint64_t, 2> indices{};
  for (size_t n = 0; n < 2; ++n) {
    indices[n] = output_derivation_index(bundle.anchor, position, n);
    outs[n].blinding = derive(seed, "blinding", indices[n]);
    outs[n].owner_pk = outputs[n].owner_pk;
    bundle.openings.push_back(Opening{outputs[n].value, outs[n].blinding});
  }

  const auto path = tree.path(position);
  auto trace = spend_full_v5::build_spend_full_v5_trace(note.value, note.blinding, note.spend_key,
                                                        Felt(public_value), outs, path, options);
  auto proved = spend_full_v5::SpendFullV5Prover(options).prove(trace);
  trace.wipe();
  if (!proved.ok()) return vesk_core::Err(witness_rejected("a conserving, in-range witness must prove"));

  bundle.nullifier = to_wire(note.nullifier(position));
  bundle.public_value = public_value;
  for (const auto& o : outs) bundle.cm_outs.push_back(to_wire(o.commitment()));
  bundle.proof = vesk_stark::serialize_proof(*proved);
  // Only now, with the proof made, does the store learn of the new notes.
  for (size_t n = 0; n < 2; ++n) {
    if (!(outputs[n].owner_pk == own)) continue;
    store.record_derived(indices[n], outputs[n].value, outs[n].blinding);
    bundle.derived_indices.push_back(indices[n]);
  }
  return bundle;
}

}  // namespace ormek_shield::wallet
