// Minting the next block: the solve credit taken from the mining bridge, and the mint,
// which builds the body through the coinbase builder, fills the header, signs it with
// the node's own producer key and returns the block with what it settles. Pure
// computation on the values passed in: the caller applies, stores and publishes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ormek_pipeline/chain/check.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_pipeline/coinbase/body.hpp"
#include "ormek_pipeline/dag/body_store.hpp"
#include "ormek_pipeline/mint/solve.hpp"

namespace ormek_pipeline::mint {

using ormek_chain_log::block::Block;
using block::ChainTip;
using vesk_core::Hash32;
using u128 = unsigned __int128;

// The oldest solution mined for (tip_hash, next_height) in full, or one mined at most
// the credit window earlier as a credit without proof; older ones are discarded.
std::optional<AcceptedSolve> take_creditable_solve(SolveSource& bridge, const Hash32& tip_hash, uint64_t next_height);

// ORMEK_PAY_SHARE_POOL, read at each call: "1" or "true" in any case pays the share pool
// of a block minted without a credited solve.
bool pay_share_pool();

struct Minted {
  Block block;
  std::vector<dag::SettledRef> settled;  // included transactions' ids and registry keys, in order
  // The minted-on tip's ledger after the block's transition, as building the body
  // committed it, with that commit's roots; none when that commit failed.
  std::optional<coinbase::Committed> committed;
  // What the coinbase paid out (the given reward, the scheduled one without it, 0 with the
  // coinbase off).
  u128 reward = 0;
};

// Applies a block this node minted on `tip` exactly as `ChainTip::apply_with_schedule`
// does (same checks, texts and result), but takes `committed` (the mint's ledger after
// the block) instead of committing the transition again when its roots are the header's.
// Without it, or at the height whose door prints the pool-root notice, the full apply runs.
chain::CheckResult apply_own_block(ChainTip& tip, Block block, std::optional<coinbase::Committed> committed,
                                   ormek_state::MasterSchedule schedule, const chain::ProducerGate& gate);
// apply_own_block for a DAG producer's frontier, on `block`, which stays the caller's (it
// goes on to the braid): the same checks, result and ledger, but the window keeps only the
// block's header and its transition's height. A mint on the frontier reads its ledger,
// next height and tip hash, never a window body, so copying the body there is waste.
chain::CheckResult advance_frontier(ChainTip& frontier, const Block& block, std::optional<coinbase::Committed> committed,
                                    ormek_state::MasterSchedule schedule, const chain::ProducerGate& gate);

// Builds and signs (with `gate.signer`) the next block on `tip`. Refuses ("not minting:
// ...") when the node has no producer key pinned at the block's height: nobody would
// apply the block.
vesk_core::Result<Minted, std::string> mint_next_block_with_schedule(
    const ChainTip& tip, std::vector<Hash32> merge_parents, const std::vector<coinbase::Candidate>& txs,
    std::optional<u128> block_reward, const AcceptedSolve* solve, std::optional<Hash32> topology_commitment,
    const std::optional<std::map<Hash32, uint64_t>>& share_pool, ormek_state::MasterSchedule schedule,
    const chain::ProducerGate& gate, uint64_t now_ms);

// The one-shot command's block: height 1 on `parent_hash`, the given roots, transition
// and events, signed by `signer`'s Ed25519 key when it has one.
Block build_block_at(const Hash32& parent_hash, const ormek_state::StateRoots& roots,
                     ormek_state::StateTransition transition, std::vector<ormek_events::OrmekEvent> events,
                     uint64_t now_ms, const ProducerSigner* signer);

// The "produce-block" command's body: every transaction's signature is checked, then it
// is staged once through the applied registry (a repeated id is refused), and the whole
// transition is committed on `state` for the roots. Errors: "signature check on tx #{}:
// {}", "staging commit on tx #{}: {}", "canonical commit: {}".
vesk_core::Result<Block, std::string> run_produce_block(const ormek_state::OrmekState& state,
                                                        const Hash32& parent_hash,
                                                        const std::vector<ormek_tx::SignedTx>& txs, uint64_t now_ms,
                                                        const ProducerSigner* signer);

}  // namespace ormek_pipeline::mint
