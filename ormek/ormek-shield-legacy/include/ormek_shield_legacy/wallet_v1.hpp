// The v1 shielded wallet: an account that is its 32-byte seed (every key recomputed on
// demand), a note store that records derived and received notes, places them among the
// pool's leaves and marks them spent, shielding of a transparent amount, and build_spend,
// which turns one stored note into a complete v1 spend proven with the v5 circuit.
//
// v1 spends are forgeable and closed on this chain; this wallet serves key derivation,
// scanning and the tests that document the closure. A NoteStore is a plain value its
// owner guards; build_spend runs on the caller's thread (proving: the engine's pool).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/wallet.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_shield::wallet {

using Seed = std::array<uint8_t, 32>;
using Wire32 = std::array<uint8_t, 32>;
using note_v1::Note;
using note_v1::NoteError;

// A v1 account: only the seed, wiped when the account is released.
class ShieldedAccount {
 public:
  explicit ShieldedAccount(const Seed& seed) : seed_(seed) {}
  ShieldedAccount(const ShieldedAccount&) = default;
  ShieldedAccount& operator=(const ShieldedAccount&) = default;
  ~ShieldedAccount() { vesk_core::secure_wipe(seed_); }

  const Seed& seed() const { return seed_; }
  // derive(seed, "spend-key", 0)
  Felt spend_key() const;
  // compress2(spend key, PK_DOMAIN)
  Felt public_key() const;
  // compress2(spend key, position)
  Felt nullifier_at(uint64_t position) const;
  Felt blinding(uint64_t index) const;
  // ValueOutOfRange (value, 58) for a value of 2^58 or more.
  vesk_core::Result<Note, NoteError> note(uint64_t index, uint64_t value) const;
  note_cipher::ShieldedAddress address(const Seed& enc_seed) const;

 private:
  Seed seed_;
};

struct OwnedNote {
  std::optional<uint64_t> index;     // derivation index of a note the wallet derived
  std::optional<uint64_t> position;  // leaf position once found on chain
  std::optional<std::string> memo;   // display text of a received non-empty memo
  uint64_t value = 0;
  Felt blinding;
  bool spent = false;
  friend bool operator==(const OwnedNote&, const OwnedNote&) = default;
};

struct NoteStore {
  std::vector<OwnedNote> notes;  // recording order; nothing is removed or reordered
  uint64_t next_index = 0;       // the index shield_note uses next
  std::set<Wire32> seen;         // BLAKE3 of each envelope text already recorded

  void record_derived(uint64_t index, uint64_t value, Felt blinding);
  // Records each text that opens for `identity`, once per text. Returns the number added.
  size_t scan_ciphertexts(const note_cipher::SecretIdentity& identity,
                          std::span<const note_cipher::NoteCiphertext> ciphertexts);
  // Gives each unplaced note the first free leaf equal to its commitment. Returns the
  // number placed.
  size_t scan_owned(const Seed& seed, std::span<const Wire32> leaves);
  // Marks placed unspent notes whose nullifier is in the set. Returns the number marked.
  size_t mark_spent(const Seed& seed, const std::set<Wire32>& nullifiers);
  // Sum of the values of placed unspent notes.
  unsigned __int128 balance() const;
};

// Records a new derived note (the index is consumed even when the value is refused, so
// index sequences stay gap-free) and returns (index, commitment wire), or ValueOutOfRange.
vesk_core::Result<std::pair<uint64_t, Wire32>, NoteError> shield_note(const Seed& seed, NoteStore& store,
                                                                      uint64_t value);

struct OutputRequest {
  uint64_t value = 0;
  Felt owner_pk;
};

struct Opening {
  uint64_t value = 0;
  Felt blinding;
  friend bool operator==(const Opening&, const Opening&) = default;
};

struct SpendBundle {
  Wire32 anchor{};
  Wire32 nullifier{};
  unsigned __int128 public_value = 0;
  std::vector<Wire32> extra_nullifiers;  // always empty in v1
  std::vector<Wire32> cm_outs;
  vesk_core::Bytes proof;
  std::vector<uint64_t> derived_indices;
  std::vector<Opening> openings;
};

struct SpendBuildError {
  enum class Kind { NoteModel, NoUnspentNote, NotLanded, OutputsSum, OutputCount, LeafMismatch, SameNote,
                    WitnessRejected };
  Kind kind = Kind::NoteModel;
  NoteError note{NoteError::Kind::NonCanonical};  // NoteModel
  uint64_t amount = 0;                            // NoUnspentNote
  uint64_t expected = 0, got = 0;                 // OutputsSum (amounts), OutputCount (counts)
  uint64_t position = 0;                          // SameNote
  std::string text;                               // WitnessRejected

  static SpendBuildError of(Kind k) { SpendBuildError e; e.kind = k; return e; }
  // "no unspent note covering {}", "note has not landed on chain yet (no leaf position)",
  // "outputs must total exactly value - public_value ({}), got {}", "expected {} outputs,
  // got {}", "the pool's leaves do not contain this note at its recorded position", "both
  // inputs are the same note (position {})", "witness rejected: {}", or the note error.
  std::string message() const;
  friend bool operator==(const SpendBuildError&, const SpendBuildError&) = default;
};

// Builds a v1 spend of the note in store slot `slot`. Checks, in order: two outputs;
// an unspent note at the slot; its position; conservation (outputs summed mod 2^64 must
// equal value - public value); public and output values below 2^58 (NoteModel
// ValueOutOfRange); a power-of-two leaf count >= 2 (NoteModel BadLeafCount); a tree depth
// the v5 circuit takes (WitnessRejected with the builder's message); the note's leaf at
// its position (LeafMismatch). The store is changed (derived outputs to the account's own
// key recorded) only after the proof exists; a prover failure is WitnessRejected "a
// conserving, in-range witness must prove". Does not mark the note spent.
vesk_core::Result<SpendBundle, SpendBuildError> build_spend(const Seed& seed, NoteStore& store,
                                                            std::span<const Wire32> leaves, size_t slot,
                                                            uint64_t public_value,
                                                            std::span<const OutputRequest> outputs);

}  // namespace ormek_shield::wallet
