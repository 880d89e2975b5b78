// The commit: the one gate through which a block's state transition reaches the ledger.
// It re-checks every mutation against the ledger as changed so far, applies it, holds
// the supply cap, records new tree roots as spend anchors and returns the four roots.
//
// All or nothing: the commit runs on an O(1) copy of the ledger and keeps the copy only
// on success, so a refused commit leaves the ledger exactly as it was (memos and the
// dirty-anchor flag too). It needs the ledger exclusively and takes no lock; proofs are
// verified on the caller's thread through the injected SpendVerifier.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ormek_state/ledger.hpp"

namespace ormek_state {

// ---------------------------------------------------------------- CommitError
namespace ce {
struct WrongHeight { uint64_t expected = 0, got = 0; };
struct Shielded { ShieldedError error; };
struct UnknownAnchor { Hash32 anchor{}; };
struct ShieldedProofRejected { std::string reason; };
struct SupplyCapExceeded { u128 supply = 0, cap = 0; };
struct Invariant { std::string text; };
struct NonceReplay { uint64_t got = 0, have = 0; };
struct ReservedToken {};
struct DeltaInvariant { std::string text; };
struct UnknownPool {};
struct DeltaOverflow {};
struct MasterWalletAlreadySet {};
struct UnscheduledMasterRotation { uint64_t at_height = 0; Hash32 wallet{}; };
struct AlreadyApplied { Hash32 key{}; };
}  // namespace ce

struct CommitError
    : std::variant<ce::WrongHeight, ce::Shielded, ce::UnknownAnchor, ce::ShieldedProofRejected, ce::SupplyCapExceeded,
                   ce::Invariant, ce::NonceReplay, ce::ReservedToken, ce::DeltaInvariant, ce::UnknownPool,
                   ce::DeltaOverflow, ce::MasterWalletAlreadySet, ce::UnscheduledMasterRotation, ce::AlreadyApplied> {
  using variant::variant;
  // The display text the system shows.
  std::string message() const;
  // The debug form ("WrongHeight { expected: 11, got: 10 }"); pretty: one field a line.
  std::string debug_string(bool pretty = false) const;
};

using CommitResult = vesk_core::Result<StateRoots, CommitError>;

// ---------------------------------------------------------------- chain parameters
using MasterSchedule = std::span<const std::pair<uint64_t, Hash32>>;
extern const std::array<std::pair<uint64_t, Hash32>, 1> MASTER_WALLET_ROTATIONS;
extern const Hash32 GENESIS_MASTER_WALLET;

// The wallet of the first entry at `height`, or none.
std::optional<Hash32> scheduled_master_rotation_in(MasterSchedule schedule, uint64_t height);

// ---------------------------------------------------------------- applied registry
// Contract id 32 x 0x7A holds one slot per applied authorisation; a slot is written once.
inline constexpr Hash32 APPLIED_REGISTRY = {
    0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A,
    0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A};
// 0x01 || height u64 LE || 23 zero bytes.
Hash32 applied_registry_value(uint64_t height);
bool is_applied(const OrmekState& state, const Hash32& key);

// ---------------------------------------------------------------- verifier hook
// The verifier the commit uses when none is passed. Wired to the v7 wire verifier in
// src/default_verifier.cpp; until then it refuses every proof with a clear reason.
const SpendVerifier& default_spend_verifier();

// ---------------------------------------------------------------- commit
CommitResult commit_state_transition_with_master_schedule(OrmekState& state, const StateTransition& transition,
                                                          uint64_t height, MasterSchedule schedule,
                                                          const SpendVerifier& verifier);
CommitResult commit_state_transition_with_master_schedule(OrmekState& state, const StateTransition& transition,
                                                          uint64_t height, MasterSchedule schedule);
CommitResult commit_state_transition(OrmekState& state, const StateTransition& transition, uint64_t height);
// The same commit made directly on `state`, without the O(1) copy that makes the ones
// above all or nothing: on an error `state` may be partly changed. For callers that
// already commit on a copy of their own (a block door, a run of blocks): the inner copy
// would make every block copy again each leaf it touches.
CommitResult commit_state_transition_in_place(OrmekState& state, const StateTransition& transition, uint64_t height,
                                              MasterSchedule schedule);

// What makes in-place commits on a ledger undoable without a copy of its balances and
// contract slots. A copy freezes every node of the two large maps, so each node a run of
// blocks then writes is copied once more; instead, from construction on, every balance and
// slot write this thread makes to `state` is logged with the value it replaces, and the
// ledger's other fields are kept as an O(1) copy (their maps change rarely). `undo()` (or
// the destructor, unless `keep()` came first) writes the logged values back in reverse
// order and restores the other fields: the ledger then holds what it held at construction
// (the same entries, accumulators and bytes; only the trees' node layout may differ).
// Between construction and keep/undo, `state` must be written only on this thread and
// not be moved from or assigned to (copies of it may be taken). A rollback that cannot get memory ends the process rather
// than leave a half-restored ledger.
class CommitUndo {
 public:
  explicit CommitUndo(OrmekState& state);
  ~CommitUndo();
  CommitUndo(const CommitUndo&) = delete;
  CommitUndo& operator=(const CommitUndo&) = delete;
  // The writes stay; logging stops.
  void keep() noexcept;
  // Puts the ledger back as it was at construction; logging stops.
  void undo() noexcept;

  struct Log;

 private:
  OrmekState& state_;
  std::unique_ptr<OrmekState> rest_;  // every field but wallets and contracts
  std::unique_ptr<Log> log_;
  Log* outer_ = nullptr;  // the log active on this thread before this one
  bool open_ = true;
};

}  // namespace ormek_state
