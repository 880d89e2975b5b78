#include "ormek_node/chain_tip.hpp"

#include <tbb/parallel_for.h>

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

chain::CheckResult ChainTip::apply_with_schedule(Block block, ormek_state::MasterSchedule schedule,
                                                 const chain::ProducerGate& gate) {
  const uint64_t h = next_height();
  const Hash32 hash = block.hash();
  if (auto c = chain::check_block(block, h, expected_parent(), schedule, gate, &hash); !c.ok()) return c;
  OrmekState next = state;
  if (auto c = chain::commit_checked(next, block, h, schedule); !c.ok()) return c;
  state = std::move(next);
  push_applied(std::move(block), hash);
  return {};
}

ChainTip::RunOutcome ChainTip::apply_run_with_schedule(const std::vector<Block>& run,
                                                       ormek_state::MasterSchedule schedule,
                                                       const chain::ProducerGate& gate) {
  RunOutcome out;
  out.hashes.resize(run.size());
  // Hashes and the Ed25519 producer checks of the whole run on the pool (each a pure
  // function of its header; a header checked_blocks passed is found in the memo); the
  // other schemes are checked in order below, so a failure still stops at its block.
  std::vector<std::optional<chain::CheckResult>> header_checks(run.size());
  tbb::parallel_for(size_t(0), run.size(), [&](size_t i) {
    out.hashes[i] = run[i].hash();
    const auto& hd = run[i].header;
    if (hd.sig_scheme == ormek_header::SigScheme::Ed25519Hot && hd.height != 0)
      header_checks[i] = chain::check_header(run[i], gate, &out.hashes[i]);
  });
  const uint64_t start = next_height();
  Hash32 parent = expected_parent();
  std::optional<OrmekState> copy;
  for (size_t k = 0; k < run.size(); ++k) {
    auto c = header_checks[k] ? std::move(*header_checks[k]) : chain::check_header(run[k], gate, &out.hashes[k]);
    if (c.ok()) c = chain::check_continuity(run[k], start + k, parent, schedule);
    if (c.ok()) {
      if (!copy) copy.emplace(state);
      c = chain::commit_checked(*copy, run[k], start + k, schedule);
    }
    if (!c.ok()) {
      copy.reset();  // may hold a partial commit
      out.failed_at = k;
      for (size_t j = 0; j < k; ++j) {
        auto again = apply_with_schedule(run[j], schedule, gate);
        if (!again.ok()) {
          out.error = chain::ChainError{"re-applying a prefix that had just passed", again.error().to_string()};
          const uint64_t now = next_height();
          out.applied = now > start ? size_t(now - start) : 0;
          return out;
        }
      }
      out.applied = k;
      out.error = std::move(c).error();
      return out;
    }
    parent = out.hashes[k];
  }
  if (copy) state = std::move(*copy);
  for (size_t k = 0; k < run.size(); ++k) push_applied(run[k], out.hashes[k]);
  out.applied = run.size();
  return out;
}

ChainTip ChainTip::fork_for_frontier() const {
  if (blocks.empty()) return *this;
  ChainTip fork;
  fork.state = state;
  fork.blocks.push_back(blocks.back());
  fork.base_height = tip_height();
  fork.tip_hash = tip_hash;
  return fork;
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
