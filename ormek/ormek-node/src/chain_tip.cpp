#include "ormek_node/chain_tip.hpp"

#include "ormek_state/commit.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_node::block {

void ChainTip::push_applied(Block b, const Hash32& hash) {
  tip_hash = hash;
  if (blocks.empty()) base_height = b.header.height;
  blocks.push_back(std::move(b));
  while (blocks.size() > kWindowBlocks) {
    blocks.pop_front();
    ++base_height;
  }
}

std::optional<std::string> apply_committed(ChainTip& tip, Block&& block) {
  const uint64_t h = tip.next_height();
  if (block.header.height != h)
    return "block height mismatch: chain expects " + std::to_string(h) + ", block claims " +
           std::to_string(block.header.height);
  if (block.header.parent_hash != tip.expected_parent())
    return "parent_hash mismatch: chain tip is " + vesk_core::hex_encode(ByteSpan(tip.expected_parent()).first(4)) +
           "\xE2\x80\xA6, block parent is " + vesk_core::hex_encode(ByteSpan(block.header.parent_hash).first(4)) +
           "\xE2\x80\xA6";
  if (block.transition.at_height != h)
    return "transition height mismatch with header: header=" + std::to_string(h) +
           ", transition=" + std::to_string(block.transition.at_height);
  OrmekState next = tip.state;
  auto roots = ormek_state::commit_state_transition_with_master_schedule(next, block.transition, h,
                                                                          ormek_state::MASTER_WALLET_ROTATIONS);
  if (!roots.ok()) return "state commit failed: " + roots.error().message();
  const auto& r = *roots;
  if (r.wallet_state_root != block.header.wallet_state_root || r.dex_state_root != block.header.dex_state_root ||
      r.event_log_root != block.header.event_log_root || r.contract_state_root != block.header.contract_state_root)
    return "STATE DIVERGENCE at height " + std::to_string(h) + " \xE2\x80\x94 local roots != header roots";
  tip.state = std::move(next);
  const Hash32 hash = block.hash();
  tip.push_applied(std::move(block), hash);
  return std::nullopt;
}

}  // namespace ormek_node::block
