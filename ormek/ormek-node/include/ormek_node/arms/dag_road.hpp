// The road a block takes on a DAG-mode node: gossip and fetched blocks pass the header
// check and the producer gate, enter the braid and the body store, and whatever becomes
// final is drained onto the chain tip in consensus order; parked blocks have their
// missing parents fetched by hash; a producer mints on the frontier (the tip carried
// through the unsettled bodies of the selected tip) and its own block takes the same road.
//
// Records of drained blocks go through the same chain-log rule as the straight-line road
// (ChainLogAppend): a failed append stops draining until what the log lacks has landed,
// and the applied state is published only after its records are in the log. A body that
// fails to apply (in the drain or on the frontier) is refused: fork choice leaves it and
// what is built on it, and the block is asked for again when another block names it.
//
// With `checks` a gossip record costs the loop its header read and the gate alone: the
// body is decoded and its events checked on the workers, and the loop takes the verdicts
// back in arrival order (take_checked), each then entering the braid as offer takes it.
// The time a peer's failing bodies cost is charged to it (`body_cpu`); past the cap
// `over_cpu` drops it.
//
// Everything outside the loop is reached through DagPorts, so tests drive the road with
// fakes and an injected clock.
//
// Owner: the main loop task (no locking). The braid, body store, in-flight table and
// counters belong to it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ormek_api/shapes/chain.hpp"
#include "ormek_deruvarav/braid.hpp"
#include "ormek_node/alert/alert.hpp"
#include "ormek_node/arms/body_checks.hpp"
#include "ormek_node/arms/chain_log_append.hpp"
#include "ormek_node/arms/produce_tick.hpp"
#include "ormek_pipeline/block_intake.hpp"
#include "ormek_pipeline/held_blocks.hpp"
#include "ormek_pipeline/chain/check.hpp"
#include "ormek_pipeline/chain/follower_reorg.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_pipeline/dag/body_store.hpp"
#include "ormek_pipeline/dag/drain.hpp"
#include "ormek_grandpa/grandpa_node.hpp"
#include "ormek_relays/held_ledger.hpp"
#include "ormek_relays/parent_fetch.hpp"
#include "ormek_relays/peer_choice.hpp"
#include "vesk_p2p/budget.hpp"

namespace ormek_node::arms {

// Merge parents a minted block names at most.
inline constexpr size_t kMergeTipsMax = 4;
// Blocks of the braid's order handed to the API's DAG view.
inline constexpr size_t kDagSummaryBlocks = 200;
// Gossip blocks further above the next height than this are dropped.
inline constexpr uint64_t kDagHorizon = 32768;
// Blocks witnessed before the topology check starts comparing.
inline constexpr uint64_t kTopologyWarmup = 40;
// Braid rejections since the last re-anchor that re-seed the braid.
inline constexpr uint64_t kReanchorRejects = 5000;
// Bodies refused on one frontier before a tick gives up on it.
inline constexpr int kFrontierRefusals = 8;
// Range blocks applied in one run (bounds one turn of the loop).
inline constexpr size_t kRangeRun = 512;
// Runs one range take applies on the main loop when more answers keep coming (a turn of
// some 2,048 blocks; the loop's other work goes between the turns).
inline constexpr size_t kRangeRunsPerTake = 4;
// A range backlog from this many heights on is a deep catch-up: blocks go onto the chain
// without the braid, which is seeded afresh once the backlog is small again.
inline constexpr uint64_t kDeepCatchUp = 32769;
// A selected tip this far below the chain re-seeds the braid (certificate fork choice).
inline constexpr uint64_t kBraidBehindReseed = 8;
// The "🔴 rr-backfill(braid)" line: the 1st, 65th, 129th ... failed run.
inline constexpr uint64_t kRangeErrorLineEvery = 64;
// Gossip blocks whose sender is remembered for the verdict on their body.
inline constexpr size_t kSendersKept = 4096;
// Distinct peers whose answers fail to continue the tip (parent-hash mismatches, with no
// block applied between them) that roll a follower back through its reorganisation ring.
inline constexpr uint32_t kReorgStrikes = 2;

class DagPorts {
 public:
  virtual ~DagPorts() = default;
  virtual Instant now() = 0;
  // The connected peers' ids (text form), in the swarm's order.
  virtual std::vector<std::string> connected_peers() = 0;
  // Asks `peer` for these blocks by hash; the answer comes back through take_fetched.
  virtual void fetch_parents(const std::string& peer, std::vector<vesk_core::Hash32> hashes) = 0;
  virtual vesk_core::Result<void, std::string> publish(const char* topic, vesk_core::Bytes data) = 0;
  // After blocks were applied and their records landed: the API's height, state change
  // and tip proof.
  virtual void applied(const ormek_pipeline::block::ChainTip& tip) = 0;
  // The committee vote after a block entered the braid at `height`, when this node casts
  // one (vote_held, spine_vote or FinalityWire::on_block); not asked while GRANDPA runs.
  virtual std::optional<vesk_core::Bytes> vote(ormek_deruvarav::Braid& /*braid*/, const ormek_pipeline::dag::BodyStore& /*bodies*/,
                                               const ormek_pipeline::block::ChainTip& /*tip*/, uint64_t /*height*/,
                                               const vesk_core::Hash32& /*hash*/) {
    return std::nullopt;
  }
  // The finality gate after every such block (apply_finality_gate).
  virtual void finality_gate(ormek_deruvarav::Braid& /*braid*/, const ormek_pipeline::dag::BodyStore& /*bodies*/) {}
  // A gossip block of `producer` at `height` was parked for missing parents: besides the
  // parent fetch, the braid gap range from the next height is asked for (the shared
  // catch-up gate, the producer's best peer, a gap-fill permit).
  virtual void braid_gap(uint64_t /*height*/, const vesk_core::Hash32& /*producer*/) {}
  // A follower rolls back to `height`: the chain log keeps only its records up to it, and
  // the range window asks again from the height after it. An error text leaves the tip
  // where it is.
  virtual vesk_core::Result<void, std::string> rewind_log(uint64_t /*height*/) {
    return vesk_core::Err(std::string("the chain log cannot be cut here"));
  }
};

struct DagRoadConfig {
  uint64_t max_bodies = ormek_pipeline::dag::kDefaultMaxBodies;  // ORMEK_DAG_MAX_BODIES
  bool topology_enforce = false;                 // ORMEK_TOPOLOGY_ENFORCE
  bool mint_on_broken_spine = false;             // ORMEK_MINT_ON_BROKEN_SPINE
};

// What the road did since boot (the heartbeat and status lines print them).
struct DagCounters {
  uint64_t received = 0;        // gossip blocks decoded
  uint64_t applied = 0;         // blocks the drains applied
  uint64_t order_skipped = 0;   // drained blocks that did not continue the tip
  uint64_t apply_failed = 0;    // drained blocks whose body failed (refused)
  uint64_t below_final = 0;
  uint64_t rejected = 0;        // braid rejections
  uint64_t precheck_refused = 0;
  uint64_t txs = 0;             // tx_count of every gossip block that reached the checks
  uint64_t fetched_answers = 0; // by-hash answers taken
  uint64_t parent_asks = 0;     // parent fetches asked
  uint64_t broken = 0;          // minting ticks skipped on a broken frontier path
  uint64_t frontier_refused = 0;
  uint64_t backfilled = 0;      // blocks applied from range answers (and drains after them)
  uint64_t range_errors = 0;    // range runs that stopped at a block that failed
};

struct TopologyCounters {
  uint64_t match = 0, mismatch = 0, insufficient = 0, nowindow = 0, incomplete = 0;
  uint64_t witnessed = 0;
  bool warmup_noted = false, gap_noted = false;
};

// The last frontier a minting tick built.
struct FrontierReport {
  std::optional<std::string> reason;
  uint64_t selected_height = 0, walked = 0, applied = 0, next_height = 0;
};

// What a producer mints on in DAG mode.
struct MintBase {
  ormek_pipeline::block::ChainTip tip;                        // the frontier
  std::vector<vesk_core::Hash32> merge_parents;
  std::optional<vesk_core::Hash32> topology;  // the commitment for a block at tip.next_height()
};

class DagRoad {
 public:
  // Seeds the braid from the tip's window (dag_seed_braid writes its lines). The log
  // holds every block the tip holds; `ports` outlives the road.
  DagRoad(DagRoadConfig cfg, ormek_pipeline::chain::ProducerGate gate, ChainLogAppend* log, DagPorts* ports,
          const ormek_pipeline::block::ChainTip& tip, std::FILE* err);
  // The intake's certified-header hook reads this road's braid.
  DagRoad(const DagRoad&) = delete;
  DagRoad& operator=(const DagRoad&) = delete;

  // A record offered on the gossip road through the intake: what became of it (Applied
  // when the drain settled it at once, Held while it waits in the braid).
  ormek_pipeline::intake::Verdict offer(vesk_core::ByteSpan payload, const ormek_pipeline::intake::Origin& origin, ormek_pipeline::block::ChainTip& tip);
  // One message on the blocks topic from `from` (peer id text): offer on the gossip road;
  // with `checks`, only the header is read and gated here and the body goes to the
  // workers (a refusal by the cap, the front or the gate is taken now, as offer takes it).
  void on_gossip_block(vesk_core::ByteSpan payload, const std::string& from, ormek_pipeline::block::ChainTip& tip);
  // A gossip record the workers checked, taken as offer takes it: a body that did not
  // decode is refused, one whose events fail its transition is refused and blamed on its
  // sender without entering the braid (a genuine body under that header is taken later as
  // any other), any other goes through the intake into the braid. A failing body's cost
  // (the worker's and this call's) is charged to its sender in `body_cpu`.
  ormek_pipeline::intake::Verdict take_checked(BodyChecks::Checked checked, ormek_pipeline::block::ChainTip& tip);
  // One answer to a by-hash request.
  void take_fetched(std::vector<ormek_chain_log::block::Block> blocks, ormek_pipeline::block::ChainTip& tip);
  // One range answer (checked by its task). `target` is the highest height heard of. The
  // blocks wait in the range buffer and go onto the chain in runs of consecutive heights
  // from the next height, each record through the chain-log rule; while the backlog is
  // small each applied block also enters the braid (its parents trusted), and the braid
  // is re-seeded after a deep catch-up, when its selected tip fell behind the chain
  // (certificate fork choice) or after 5,000 rejections with progress. Then the drain.
  // A failing run never halts the node: its block is dropped and the height asked again
  // (refused_range_height); a genuine header over a body that fails blames `from`
  // through the intake, however many peers send it;
  // with the reorganisation ring, parent-hash mismatches from kReorgStrikes distinct peers
  // (each block's own sender: `from` for this answer's) roll the tip back to a checkpoint below the fork, never
  // below the finalized height.
  // `records`, when not empty, holds for each block the chain-log record it was decoded
  // from (an empty entry where there is none): those bytes are what the log receives for
  // that block, so the run is not encoded again.
  // `more`, when given, is asked before each run for the next answer already waiting
  // (its blocks, records and sender; false when none waits): those blocks wait beside the others
  // at once, so answers that arrive while a deep catch-up applies thousands of blocks
  // are not left queued, charged to their sender, until it is done. At most `max_runs`
  // runs apply in one call (the rest wait for range_run_ready's next call), so one call
  // never holds the caller's loop for a whole catch-up. A block that fails is blamed on
  // the peer that sent it, whichever answer's turn applies it.
  using MoreRange = std::function<bool(std::vector<ormek_chain_log::block::Block>&, std::vector<vesk_core::Bytes>&,
                                       std::string&)>;
  void take_range(std::vector<ormek_chain_log::block::Block> blocks, uint64_t target, ormek_pipeline::block::ChainTip& tip,
                  std::vector<vesk_core::Bytes> records = {}, const std::string& from = {}, const MoreRange& more = {},
                  size_t max_runs = SIZE_MAX);
  // A run waits at the next height and the log takes records: take_range (with no new
  // blocks) would apply it.
  bool range_run_ready(const ormek_pipeline::block::ChainTip& tip) const;

  // A minting tick's frontier, merge parents and topology commitment. None when the path
  // to the selected tip is broken (the missing block is asked for, "⛔ not minting" every
  // 256th time) or when the log still lacks an applied record.
  std::optional<MintBase> mint_base(const ormek_pipeline::block::ChainTip& tip);
  // The block the tick minted on mint_base: into the braid and the store, its settled
  // work tracked, then the drain. The tick has put the block's own record into the raw
  // cache just before (the bytes it publishes, decoding to `b`); the store names that
  // entry as the body's origin, so the drain logs those bytes without decoding them.
  void own_block(ormek_chain_log::block::Block b, const vesk_core::Hash32& hash, std::vector<ormek_pipeline::dag::SettledRef> settled,
                 ormek_pipeline::block::ChainTip& tip);
  // The same with the entry's number as the tick got it from remember_raw_numbered. The
  // block enters through the intake on the mint's road (the gate on its header first).
  void own_block(ormek_chain_log::block::Block b, const vesk_core::Hash32& hash, std::vector<ormek_pipeline::dag::SettledRef> settled,
                 ormek_pipeline::block::ChainTip& tip, ormek_pipeline::dag::RawOrigin origin);
  // Finality after a block entered the braid: with GRANDPA the preferred block and the
  // pending final re-applied; otherwise the committee vote published; then the gate.
  void finality(uint64_t height, const vesk_core::Hash32& hash, ormek_pipeline::block::ChainTip& tip);
  // Drains what the braid holds as final (retrying the log first).
  void drain(ormek_pipeline::block::ChainTip& tip);
  // Retries the records the log lacks; true when it lacks none (then an owed state
  // change has been published).
  bool retry_log(ormek_pipeline::block::ChainTip& tip);

  // The API's DAG view: the braid's last 200 blocks and its GHOSTDAG k.
  ormek_api::shapes::DagSnapshot summary(uint64_t now_ms) const;
  // The "🕸 braid:" status line (without the newline).
  std::string status_line(const ormek_pipeline::block::ChainTip& tip) const;
  // A block by hash for peers' by-hash requests: the body store, then the tip's window.
  std::optional<ormek_chain_log::block::Block> lookup(const vesk_core::Hash32& hash, const ormek_pipeline::block::ChainTip& tip) const;
  // The settle step of a producer that was told to stop, `elapsed_ms` after the signal:
  // drains, then none while the selected tip (a stored body) is not applied yet and the
  // grace has not run out; otherwise the closing line, "frontier fully settled" or the
  // number of blocks left "NOT certified" (without the newline).
  std::optional<std::string> settle_step(ormek_pipeline::block::ChainTip& tip, uint64_t elapsed_ms, uint64_t grace_ms);

  // Heights seen from peers and not applied yet (0 when none).
  uint64_t behind(const ormek_pipeline::block::ChainTip& tip) const {
    return highest_seen >= tip.next_height() ? highest_seen - tip.next_height() + 1 : 0;
  }

  // The reading, the producer gate and the verdict on refused bodies (its blame hook is
  // the node's one place that scores a peer for a block).
  ormek_pipeline::intake::BlockIntake intake;
  ormek_deruvarav::Braid braid;
  ormek_pipeline::dag::BodyStore bodies;
  // The gossiped bodies' (and their raw records') charges to their senders, by hash.
  ormek_relays::held::Ledger<vesk_core::Hash32> held_bodies;
  ormek_pipeline::dag::MintTracking tracking;
  // Destroys the drain's pruned bodies and replaced ledgers off the main task.
  ormek_pipeline::dag::LateFree late_free;
  ormek_relays::parent_fetch::InFlight in_flight;
  ormek_relays::topology::PeerProducerAffinity affinity;
  // The feature bridges that forget the work a drained own block settled.
  std::vector<ormek_pipeline::dag::SettleBridge*> bridges;
  // GRANDPA: set when it runs (GrandpaNode::set_preferred, held to the applied tip); the
  // pending final is the one position 7 keeps.
  std::function<void(const ormek_deruvarav::Braid&, const ormek_pipeline::block::ChainTip&)> grandpa_preferred;
  ormek_grandpa::grandpa_node::PendingFinal pending_final;

  DagCounters counters;
  TopologyCounters topo;
  std::optional<FrontierReport> last_frontier;  // none before the first minting tick
  std::deque<vesk_core::Hash32> recent_accepted;  // newest four accepted from gossip
  // Range blocks above the next height, each with the record it was received in and its
  // charge to the peer that sent it.
  ormek_pipeline::intake::HeldBlocks range_pending;
  // The follower reorganisation ring (ORMEK_FOLLOWER_REORG=1); its strikes count the
  // parent-hash mismatches of range runs in a row.
  std::optional<ormek_pipeline::chain::follower_reorg::ReorgRing> reorg;
  bool deep_catch_up = false;
  uint64_t highest_seen = 0;
  // The lowest height of a range block refused since the loop last took it: asked again.
  std::optional<uint64_t> refused_range_height;
  // The peer whose range body was last refused (catch-up asks it last), and that verdict.
  std::string body_refused_from;
  std::optional<ormek_pipeline::intake::Verdict> last_refusal;
  std::string node_id;
  // The operator alert for a certified header no body reaches (tests capture it).
  std::function<void(const vesk_codec::JsonValue&)> alert = fire_chain_event;
  Instant loop_start;
  // The workers of the gossip bodies (none: on_gossip_block decodes in the call).
  std::shared_ptr<BodyChecks> checks;
  uint64_t checks_full = 0;      // gossip records dropped: their sender had kPerPeer in check
  uint64_t bodies_refused = 0;   // gossip bodies the workers refused (events or decoding)
  // What failing bodies cost each peer, and who is told of a peer past the cap.
  FailedBodyCpu body_cpu{std::chrono::milliseconds(vesk_p2p::PeerBudget{}.max_failed_body_cpu_ms)};
  std::function<void(const std::string& peer)> over_cpu;

 private:
  class RuleSink;
  class GossipLedger;
  class OwnLedger;

  // The operator line and the alert a refused body's verdict carries, when due; `from`
  // names the road in the alert.
  void tell_operator(const ormek_pipeline::intake::Verdict& v, std::string_view from, const std::string& why);
  // own_block once the intake read the block.
  void take_own(ormek_chain_log::block::Block b, const vesk_core::Hash32& hash, std::vector<ormek_pipeline::dag::SettledRef> settled,
                ormek_pipeline::block::ChainTip& tip, ormek_pipeline::dag::RawOrigin origin);
  // The first peer a gossip block came from, until its body applied or failed (bounded:
  // the oldest are forgotten).
  void note_sender(const vesk_core::Hash32& hash, const std::string& from);
  ormek_pipeline::intake::Verdict take_gossip(ormek_chain_log::block::Block&& b, const vesk_core::Hash32& hash, vesk_core::Bytes payload,
                              const std::string& from, ormek_pipeline::block::ChainTip& tip);
  // A copy of a block whose body is stored, or a version refused before.
  bool known_copy(const vesk_core::Hash32& hash, const ormek_chain_log::block::Block& b) const;
  // False when the block is to be dropped (a mismatch under enforcement).
  bool topology_check(const ormek_chain_log::block::Block& b, const std::string& from);
  // `origin`: the raw cache entry the body was decoded from, if any.
  void store(const vesk_core::Hash32& hash, ormek_chain_log::block::Block b, ormek_pipeline::dag::RawOrigin origin = std::nullopt);
  void restore(const vesk_core::Hash32& hash, ormek_chain_log::block::Block b, ormek_pipeline::block::ChainTip& tip,
               ormek_pipeline::dag::RawOrigin origin = std::nullopt);
  void on_rejected(const std::string& from, uint64_t height, const std::string& reason, const ormek_pipeline::block::ChainTip& tip);
  // Asks a peer for the hashes the in-flight table lets through now.
  void ask(const std::vector<vesk_core::Hash32>& hashes, const std::optional<vesk_core::Hash32>& producer);
  // The parent fetch of a parked block: the hashes it waits for that are not parked
  // themselves (else the braid's whole missing list), and refused blocks built on.
  void ask_missing(std::vector<vesk_core::Hash32> missing, const std::optional<vesk_core::Hash32>& producer);
  ormek_pipeline::dag::RankFn rank() const;
  // One run of range blocks from the next height; false when none was ready or it failed
  // (`mismatch` tells whether it failed on a parent-hash mismatch).
  // `mismatch` takes the sender of a block whose parent hash did not match; a block whose
  // sender is not known is `from`'s.
  bool apply_range_run(uint64_t target, ormek_pipeline::block::ChainTip& tip, std::optional<std::string>& mismatch,
                       const std::string& from);
  // A range block waits at its height (with its received record, when there is one):
  // replacing what waits there, or only as a new candidate within reach of `next`.
  void hold_range_block(uint64_t next, ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record, bool replace,
                        const std::string& from);
  // An answer's candidates into the range buffer (take_range's first step).
  void hold_range(std::vector<ormek_chain_log::block::Block>& blocks, std::vector<vesk_core::Bytes>& records,
                  const ormek_pipeline::block::ChainTip& tip, const std::string& from);
  // A parent-hash mismatch of a range run: a strike; the third rolls back through the ring.
  void follower_reorg(ormek_pipeline::block::ChainTip& tip, const std::string& from);
  void reseed(ormek_pipeline::block::ChainTip& tip);

  DagRoadConfig cfg_;
  ChainLogAppend* log_;
  DagPorts* ports_;
  std::FILE* err_;
  uint64_t log_next_;       // the height of the next record the log rule takes
  bool publish_owed_ = false;
  uint64_t reanchor_rejected_ = 0, reanchor_next_ = 0;
  uint64_t held_sweeps_ = 0;
  std::map<vesk_core::Hash32, std::string> senders_;
  std::deque<vesk_core::Hash32> sender_order_;
  // The verdicts on bodies the drains refused since the gossip block in hand came in.
  std::vector<std::pair<vesk_core::Hash32, ormek_pipeline::intake::Verdict>> drained_refusals_;
};

}  // namespace ormek_node::arms
