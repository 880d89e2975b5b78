// The producer's tick: decide whether the node may mint now (solo switch, peer grace, sync
// gate), mint one block with the pulled mempool work, encode it, and publish it with the
// block line. On a straight-line chain the block is minted on the chain tip, applied and
// its record appended before it is published. In DAG mode (`dag` set) it is minted on the
// road's frontier with its merge parents and topology commitment, handed to the road
// (braid, body store, drain: the log takes its record once it is final), published, and
// the road's finality step runs. Everything outside the loop is reached through
// ProducePorts so tests drive the tick with fakes and an injected clock.
//
// The frontier fast path (DAG mode): rebuilding the frontier walks and re-applies every
// unsettled own block, each tick. Instead the frontier the last block was minted on is
// advanced by that block and kept, with the braid tip it stands for; the next tick takes
// it when the braid's selected tip is still that block. Every `frontier_verify_every`-th
// reuse is checked against a full rebuild; one disagreement turns the path off for the
// rest of the process.
//
// The shielded bridge (when attached) gives the mint its queued work, is told of the
// mint's permanent refusals, and confirms what an applied own block carried.
//
// Owner: the main loop task (no locking); the bridge locks itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_node/arms/chain_log_append.hpp"
#include "ormek_node/arms/last_signed.hpp"
#include "ormek_node/arms/queue_hand_over.hpp"
#include "ormek_pipeline/chain/check.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_pipeline/mint/held_txs.hpp"
#include "ormek_pipeline/dag/drain.hpp"
#include "ormek_pipeline/mint/rate_governor.hpp"
#include "ormek_emission/controller.hpp"
#include "ormek_tx/mempool.hpp"
#include "ormek_tx/signed_tx.hpp"

namespace ormek_api::shielded {
class ShieldedBridge;
}
namespace ormek_api::mining {
class MiningBridge;
}

namespace ormek_node::arms {

class DagRoad;
struct MintBase;

using Instant = std::chrono::steady_clock::time_point;

inline constexpr const char* kBlocksTopic = "/ormek/g3/blocks";
inline constexpr const char* kFinalityVotesTopic = "/ormek/g3/finality-votes";
// Transactions pulled per minting tick when no generator count is set.
inline constexpr uint64_t kDefaultMempoolPull = 256;

struct NetView {
  size_t connected = 0;
  std::optional<uint64_t> best_reported;  // highest height a peer reported
};

class ProducePorts {
 public:
  virtual ~ProducePorts() = default;
  virtual NetView net_view() = 0;
  virtual Instant now() = 0;
  virtual uint64_t unix_ms() = 0;
  // ORMEK_SOLO_MINT, read on every tick.
  virtual bool solo_mint() = 0;
  // Up to `max` transactions from the mempool, with the ids it computed at admission
  // where it keeps them (empty ids: the tick hashes the transactions).
  virtual ormek_tx::PulledTxs pull_mempool(uint64_t max) = 0;
  // The mempool's length, the rate governor's backlog.
  virtual uint64_t mempool_len() { return 0; }
  // Pulled transactions that no block will carry after all: back to the front of the
  // mempool, in their order.
  virtual void return_mempool(ormek_tx::PulledTxs /*txs*/) {}
  // Pulled transactions that a settled block applied: the mempool forgets them.
  virtual void forget_mempool(const std::vector<vesk_core::Hash32>& /*ids*/) {}
  // ORMEK_EMISSION_CHAINWIDE, read on every minting tick.
  virtual bool emission_chainwide() { return false; }
  virtual vesk_core::Result<void, std::string> publish(const char* topic, vesk_core::Bytes data) = 0;
  // After blocks were applied: the API's height and ledger copy.
  virtual void applied(const ormek_pipeline::block::ChainTip& tip) = 0;
  // The mining tip moved to a new height: the API's tip event (height, Unix ms).
  virtual void tip_published(uint64_t /*height*/, uint64_t /*ts_ms*/) {}
  // A finality vote for the block just minted, when this node votes on it.
  virtual std::optional<vesk_core::Bytes> vote(uint64_t /*height*/, const vesk_core::Hash32& /*hash*/) {
    return std::nullopt;
  }
};

struct ProduceConfig {
  uint64_t grace_ms = 4000;
  uint64_t sync_margin = 8;
  uint64_t sync_wait_s = 20;
  uint64_t txgen = 0;
  uint64_t feed_every = 1;
  bool sync_gate = false;  // armed on DAG-mode nodes
  bool emission_chainwide = false;  // the boot's setting: feed settled heights to the controller
  std::string prod_tag = "P";
  bool frontier_fast = true;             // ORMEK_FRONTIER_FAST
  uint64_t frontier_verify_every = 256;  // ORMEK_FRONTIER_VERIFY_EVERY (0 counts as 256)
  bool mint_profile = false;             // ORMEK_MINT_PROFILE
  bool mining_gated = false;             // ORMEK_MINING_GATED: no block without a credited solve
  // A DAG block whose record body (MessagePack bytes) is at least this large has its
  // zstd step run beside the loop and is published after the next mint (or the next
  // tick, or the settling shutdown): zstd takes some 2 ms a MiB, and a smaller block's
  // record is made inline, so a quiet chain publishes each block within its own tick.
  size_t defer_record_from = size_t{1} << 20;
};

// What the frontier fast path did since boot.
struct FrontierCounters {
  uint64_t reused = 0;      // ticks that minted on the kept frontier
  uint64_t rebuilt = 0;     // full frontier builds (DAG mode)
  uint64_t verified = 0;    // reuses checked against a full rebuild
  uint64_t mismatches = 0;  // checks that disagreed (the first turns the path off)
};

// The frontier the last own block was minted on, advanced by that block, and the braid
// tip (that block's hash) it stands for.
struct CachedFrontier {
  ormek_pipeline::block::ChainTip tip;
  vesk_core::Hash32 built_for{};
};

// The mint-tick self-profile (ORMEK_MINT_PROFILE=1): the produce tick adds its frontier
// and settle-and-drain time, the request handler its inline-serve time; the serve path's
// statistics print the averages (at most every 10 s) and start the sums again.
// Owner: the main loop task (the tick and the inline serving both run there).
struct MintProfile {
  static constexpr std::chrono::seconds kEvery{10};
  bool on = false;  // ORMEK_MINT_PROFILE
  uint64_t ticks = 0, frontier_us = 0, settle_drain_us = 0, inline_serve_us = 0;
  Instant last{};

  // The "⏱ mint-tick self-profile" and "⏱ frontier fast path" lines (without newlines)
  // when the profile is on and kEvery has passed since `last`; the sums then restart.
  std::optional<std::string> report(Instant now, bool fast, const FrontierCounters& c);
};

// The sync gate: may a producer whose next height is `next` mint while peers report
// heights? A lag above the margin waits, unless the next height has not moved for the
// sync wait: a peer's unsigned heartbeat must not stop a producer for good.
class SyncGate {
 public:
  SyncGate(Instant boot, uint64_t margin, uint64_t wait_s) : boot_(boot), margin_(margin), wait_s_(wait_s) {}
  // True when minting may go on; writes the waiting lines (1st, 257th, ... waiting tick).
  bool pass(const NetView& net, uint64_t next, Instant now, std::FILE* err);
  uint64_t waits() const noexcept { return waits_; }

 private:
  void count_wait(std::FILE* err, const std::string& line);

  Instant boot_;
  uint64_t margin_, wait_s_;
  uint64_t waits_ = 0;
  std::optional<uint64_t> progress_next_;
  Instant progress_at_{};
  bool gave_up_ = false;
  uint64_t gave_up_best_ = 0;
};

struct ProduceTick {
  ProduceTick(ProduceConfig cfg, ormek_pipeline::chain::ProducerGate gate, Instant boot, ChainLogAppend* log, std::FILE* out,
              std::FILE* err);

  // One tick with minting open or not (`minting_open` is the loop's flag). Returns the
  // height of the block minted, if any.
  std::optional<uint64_t> tick(ormek_pipeline::block::ChainTip& tip, bool& minting_open, ProducePorts& ports);
  // The produce period the rate governor asked for during the last tick, if it changed;
  // the loop re-creates its produce interval with it. Taking it clears it.
  std::optional<std::chrono::microseconds> take_new_period() { return std::exchange(new_period_, std::nullopt); }

  // Publishes a DAG block whose record was still being compressed when its tick ended,
  // waiting for it, and runs the road's finality step for it (the settling shutdown
  // calls this; the tick itself does it once the next block is minted).
  void flush_deferred(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports);

  // The "📦" block line (without the newline).
  static std::string block_line(const ormek_chain_log::block::Block& b, const vesk_core::Hash32& hash, const std::string& prod_tag);

  ProduceConfig cfg;
  ormek_pipeline::chain::ProducerGate gate;
  ChainLogAppend* log;
  std::FILE* out;
  std::FILE* err;
  bool may_mint = true;  // false when the own key is not pinned (said once at boot)
  // The floor of heights this producer may sign and the file that keeps it (none: no
  // guard, as in tests without a home directory).
  std::optional<LastSigned> last_signed;
  std::optional<Instant> grace_start;
  SyncGate sync;
  Instant loop_start;
  uint64_t produced = 0;
  uint64_t txs_total = 0;
  // The adaptive block rate (a producer with ORMEK_RATE_ADAPTIVE); `period` is the produce
  // interval's current period.
  std::optional<ormek_pipeline::mint::RateGovernor> governor;
  std::chrono::microseconds period{0};
  // The adaptive emission controller (none when adaptive emission is off): it sets each
  // block's reward and is saved in `emission_dir` every 32nd height, off the loop.
  ormek_emission::EmissionController* emission = nullptr;
  std::filesystem::path emission_dir;
  std::optional<uint64_t> emission_fed;  // the settled-height feed's watermark
  // The DAG road on a DAG-mode node (none on a straight-line chain); it outlives the tick.
  DagRoad* dag = nullptr;

  // The frontier fast path: ORMEK_FRONTIER_FAST (cleared for good by a mismatch) and
  // ORMEK_FRONTIER_VERIFY_EVERY (0 counts as 256), the kept frontier and the counters.
  bool frontier_fast = true;
  uint64_t frontier_verify_every = 256;
  std::optional<CachedFrontier> frontier_cache;
  FrontierCounters frontier_counters;
  MintProfile profile;
  // DAG mode: the transactions of own blocks that are not final yet.
  ormek_pipeline::mint::HeldTxs held;
  // Lets go of the held blocks the settled chain `tip` has passed: the applied are
  // forgotten, the rest go back to the mempool. The tick calls it first.
  void release_held(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports);

  // The shielded submission queue: its work goes into each block and, in DAG mode, the
  // road's drain confirms what an own block carried. Call after `dag` is set.
  void attach_shielded(std::shared_ptr<ormek_api::shielded::ShieldedBridge> bridge);
  // The wallet-signed queues, handed over in list order around the shielded queue's work:
  // `before` ahead of it (native send, nation), `after` behind it (native bridge,
  // exchange, stablecoin, stablecoin bridge). Call after `dag` is set and before
  // attach_shielded (the road's drain confirms in that order).
  void attach_queues(std::vector<HandOverQueue> before, std::vector<HandOverQueue> after);
  const std::shared_ptr<ormek_api::shielded::ShieldedBridge>& shielded() const noexcept { return shielded_; }

  // The mining bridge: each minting tick publishes the frontier to it and takes the
  // credited solve (or else the share pool) the block pays.
  void attach_mining(std::shared_ptr<ormek_api::mining::MiningBridge> bridge) { mining_ = std::move(bridge); }

 private:
  // The tick's steps, each ending the tick with false: the gates (solo switch, peer
  // grace, sync gate, a blocked log), the gather (the frontier to build on, the
  // mempool's and the shielded queue's work), the mint (halved until the body fits),
  // the encode (the record, or its deferral), the settle (into the road, or applied and
  // appended on the tip) and the publish (counters, lines, records, the vote).
  struct Work;
  bool pass_gates(ormek_pipeline::block::ChainTip& tip, bool& minting_open, ProducePorts& ports, Work& w);
  bool build_on(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w);
  bool gather(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w);
  bool mint_block(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w);
  bool encode(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w);
  void defer_record(Work& w);
  bool settle(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w);
  void settle_on_road(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w);
  void keep_frontier(Work& w);
  bool settle_on_tip(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w);
  void publish_block(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w);
  // The mempool's candidates that `keep` does not keep go back to the mempool.
  void give_back(Work& w, ProducePorts& ports, const std::function<bool(const vesk_core::Hash32&)>& keep);
  // Step 7: the kept frontier when the braid still stands on it (verified every Nth
  // time); none when it is to be built in full.
  std::optional<MintBase> reuse_frontier(const ormek_pipeline::block::ChainTip& tip);
  MintBase base_on(ormek_pipeline::block::ChainTip frontier) const;
  void publish_records(const std::vector<ChainLogAppend::Record>& recs, ProducePorts& ports);
  void steer_rate(ProducePorts& ports);
  // `chain` is the applied chain (the settled-height feed), `on` what the block is minted
  // on (its ledger's supply).
  std::optional<ormek_emission::u128> emission_reward(const ormek_pipeline::block::ChainTip& chain, const ormek_pipeline::block::ChainTip& on,
                                                      bool chainwide, uint64_t now_s);
  // A large DAG block's record compressed on a thread of its own while the loop hands the
  // block to the road and mints the next one (produce_tick.cpp).
  struct DeferredRecord;
  class RecordCompressor;
  std::shared_ptr<RecordCompressor> compressor_;
  std::shared_ptr<DeferredRecord> deferred_;
  // The deferred record, published when it is done (or, with `wait`, once it is).
  void publish_deferred(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, bool wait);
  std::optional<std::chrono::microseconds> new_period_;
  std::shared_ptr<ormek_api::shielded::ShieldedBridge> shielded_;
  std::unique_ptr<ormek_pipeline::dag::SettleBridge> shielded_settle_;  // registered with the road's drain
  std::vector<HandOverQueue> queues_before_, queues_after_;
  std::vector<std::unique_ptr<ormek_pipeline::dag::SettleBridge>> queue_settles_;
  // Appends the queues' hand-over to the block's candidates.
  void hand_over_queues(const std::vector<HandOverQueue>& queues, const ormek_pipeline::block::ChainTip& tip, Work& w);
  // Tells every queue which request keys an applied own block carried.
  void confirm_queues(const std::vector<ormek_pipeline::dag::SettledRef>& settled);
  std::shared_ptr<ormek_api::mining::MiningBridge> mining_;
  std::optional<uint64_t> published_tip_;  // the last height handed to the tip event
  // The mining steps after the frontier: publish it, take the credited solve; false
  // when the node is mining-gated and there is none.
  bool take_mining(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w);
  // The attribution row of the block just minted (and the alarm's verdict line).
  void attribute(const ormek_pipeline::block::ChainTip& tip, const Work& w);
};

}  // namespace ormek_node::arms
