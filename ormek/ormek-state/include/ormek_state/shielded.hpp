// The shielded pool: note commitments of two generations (v1 MiMC, v7 Rescue) cut into
// epochs of at most 32,768 notes, sealed epochs, the anchor history, the spent-nullifier
// set with its running accumulator, locked value and registered keys; plus the ramp
// denominations and the routing of spends to the verifier of their generation.
//
// Threading: no lock of its own (it is reached through the ledger's). Mutating calls need
// exclusive access; pool_root, root_memoized, has_ever_held, epoch_of_anchor,
// commitments_with_prefix, new_notes_since and the lookups may run on several threads at
// once (the memo cells they fill are once-settable).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/tree_v1.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "ormek_state/container_codecs.hpp"
#include "ormek_state/roots.hpp"
#include "vesk_core/result.hpp"

namespace ormek_state {

using PoolGeneration = ormek_shield::note_v1::PoolGeneration;
using Ciphertext = std::optional<std::string>;

inline constexpr uint64_t kEpochCapacity = 32768;
inline constexpr size_t kMaxAnchors = 256;
inline constexpr u128 kShieldedFee = 100000;

// ---------------------------------------------------------------- ShieldedError
namespace se {
struct NullifierAlreadySpent { Hash32 nullifier{}; };
struct PoolFull {};
struct UnshieldExceedsLocked { u128 requested = 0, locked = 0; };
struct ValueOverflow {};
struct ProofRejected { std::string reason; };
struct WrongFee { u128 expected = 0, got = 0; };
struct NotADenomination { u128 amount = 0; };
struct DuplicateCommitment { Hash32 commitment{}; };
struct NonCanonicalCommitment { Hash32 commitment{}; };
struct UnknownAnchor {};
struct CoinbaseUnsupportedInV7 {};
struct V1Closed {};
struct V7NotActive {};
struct V1DepositsClosed {};
struct UntaggedEnvelope {};
}  // namespace se

struct ShieldedError
    : std::variant<se::NullifierAlreadySpent, se::PoolFull, se::UnshieldExceedsLocked, se::ValueOverflow,
                   se::ProofRejected, se::WrongFee, se::NotADenomination, se::DuplicateCommitment,
                   se::NonCanonicalCommitment, se::UnknownAnchor, se::CoinbaseUnsupportedInV7, se::V1Closed,
                   se::V7NotActive, se::V1DepositsClosed, se::UntaggedEnvelope> {
  using variant::variant;
  // The display text the system shows.
  std::string message() const;
  // "NullifierAlreadySpent([1, 2, ...])", "WrongFee { expected: 100000, got: 5 }", ...
  std::string debug_string(bool pretty = false) const;
};

template <class T>
using ShieldedResult = vesk_core::Result<T, ShieldedError>;

// "[0a, ff, ...]": 32 bytes as two-digit lower-case hex, as the messages show them.
std::string hex_list(const Hash32& bytes);

// ---------------------------------------------------------------- records
struct EpochArchive {
  Hash32 root{};
  CowVec<Hash32> notes;
  CowVec<Ciphertext> ciphertexts;
  PoolGeneration generation = PoolGeneration::V1;
};

struct RootMemoV7 {
  uint64_t count = 0;
  Hash32 root{};
};
struct RootMemoV1 {
  uint64_t count = 0;
  uint32_t epoch = 0;
  Hash32 root{};
};

struct LiveEpochV7 {
  uint32_t epoch = 0;
  CowVec<Hash32> notes;
  CowVec<Ciphertext> ciphertexts;
  u128 value_locked = 0;
  // Working state, never stored.
  std::optional<ormek_shield::note_v7::IncrementalTreeV7> tree;
  OnceCell<RootMemoV7> root_memo;

  // The tree over notes, built from them first when absent.
  ormek_shield::note_v7::IncrementalTreeV7& tree_mut();
  // Root of the live epoch (memoised per note count); shared access, never fills tree.
  Hash32 root_memoized() const;
};

// A note appended between two pool states.
struct NewNote {
  uint64_t position = 0;
  uint32_t epoch = 0;
  const Ciphertext* ciphertext = nullptr;  // borrowed from the newer pool; null when none
};

// What a spend verifier is asked.
struct SpendRequest {
  Hash32 anchor{};
  std::span<const Hash32> nullifiers;
  u128 public_value = 0;
  std::span<const Hash32> outputs;
  std::span<const uint8_t> proof;
  // An unshield's recipient, which the v7 verifier binds into the proof's public inputs
  // (so a relay cannot redirect the coin); none for a shielded send.
  std::optional<Hash32> unshield_to;
};
// A wire verifier: success, or the verifier's own message.
using SpendVerifier = std::function<vesk_core::Result<void, std::string>(const SpendRequest&)>;

// ---------------------------------------------------------------- the pool
class ShieldedPool {
 public:
  // Stored fields, in their stored order.
  CowVec<Hash32> notes;
  PSet<Hash32> nullifiers;
  u128 value_locked_v1 = 0;
  std::deque<Hash32> anchors;
  PMap<Hash32, Hash32> addresses;
  PMap<Hash32, Hash32> encrypt_keys;
  CowVec<Ciphertext> note_ciphertexts;
  uint32_t epoch = 0;
  CowVec<EpochArchive> archive;
  PMap<Hash32, uint32_t> anchor_epoch;
  PMap<Hash32, std::vector<uint8_t>> sqi_keys;
  std::optional<LiveEpochV7> v7;
  bool v1_closed = false;

  // Working state, never stored.
  std::optional<PSet<Hash32>> commitment_index;
  std::optional<ormek_shield::note_v1::IncrementalTree> tree;
  OnceCell<RootMemoV1> root_memo;
  OnceCell<StateAccumulator> nullifier_acc;
  bool anchors_dirty = false;

  // ---- notes and epochs
  // Appends to the live epoch of the chosen generation; the position, or the refusal.
  ShieldedResult<uint64_t> append_note_in(bool v7_generation, const Hash32& commitment, Ciphertext ciphertext);
  void rotate_epoch();
  void rotate_v7();
  ormek_shield::note_v1::IncrementalTree& tree_mut();

  // ---- anchors
  void push_anchor_for(const Hash32& root, uint32_t epoch);
  std::optional<uint32_t> epoch_of_anchor(const Hash32& root) const;
  std::optional<PoolGeneration> generation_of_anchor(const Hash32& root) const;

  // ---- commitments
  bool has_ever_held(const Hash32& commitment) const;
  void ensure_commitment_index();
  std::vector<Hash32> commitments_with_prefix(std::span<const uint8_t> prefix) const;

  // ---- roots
  Hash32 current_root() const;
  // current_root from the memo when it covers the live notes (filled when empty); shared
  // access, so readers of one pool state compute the 32,768-leaf root once.
  Hash32 current_root_memoized() const;
  std::optional<Hash32> current_root_v7() const;
  Hash32 pool_root() const;
  static std::vector<NewNote> new_notes_since(const ShieldedPool& older, const ShieldedPool& newer);

  // ---- values and keys
  u128 value_locked() const;  // both generations, saturating
  std::optional<Hash32> encrypt_key(const Hash32& wallet) const;
  std::optional<Hash32> shielded_address(const Hash32& wallet) const;

  // ---- nullifiers
  bool is_spent(const Hash32& nullifier) const { return nullifiers.contains(nullifier); }
  bool is_spent_in_epoch(uint32_t epoch, const Hash32& nullifier) const;
  ShieldedResult<void> spend_nullifier_in_epoch(uint32_t epoch, const Hash32& nullifier);
  std::vector<Hash32> nullifier_list() const;
  // Routes the spend to the verifier of the anchor epoch's generation. V1 spends are
  // closed: an anchor of a v1 epoch gives V1Closed and no verifier runs.
  ShieldedResult<void> verify_spend_against_anchor(const SpendRequest& request, const SpendVerifier& v7_verifier) const;

 private:
  StateAccumulator nullifier_sum() const;
};

bool is_v1_shaped(const Hash32& commitment);

// ---------------------------------------------------------------- nullifiers, denominations
Hash32 scoped_nullifier(uint32_t epoch, const Hash32& nullifier);
// The first id of `ids` that a later entry repeats (the one a scan of every pair in list
// order meets first), or none. O(n log n): a spend's inputs come from the sender at any
// count, and they are tested before the verifier refuses a count no circuit takes.
std::optional<Hash32> first_repeated(std::span<const Hash32> ids);
bool is_denomination(u128 amount);
std::optional<u128> largest_denomination_at_most(u128 amount);
// Greedy split into denominations, largest first; none for amounts of 2^64 or more.
std::optional<std::vector<u128>> decompose(u128 amount);

// ---------------------------------------------------------------- codec descriptors
struct PoolGenerationCodec {
  static void mp_write(vesk_codec::MpWriter& w, const PoolGeneration& g) { w.uint(uint64_t(g)); }
  static bool mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, PoolGeneration& g);
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<EpochArchive>) {
  using namespace vesk_codec;
  return record<EpochArchive>("EpochArchive", field<&EpochArchive::root, Bytes<32>>("root"),
                              field<&EpochArchive::notes, CowVecCodec<Bytes<32>>>("notes"),
                              field<&EpochArchive::ciphertexts, CowVecCodec<Optional<Text>>>("ciphertexts"),
                              field<&EpochArchive::generation, PoolGenerationCodec>("generation", Presence::Defaulted));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<LiveEpochV7>) {
  using namespace vesk_codec;
  return record<LiveEpochV7>("LiveEpochV7", field<&LiveEpochV7::epoch, U32>("epoch"),
                             field<&LiveEpochV7::notes, CowVecCodec<Bytes<32>>>("notes"),
                             field<&LiveEpochV7::ciphertexts, CowVecCodec<Optional<Text>>>("ciphertexts"),
                             field<&LiveEpochV7::value_locked, PlainU128>("value_locked"));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedPool>) {
  using namespace vesk_codec;
  using P = ShieldedPool;
  constexpr auto D = Presence::Defaulted;
  return record<P>("ShieldedPool", field<&P::notes, CowVecCodec<Bytes<32>>>("notes"),
                   field<&P::nullifiers, PSetCodec<Bytes<32>>>("nullifiers"),
                   field<&P::value_locked_v1, PlainU128>("value_locked"),
                   field<&P::anchors, DequeCodec<Bytes<32>>>("anchors"),
                   field<&P::addresses, PMapCodec<Bytes<32>, Bytes<32>>>("addresses", D),
                   field<&P::encrypt_keys, PMapCodec<Bytes<32>, Bytes<32>>>("encrypt_keys", D),
                   field<&P::note_ciphertexts, CowVecCodec<Optional<Text>>>("note_ciphertexts", D),
                   field<&P::epoch, U32>("epoch", D),
                   field<&P::archive, CowVecCodec<Nested>>("archive", D),
                   field<&P::anchor_epoch, PMapCodec<Bytes<32>, U32>>("anchor_epoch", D),
                   field<&P::sqi_keys, PMapCodec<Bytes<32>, ByteVec>>("sqi_keys", D),
                   field<&P::v7, Optional<Nested>>("v7", D),
                   field<&P::v1_closed, Bool>("v1_closed", D));
}
static_assert(vesk_codec::field_count<ShieldedPool>() == 13);

}  // namespace ormek_state
