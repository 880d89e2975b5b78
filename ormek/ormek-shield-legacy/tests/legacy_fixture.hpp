// Small witnesses for the legacy circuits: a v1 tree of 2^d leaves holding the spent
// note(s) at chosen positions, outputs that conserve, and the proof options of the wallet.
#pragma once

#include <array>
#include <vector>

#include "ormek_shield/mimc.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/tree_v1.hpp"
#include "ormek_shield/v7_params.hpp"
#include "ormek_shield_legacy/spend_full_v4.hpp"

namespace legacy_test {

using ormek_shield::Felt;
using ormek_shield::OutputNoteV1;
using ormek_shield::membership::MerklePath;
using ormek_shield::note_v1::Note;

inline const std::array<uint8_t, 32> kSeed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

inline vesk_stark::ProofOptions options() { return ormek_shield::v7_params::proof_options(); }

// A tree of 2^depth leaves with `notes[i]` at `positions[i]` and filler elsewhere.
struct Pool {
  std::vector<Felt> leaves;
  Felt root;
  std::vector<MerklePath> paths;

  Pool(size_t depth, const std::vector<Note>& notes, const std::vector<size_t>& positions) {
    leaves.resize(size_t(1) << depth);
    for (size_t i = 0; i < leaves.size(); ++i) leaves[i] = Felt(0x1000 + 77 * i);
    for (size_t i = 0; i < notes.size(); ++i) leaves[positions[i]] = notes[i].commitment();
    auto tree = ormek_shield::note_v1::ShieldedPoolTree::build(leaves);
    root = tree->root();
    for (size_t p : positions) paths.push_back(tree->path(p));
  }
};

inline Note note(uint64_t value, uint64_t tag = 0) { return Note{Felt(value), Felt(0xB11D + tag), Felt(0x5EC + tag)}; }

inline std::array<OutputNoteV1, 2> outputs(uint64_t v1, uint64_t v2) {
  return {OutputNoteV1{Felt(v1), Felt(0xAAA1), Felt(0xBBB1)}, OutputNoteV1{Felt(v2), Felt(0xAAA2), Felt(0xBBB2)}};
}

}  // namespace legacy_test
