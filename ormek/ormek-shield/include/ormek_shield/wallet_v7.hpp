// The v7 shielded wallet: the account (a 32-byte seed from which every key is
// recomputed), its note store (notes found by trial-opening ciphertexts and placed by
// finding their commitments among the pool's leaves, plus notes it created itself),
// epoch-scoped nullifiers, output sealing, and the three spend builders that turn notes
// into the wire parts `verify_spend_wire_v7` accepts.
//
// No shared state: a NoteStoreV7 is a plain value owned by its caller, who guards it
// when it is shared. Builders run on the caller's thread (proving: the engine's pool)
// and change the store only after the proof is made.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v7.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_shield::wallet_v7 {

using note_v7::Digest4;
using note_v7::NoteV7;
using note_v7::NoteV7Error;
using Seed = std::array<uint8_t, 32>;
using Wire32 = std::array<uint8_t, 32>;

// derive(seed, "v7-<label>-<i>", index) for i = 0..3.
Digest4 derive4(const Seed& seed, std::string_view label, uint64_t index);

// A v7 account: only the seed. The seed is wiped when the account is released.
class AccountV7 {
 public:
  explicit AccountV7(const Seed& seed) : seed_(seed) {}
  AccountV7(const AccountV7&) = default;
  AccountV7& operator=(const AccountV7&) = default;
  ~AccountV7() { vesk_core::secure_wipe(seed_); }

  const Seed& seed() const { return seed_; }
  Digest4 spend_key() const { return derive4(seed_, "spend-key", 0); }
  Digest4 owner_pk() const;
  Digest4 nullifier_at(uint64_t position) const;
  Digest4 blinding(uint64_t index) const { return derive4(seed_, "blinding", index); }
  // ValueOutOfRange for a value of 2^58 or more.
  vesk_core::Result<NoteV7, NoteV7Error> note(uint64_t index, uint64_t value) const;
  vesk_core::Result<NoteV7, NoteV7Error> note_with_blinding(const Digest4& blinding, uint64_t value) const;
  note_cipher::SecretIdentity enc_identity() const;
  std::string pk_enc_hex() const;

 private:
  Seed seed_;
};

struct OwnedNoteV7 {
  std::optional<uint64_t> index;     // derivation index of a note the wallet derived itself
  std::optional<uint64_t> position;  // leaf position once placed
  std::optional<std::string> memo;   // display text of a received non-empty memo
  uint64_t value = 0;
  Digest4 blinding;
  bool spent = false;
  friend bool operator==(const OwnedNoteV7&, const OwnedNoteV7&) = default;
};

struct NoteStoreV7 {
  std::vector<OwnedNoteV7> notes;  // store slots, in recording order
  uint64_t next_index = 0;
  std::set<Wire32> seen;           // BLAKE3 of each recorded envelope text

  // Trial-opens each ciphertext; records the ones that open (once per text). Returns the
  // number recorded by this call.
  size_t scan_ciphertexts(const note_cipher::SecretIdentity& identity, std::span<const std::string> ciphertexts);
  // Places unplaced notes at the first free leaf equal to their commitment. Returns the
  // number placed by this call.
  size_t scan_owned(const AccountV7& account, std::span<const Wire32> leaves);
  void record_derived(uint64_t index, uint64_t value, const Digest4& blinding);
};

// Epoch 0: the nullifier itself; otherwise BLAKE3("ormek-shielded-nullifier-epoch-v1" |
// epoch u32 LE | nullifier).
Wire32 scoped_nullifier_v7(uint32_t epoch, const Wire32& nullifier);

// Seals (value, blinding, memo) to the recipient's X25519 key text.
note_cipher::CipherResult<std::string> seal_output_v7(uint64_t value, const Digest4& blinding,
                                                      std::string_view recipient_key_hex, std::string_view memo);

// ------------------------------------------------------------------ spend builders

struct OutputRequest {
  uint64_t value = 0;
  Digest4 owner_pk;
};

struct Opening {
  uint64_t value = 0;
  Digest4 blinding;
  friend bool operator==(const Opening&, const Opening&) = default;
};

struct SpendBundleV7 {
  Wire32 anchor{};
  Wire32 nullifier{};
  unsigned __int128 public_value = 0;
  std::vector<Wire32> extra_nullifiers;
  std::vector<Wire32> cm_outs;
  vesk_core::Bytes proof;
  std::vector<uint64_t> derived_indices;
  std::vector<Opening> openings;
};

struct SpendBuildErrorV7 {
  enum class Kind {
    NoteModel,
    OutputCount,
    NoUnspentNote,
    NotLanded,
    OutputsSum,
    LeafMismatch,
    SameNote,
    AmountRange,
    Depth,   // a capacity other than the circuits' 2^15 leaves
    Hiding,  // the hiding prover refused a checked witness (a broken invariant)
  };
  Kind kind = Kind::NoUnspentNote;
  NoteV7Error note{NoteV7Error::Kind::ValueOutOfRange};  // NoteModel
  uint64_t expected = 0, got = 0;                        // OutputCount, OutputsSum
  std::string hiding_message;                            // Hiding: which builder's invariant
  std::string hiding_debug;                              // Hiding: the prover's debug form

  static SpendBuildErrorV7 of(Kind k) { SpendBuildErrorV7 e; e.kind = k; return e; }
  // "expected 2 outputs, got 3", "no unspent note at that store slot", ..., "v7 is fixed
  // at depth 15", "<invariant message>: <hiding error debug form>".
  std::string message() const;
  friend bool operator==(const SpendBuildErrorV7&, const SpendBuildErrorV7&) = default;
};

template <class T>
using BuildResult = vesk_core::Result<T, SpendBuildErrorV7>;

// One note (single-input circuit). With `unshield_to` the proof is bound to that
// recipient (the unshield binding enters the transcript).
BuildResult<SpendBundleV7> build_spend_v7(const AccountV7& account, NoteStoreV7& store, std::span<const Wire32> leaves,
                                          uint64_t capacity, size_t slot, uint64_t public_value,
                                          std::span<const OutputRequest> outputs,
                                          const std::optional<Wire32>& unshield_to = std::nullopt);
// Two notes (merge circuit).
BuildResult<SpendBundleV7> build_spend_2_v7(const AccountV7& account, NoteStoreV7& store,
                                            std::span<const Wire32> leaves, uint64_t capacity,
                                            std::array<size_t, 2> slots, uint64_t public_value,
                                            std::span<const OutputRequest> outputs);
// Four notes (wide circuit, k = 4); two slots go to build_spend_2_v7; any other count is
// NoUnspentNote.
BuildResult<SpendBundleV7> build_spend_k_v7(const AccountV7& account, NoteStoreV7& store,
                                            std::span<const Wire32> leaves, uint64_t capacity,
                                            std::span<const size_t> slots, uint64_t public_value,
                                            std::span<const OutputRequest> outputs);

}  // namespace ormek_shield::wallet_v7
