#include "ormek_pipeline/genesis.hpp"

#include "ormek_pipeline/chain/check.hpp"
#include "ormek_state/commit.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_pipeline::genesis {

using ormek_header::OrmekBlockHeaderV0;
using ormek_header::SigScheme;

vesk_core::Result<ormek_chain_log::block::Block, std::string> build_genesis() {
  return build_genesis_with_master(ormek_state::GENESIS_MASTER_WALLET);
}

vesk_core::Result<ormek_chain_log::block::Block, std::string> build_genesis_with_master(const vesk_core::Hash32& master) {
  OrmekBlockHeaderV0 h;
  h.version = ormek_header::kHeaderVersion;
  h.network_id = ormek_header::kNetworkG3;
  h.height = 0;
  h.timestamp_ms = kGenesisTimestampMs;
  h.nonce_sqisign.bytes.assign(ormek_header::kNonceLength, 0);
  h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
  h.sig_scheme = SigScheme::SqiSign5;
  h.producer_sig.bytes.assign(ormek_header::sig_length(SigScheme::SqiSign5), 0);

  ormek_chain_log::block::StateTransition transition{0, {ormek_state::SetMasterWallet{master}}};
  // The staging ledger lives only for this call.
  ormek_state::OrmekState state;
  auto roots = ormek_state::commit_state_transition_with_master_schedule(state, transition, 0,
                                                                         ormek_state::MASTER_WALLET_ROTATIONS);
  if (!roots.ok()) return vesk_core::Err("staging commit failed: " + roots.error().message());
  h.wallet_state_root = roots->wallet_state_root;
  h.dex_state_root = roots->dex_state_root;
  h.event_log_root = roots->event_log_root;
  h.contract_state_root = roots->contract_state_root;
  if (ormek_header::shielded_pool_root_required(0)) h.shielded_pool_root = state.shielded_pool_root();

  ormek_chain_log::block::Block b;
  b.header = std::move(h);
  b.transition = std::move(transition);
  return b;
}

}  // namespace ormek_pipeline::genesis

namespace ormek_pipeline::hex_fmt {

std::string hex_short_block(const vesk_core::Hash32& hash) { return chain::hex_short(hash); }

std::string hex_full(const vesk_core::Hash32& hash) { return vesk_core::hex_encode(vesk_core::ByteSpan(hash)); }

}  // namespace ormek_pipeline::hex_fmt
