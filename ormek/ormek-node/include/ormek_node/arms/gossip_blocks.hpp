// Blocks from gossip on a straight-line follower: the block at the next height is checked
// against the producer pins first (a refused block is dropped: one forged message must
// not halt a node), encoded, applied, appended; blocks ahead wait in the pending map and
// follow in the same call once the gap closes. A gossip block that passes the producer
// gate and still fails to apply is dropped (its body may be forged under a genuine
// header) and its height fetched by range from another peer; a range block that fails to
// apply is a state divergence: the node halts its gossip intake and sends the operator
// alert.
//
// Owner: the main loop task (no locking).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ormek_node/alert.hpp"
#include "ormek_node/arms/chain_log_append.hpp"
#include "ormek_node/chain/check.hpp"
#include "ormek_node/chain_tip.hpp"
#include "ormek_node/dag/body_store.hpp"

namespace ormek_node::arms {

struct GossipBlocks {
  GossipBlocks(chain::ProducerGate gate, ChainLogAppend* log, std::FILE* err) : gate(std::move(gate)), log(log), err(err) {}

  // One message on the blocks topic from `from` (the peer id's text). `applied` runs once
  // after the call when it applied blocks.
  void on_gossip_block(vesk_core::ByteSpan payload, const std::string& from, block::ChainTip& tip, bool& halted,
                       const std::function<void(const block::ChainTip&)>& applied);
  // Blocks a peer answered to a range request: buffered, then applied from the next
  // height on, with the same checks.
  void take_range(std::vector<block::Block> blocks, const std::string& from, block::ChainTip& tip, bool& halted,
                  const std::function<void(const block::ChainTip&)>& applied);
  // Heights seen but not applied yet (0 when none).
  uint64_t behind(const block::ChainTip& tip) const {
    return highest_seen >= tip.next_height() ? highest_seen - tip.next_height() + 1 : 0;
  }

  chain::ProducerGate gate;
  ChainLogAppend* log;
  std::FILE* err;
  std::string node_id;
  // The operator alert on a divergence (tests capture it).
  std::function<void(const vesk_codec::JsonValue&)> alert = fire_chain_event;
  dag::PendingMap pending;
  uint64_t received = 0, applied_count = 0, backfilled = 0, apply_failed = 0, refused = 0;
  uint64_t highest_seen = 0;
  // The height of the last gossip block that passed the producer gate and had to wait
  // above the next height (none after any other message): the loop asks for the gap.
  std::optional<uint64_t> ahead;
  // The peer whose gossip block last failed to apply: catch-up does not ask it.
  std::string body_refused_from;
  std::chrono::steady_clock::time_point loop_start = std::chrono::steady_clock::now();

 private:
  // The one producer gate; a refusal is counted and written (1st, 1,001st, ...).
  bool trusted(const block::Block& b, const std::string& from);
  // Applies the pending blocks from the next height on; `arrived` is the height of the
  // message in hand (the others count as backfilled); `range` when they came from a range
  // answer (only then is a failed apply a divergence).
  void apply_pending(const std::string& from, uint64_t arrived, bool range, block::ChainTip& tip, bool& halted,
                     const std::function<void(const block::ChainTip&)>& applied);
};

}  // namespace ormek_node::arms
