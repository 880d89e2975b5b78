// Blocks from gossip on a straight-line follower: the block at the next height is checked
// against the producer pins first (a refused block is dropped: one forged message must
// not halt a node), encoded, applied, appended; blocks ahead wait in the pending map and
// follow in the same call once the gap closes. A gossip block that passes the producer
// gate and still fails to apply is dropped (its body may be forged under a genuine
// header) and its height fetched by range from another peer; so is a range block that
// fails to apply, however many peers send it. Nothing a peer sends halts the road: after
// 8 distinct failed bodies for one header it writes the operator line once a minute (and
// sends the alert for a header finality certified) and keeps asking.
//
// With `checks` a gossip record costs the loop its header read and the gate alone: the
// body is decoded and its events checked on the workers, and the loop takes the verdicts
// back in arrival order (take_checked), each then as offer takes it. The time a peer's
// failing bodies cost is charged to it (`body_cpu`); past the cap `over_cpu` drops it.
//
// Owner: the main loop task (no locking).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ormek_node/alert/alert.hpp"
#include "ormek_node/arms/body_checks.hpp"
#include "ormek_node/arms/chain_log_append.hpp"
#include "ormek_pipeline/block_intake.hpp"
#include "ormek_pipeline/chain/check.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_pipeline/dag/body_store.hpp"
#include "ormek_pipeline/held_blocks.hpp"
#include "vesk_p2p/budget.hpp"

namespace ormek_node::arms {

struct GossipBlocks {
  GossipBlocks(ormek_pipeline::chain::ProducerGate gate, ChainLogAppend* log, std::FILE* err)
      : intake(std::move(gate)), log(log), err(err) {}

  // A record offered on `origin.road` (gossip, by-hash, range) through the intake: what
  // became of it. `applied` runs once after the call when it applied blocks.
  ormek_pipeline::intake::Verdict offer(vesk_core::ByteSpan record, const ormek_pipeline::intake::Origin& origin, ormek_pipeline::block::ChainTip& tip, bool& halted,
                        const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied);
  // One message on the blocks topic from `from` (the peer id's text): offer on the
  // gossip road; with `checks`, only the header is read and gated here and the body goes
  // to the workers (a refusal by the cap, the front or the gate is taken now, as offer
  // takes it).
  void on_gossip_block(vesk_core::ByteSpan payload, const std::string& from, ormek_pipeline::block::ChainTip& tip, bool& halted,
                       const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied);
  // A gossip record the workers checked, taken as offer takes it: a body that did not
  // decode is refused, one whose events fail its transition is refused and blamed on its
  // sender, any other goes through the intake to the road. A failing body's cost (the
  // worker's and this call's) is charged to its sender in `body_cpu`.
  ormek_pipeline::intake::Verdict take_checked(BodyChecks::Checked checked, ormek_pipeline::block::ChainTip& tip, bool& halted,
                                               const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied);
  // Blocks a peer answered to a range request: buffered, then applied from the next
  // height on, with the same checks. `records`, when it pairs with `blocks`, holds the
  // chain-log record each block was decoded from (empty: none); such a block goes into
  // the log as it came instead of being encoded again. `checked_under`: what the request
  // task's check passed every block under; the producer gate checks only a batch that
  // was checked under anything else.
  void take_range(std::vector<ormek_chain_log::block::Block> blocks, const std::string& from, ormek_pipeline::block::ChainTip& tip, bool& halted,
                  const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied,
                  std::vector<vesk_core::Bytes> records = {},
                  std::optional<ormek_pipeline::chain::CheckedUnder> checked_under = std::nullopt);
  // Heights seen but not applied yet (0 when none).
  uint64_t behind(const ormek_pipeline::block::ChainTip& tip) const {
    return highest_seen >= tip.next_height() ? highest_seen - tip.next_height() + 1 : 0;
  }

  // The reading, the producer gate and the verdict on refused bodies (its blame hook is
  // the node's one place that scores a peer for a block).
  ormek_pipeline::intake::BlockIntake intake;
  ChainLogAppend* log;
  std::FILE* err;
  std::string node_id;
  // The operator alert for a certified header no body reaches (tests capture it).
  std::function<void(const vesk_codec::JsonValue&)> alert = fire_chain_event;
  // The blocks waiting above the next height, each with the record it was received in
  // (gossip payload or range record) and its charge to the peer that sent it.
  ormek_pipeline::intake::HeldBlocks pending;
  uint64_t received = 0, applied_count = 0, backfilled = 0, apply_failed = 0, refused = 0;
  uint64_t highest_seen = 0;
  // The height of the last gossip block that passed the producer gate and had to wait
  // above the next height (none after any other message): the loop asks for the gap.
  std::optional<uint64_t> ahead;
  // The peer whose gossip or range block last failed to apply: catch-up does not ask it.
  std::string body_refused_from;
  // The lowest height of a range block refused since the loop last took it: asked again.
  std::optional<uint64_t> refused_range_height;
  uint64_t body_refused = 0;
  // The workers of the gossip bodies (none: on_gossip_block decodes in the call).
  std::shared_ptr<BodyChecks> checks;
  uint64_t checks_full = 0;  // gossip records dropped: their sender had kPerPeer in check
  // What failing bodies cost each peer, and who is told of a peer past the cap.
  FailedBodyCpu body_cpu{std::chrono::milliseconds(vesk_p2p::PeerBudget{}.max_failed_body_cpu_ms)};
  std::function<void(const std::string& peer)> over_cpu;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::time_point loop_start = std::chrono::steady_clock::now();

 private:
  class Road;
  // The refusal of the block at this height in the call under way, if any.
  std::optional<ormek_pipeline::intake::Verdict> failure_;
  // The verdict on the block at `height` once the call is done.
  ormek_pipeline::intake::Verdict outcome_at(uint64_t height, const ormek_pipeline::block::ChainTip& tip, bool halted) const;
  // A body that failed the door at the next height: the intake's verdict, its operator
  // line and alert when due; the height is asked again. `body_digest` as in
  // BlockIntake::body_failed.
  ormek_pipeline::intake::Verdict body_failed(const ormek_chain_log::block::Block& b, const vesk_core::Hash32& hash, const ormek_pipeline::intake::Origin& origin,
                              const std::string& why, const vesk_core::Hash32* body_digest = nullptr);
  // The one producer gate; a refusal is counted and written (1st, 1,001st, ...).
  bool trusted(const ormek_chain_log::block::Block& b, const std::string& from);
  // Applies the pending blocks from the next height on; `arrived` is the height of the
  // message in hand (the others count as backfilled); `range` when they came from a range
  // answer.
  void apply_pending(const std::string& from, uint64_t arrived, bool range, ormek_pipeline::block::ChainTip& tip, bool& halted,
                     const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied);
  // The range road of apply_pending: consecutive waiting blocks applied as runs on one
  // state copy; the blocks applied now.
  uint64_t apply_range_runs(const std::string& from, ormek_pipeline::block::ChainTip& tip, bool& halted);
  // Puts a block from `from` into `pending` when the height is free there, with its
  // record or none, charged to `from` while it waits.
  void hold(uint64_t next, ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
            const std::string& from);
  // The "✓ applied" progress line after each 100th block; `tip_next` and `buffered` as
  // they stand once that block is applied.
  void count_applied(uint64_t height, uint64_t arrived, uint64_t tip_next, size_t buffered);
};

}  // namespace ormek_node::arms
