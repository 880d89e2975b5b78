#include "ormek_pipeline/mint/mint.hpp"

#include <fmt/format.h>

#include "ormek_apply/apply.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_pipeline::mint {

using ormek_header::OrmekBlockHeaderV0;
using ormek_header::SigScheme;

uint64_t credit_window() { return vesk_core::env_unsigned_or("ORMEK_MINING_CREDIT_WINDOW", 20); }

std::optional<AcceptedSolve> take_creditable_solve(SolveSource& bridge, const Hash32& tip_hash,
                                                   uint64_t next_height) {
  const uint64_t window = credit_window();
  for (uint64_t discarded = 0; discarded < kMaxDiscardedSolves;) {
    auto s = bridge.take_solve();
    if (!s) return std::nullopt;
    if (s->tip_hash == tip_hash && s->height == next_height) return s;
    const uint64_t distance = s->height > next_height ? 0 : next_height - s->height;
    if (distance <= window) {
      AcceptedSolve credit;
      credit.wallet = s->wallet;
      credit.share_credits = std::move(s->share_credits);
      credit.height = s->height;
      credit.tip_hash = s->tip_hash;
      credit.difficulty_bits = s->difficulty_bits;
      return credit;
    }
    ++discarded;
  }
  return std::nullopt;
}

namespace {

OrmekBlockHeaderV0 base_header(uint64_t height, const Hash32& parent, uint64_t now_ms) {
  OrmekBlockHeaderV0 h;
  h.version = 0;
  h.network_id = ormek_header::kNetworkG3;
  h.height = height;
  h.parent_hash = parent;
  h.timestamp_ms = now_ms;
  h.nonce_sqisign.bytes.assign(ormek_header::kNonceLength, 0);
  h.vdf_input = ormek_header::vdf_input_from(parent, h.nonce_sqisign.bytes);
  h.sig_scheme = SigScheme::SqiSign5;
  h.producer_sig.bytes.assign(ormek_header::sig_length(SigScheme::SqiSign5), 0);
  return h;
}

}  // namespace

bool pay_share_pool() {
  auto v = vesk_core::env_get("ORMEK_PAY_SHARE_POOL");
  if (!v) return false;
  std::string s = *v;
  for (auto& c : s) c = char(std::tolower((unsigned char)c));
  return s == "1" || s == "true";
}

vesk_core::Result<Minted, std::string> mint_next_block_with_schedule(
    const ChainTip& tip, std::vector<Hash32> merge_parents, const std::vector<coinbase::Candidate>& txs,
    std::optional<u128> block_reward, const AcceptedSolve* solve, std::optional<Hash32> topology_commitment,
    const std::optional<std::map<Hash32, uint64_t>>& share_pool, ormek_state::MasterSchedule schedule,
    const chain::ProducerGate& gate, uint64_t now_ms) {
  const uint64_t height = tip.next_height();
  const Hash32 parent = tip.expected_parent();

  // The producer: the node's own key (the hybrid id at checkpoint heights).
  const ProducerSigner* signer = gate.signer;
  const auto ed = signer ? signer->signing_key() : std::nullopt;
  const uint64_t interval = signer ? signer->checkpoint_interval() : 0;
  const bool checkpoint = interval != 0 && height % interval == 0;
  std::optional<Hash32> producer;
  if (checkpoint) producer = signer->hybrid_id();
  if (!producer && ed) producer = *ed;
  if (height > 0) {
    if (!producer) return vesk_core::Err(std::string("not minting: no producer key configured"));
    // A hybrid id that is not pinned here falls back to the Ed25519 key when that is.
    const auto allows = [&](const Hash32& p) { return gate.rule && gate.rule->allows(p, height); };
    if (!allows(*producer) && ed && allows(*ed)) producer = *ed;
    if (!allows(*producer))
      return vesk_core::Err(fmt::format("not minting: producer {} is not pinned at height {}",
                                        vesk_core::hex_encode(vesk_core::ByteSpan(*producer)), height));
  }

  OrmekBlockHeaderV0 h = base_header(height, parent, now_ms);
  if (solve) {
    for (size_t i = 0; i < 8; ++i) {
      h.nonce_sqisign.bytes[i] = uint8_t(solve->nonce >> (8 * i));
      h.nonce_sqisign.bytes[8 + i] = uint8_t(solve->blake4_hash >> (8 * i));
    }
    h.vdf_input = ormek_header::vdf_input_from(parent, h.nonce_sqisign.bytes);
    h.vdf_proof = {solve->y, solve->pi, solve->t};
    h.difficulty = solve->difficulty_bits;
  }

  auto cb_env = vesk_core::env_get("ORMEK_COINBASE");
  const bool coinbase_on = !(cb_env && *cb_env == "0");
  const std::optional<u128> reward = coinbase_on ? block_reward : std::optional<u128>(0);

  Hash32 payee;
  coinbase::Shares shares;
  if (solve) {
    payee = solve->wallet;
    shares = solve->share_credits;
  } else {
    auto w = coinbase::producer_wallet(signer);
    if (!w.ok()) return vesk_core::Err(std::move(w).error());
    payee = *w;
    if (pay_share_pool() && share_pool && !share_pool->empty()) shares = *share_pool;
    else shares = {{payee, 1}};
  }

  auto body = coinbase::build_block_body_for_shares_with_schedule(tip.state, height, reward, txs, payee, shares,
                                                                  schedule);
  Minted out;
  out.reward = reward ? *reward : coinbase::scheduled_reward(height);
  vesk_blake3::Hasher ids;
  for (const auto& c : body.txs) {
    const Hash32 id = c.id ? *c.id : ormek_tx::OrmekTx::hash(c.tx.tx);
    ids.update(vesk_core::ByteSpan(id));
    out.settled.push_back({id, c.key});
  }
  h.merge_parents = std::move(merge_parents);
  h.wallet_state_root = body.wallet_state_root;
  h.dex_state_root = body.dex_state_root;
  h.event_log_root = body.event_log_root;
  h.contract_state_root = body.contract_state_root;
  h.txs_merkle_root = ids.finalize();
  h.tx_count = uint32_t(body.txs.size());
  h.producer = producer.value_or(Hash32{});
  h.topology_commitment = topology_commitment;
  if (ormek_header::shielded_pool_root_required(height)) h.shielded_pool_root = body.shielded_pool_root;

  if (signer) signer->sign(h, checkpoint);
  if (height > 0 && h.sig_scheme == SigScheme::SqiSign5)
    return vesk_core::Err(std::string("not minting: the producer signature could not be made"));

  out.block.header = std::move(h);
  out.block.transition = {height, std::move(body.mutations)};
  out.block.events = std::move(body.events);
  out.committed = std::move(body.committed);
  return out;
}

namespace {

// Whether the mint's ledger is the one the door's commit of `block` on `tip` would give:
// its roots are the header's and the block is the tip's next; not at the height whose
// door prints the pool-root notice.
bool own_ledger_fits(const ChainTip& tip, const Block& block, const std::optional<coinbase::Committed>& committed) {
  const uint64_t h = tip.next_height();
  if (!committed || h == ormek_header::shielded_pool_root_activation_height()) return false;
  const auto& r = committed->roots;
  const auto& hd = block.header;
  const bool required = ormek_header::shielded_pool_root_required(h);
  return r.wallet_state_root == hd.wallet_state_root && r.dex_state_root == hd.dex_state_root &&
         r.event_log_root == hd.event_log_root && r.contract_state_root == hd.contract_state_root &&
         block.transition.at_height == h &&
         (hd.shielded_pool_root ? required && *hd.shielded_pool_root == committed->state.shielded_pool_root()
                                : !required);
}

Block header_only(const Block& block) {
  Block kept;
  kept.header = block.header;
  kept.transition.at_height = block.transition.at_height;
  return kept;
}

}  // namespace

chain::CheckResult apply_own_block(ChainTip& tip, Block block, std::optional<coinbase::Committed> committed,
                                   ormek_state::MasterSchedule schedule, const chain::ProducerGate& gate) {
  if (!own_ledger_fits(tip, block, committed)) return tip.apply_with_schedule(std::move(block), schedule, gate);
  const uint64_t h = tip.next_height();
  const Hash32 hash = block.hash();
  if (auto c = chain::check_block(block, h, tip.expected_parent(), schedule, gate, &hash); !c.ok()) return c;
  tip.state = std::move(committed->state);
  tip.push_applied(std::move(block), hash);
  return {};
}

chain::CheckResult advance_frontier(ChainTip& frontier, const Block& block, std::optional<coinbase::Committed> committed,
                                    ormek_state::MasterSchedule schedule, const chain::ProducerGate& gate) {
  if (!own_ledger_fits(frontier, block, committed)) {
    auto c = frontier.apply_copy_with_schedule(block, schedule, gate);
    if (c.ok()) frontier.blocks.back() = header_only(block);
    return c;
  }
  const uint64_t h = frontier.next_height();
  const Hash32 hash = block.hash();
  if (auto c = chain::check_block(block, h, frontier.expected_parent(), schedule, gate, &hash); !c.ok()) return c;
  frontier.state = std::move(committed->state);
  frontier.push_applied(header_only(block), hash);
  return {};
}

Block build_block_at(const Hash32& parent_hash, const ormek_state::StateRoots& roots,
                     ormek_state::StateTransition transition, std::vector<ormek_events::OrmekEvent> events,
                     uint64_t now_ms, const ProducerSigner* signer) {
  Block b;
  b.header = base_header(1, parent_hash, now_ms);
  b.header.wallet_state_root = roots.wallet_state_root;
  b.header.dex_state_root = roots.dex_state_root;
  b.header.event_log_root = roots.event_log_root;
  b.header.contract_state_root = roots.contract_state_root;
  if (auto key = signer ? signer->signing_key() : std::nullopt) {
    b.header.producer = *key;
    signer->sign(b.header, false);
  }
  b.transition = std::move(transition);
  b.events = std::move(events);
  return b;
}

vesk_core::Result<Block, std::string> run_produce_block(const ormek_state::OrmekState& state,
                                                        const Hash32& parent_hash,
                                                        const std::vector<ormek_tx::SignedTx>& txs, uint64_t now_ms,
                                                        const ProducerSigner* signer) {
  constexpr uint64_t kHeight = 1;
  ormek_state::OrmekState staging = state;
  ormek_state::StateTransition transition{kHeight, {}};
  std::vector<ormek_events::OrmekEvent> events;
  for (size_t i = 0; i < txs.size(); ++i) {
    const auto& stx = txs[i];
    if (auto c = ormek_tx::SignedTx::verify_signature(stx); !c.ok())
      return vesk_core::Err(fmt::format("signature check on tx #{}: {}", i, c.error().display()));
    // The mutations the registry-guarded commit below applies, taken before it runs.
    auto applied = ormek_apply::apply_tx_at(staging, stx, kHeight);
    auto staged = ormek_apply::commit_signed_tx(staging, stx, kHeight);
    if (!staged.ok()) return vesk_core::Err(fmt::format("staging commit on tx #{}: {}", i, staged.error().message()));
    if (!applied.ok()) return vesk_core::Err(fmt::format("staging commit on tx #{}: {}", i, applied.error().display()));
    transition.mutations.push_back(ormek_state::SetContractSlot{
        ormek_state::APPLIED_REGISTRY, ormek_tx::OrmekTx::hash(stx.tx), ormek_state::applied_registry_value(kHeight)});
    for (auto& m : applied->mutations) transition.mutations.push_back(std::move(m));
    for (auto& e : applied->events) events.push_back(std::move(e));
  }
  ormek_state::OrmekState canonical = state;
  auto roots = ormek_state::commit_state_transition_with_master_schedule(canonical, transition, kHeight,
                                                                         ormek_state::MASTER_WALLET_ROTATIONS);
  if (!roots.ok()) return vesk_core::Err("canonical commit: " + roots.error().message());
  return build_block_at(parent_hash, *roots, std::move(transition), std::move(events), now_ms, signer);
}

}  // namespace ormek_pipeline::mint
