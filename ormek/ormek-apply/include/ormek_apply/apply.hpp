// Transaction application: the chain's state-transition function for one signed
// transaction (`apply_tx_inner`: mutations and events, never a write), and
// `commit_signed_tx`, the one path that applies a signed transaction to a ledger exactly
// once (applied registry first, then the transaction, all or nothing).
//
// apply_* read the ledger through shared access only; any number may run at once while no
// commit writes it. commit_signed_tx needs the ledger exclusively. Layer 3: no I/O, clock
// or environment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ormek_dex/dex.hpp"
#include "ormek_events/event.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_tx/signed_tx.hpp"

namespace ormek_apply {

using ormek_state::Hash32;
using ormek_state::OrmekState;
using ormek_state::PoolState;
using ormek_state::StateMutation;
using ormek_tx::TxApplyError;
using u128 = unsigned __int128;

inline constexpr u128 SWAP_PROTOCOL_FEE_BPS = 30;
inline constexpr uint64_t WELFARE_COOLDOWN_BLOCKS = 200'000;
inline constexpr u128 WELFARE_STIPEND = 100'000'000;
inline constexpr u128 WELFARE_MAX_FEE = 10'000'000'000ULL;

// What an accepted transaction does: mutations in commit order (each event's leaf hash
// last, in event order) and the events in emission order.
struct ApplyResult {
  std::vector<StateMutation> mutations;
  std::vector<ormek_events::OrmekEvent> events;
};
using ApplyOutcome = vesk_core::Result<ApplyResult, TxApplyError>;

// The state-transition function; `height` is the block's when known.
ApplyOutcome apply_tx_inner(const OrmekState& state, const ormek_tx::SignedTx& stx, std::optional<uint64_t> height);
ApplyOutcome apply_tx_at(const OrmekState& state, const ormek_tx::SignedTx& stx, uint64_t height);
ApplyOutcome apply_tx(const OrmekState& state, const ormek_tx::SignedTx& stx);

// apply_tx_at with each event's leaf hash left zero: the last events.size() mutations
// are PushEventHash{} (everything else is apply_tx_at's), for a caller that hashes many
// transactions' leaves at once, on other threads, before anything reads them.
ApplyOutcome apply_tx_leaves_unhashed(const OrmekState& state, const ormek_tx::SignedTx& stx, uint64_t height);
// apply_tx_leaves_unhashed with the result in `into`, whose vectors' storage is reused (a
// builder applying many transactions keeps one); on an error `into` holds nothing of use.
vesk_core::Result<void, TxApplyError> apply_tx_leaves_unhashed_into(const OrmekState& state,
                                                                    const ormek_tx::SignedTx& stx, uint64_t height,
                                                                    ApplyResult& into);
// Fills every leaf hash apply_tx_leaves_unhashed left out: r becomes apply_tx_at's result.
void hash_event_leaves(ApplyResult& r);

// The ledger entries apply_tx_at reads for `stx` when they are balances alone: a token
// transfer reads its sender's native coin, its sender's and its recipient's token (the
// last two one entry when it pays itself). The count written to `out` (at most 3), or 0
// for a kind that reads anything else (its outcome is not a function of balances). While
// those balances hold the same values, apply_tx_at's result on two ledgers is the same.
size_t balance_reads(const ormek_tx::SignedTx& stx, std::array<ormek_state::PairKey, 3>& out);

// BLAKE3("ormek-tx/lp-share/v1" || pool id): the token of a pool's liquidity shares.
Hash32 lp_token_id(const Hash32& pool_id);
// The ledger pool after an exchange operation that started from `base`.
vesk_core::Result<PoolState, TxApplyError> pool_state_from_dex(const PoolState& base, const ormek_dex::DexPool& pool);

// Why commit_signed_tx refused: the transaction itself, or the commit (AlreadyApplied
// for a replay). Exactly one of the two is meaningful, as `by_commit` says.
struct CommitTxError {
  bool by_commit = false;
  TxApplyError tx;                  // when !by_commit
  ormek_state::CommitError commit;  // when by_commit
  std::string message() const;
  bool already_applied() const;
};

// Applies `stx` at `height` to `state` once: a key already in the applied registry is
// AlreadyApplied; otherwise the registry write comes first, then the transaction's
// mutations, committed all or nothing (on any error the ledger is unchanged). The key is
// the transaction id unless the caller passes a request key.
vesk_core::Result<ormek_state::StateRoots, CommitTxError> commit_signed_tx(OrmekState& state,
                                                                          const ormek_tx::SignedTx& stx,
                                                                          uint64_t height,
                                                                          std::optional<Hash32> request_key = {});

}  // namespace ormek_apply
