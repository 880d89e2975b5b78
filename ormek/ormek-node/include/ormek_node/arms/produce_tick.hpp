// The producer's tick: decide whether the node may mint now (solo switch, peer grace, sync
// gate), mint one block with the pulled mempool work, encode it, and publish it with the
// block line. On a straight-line chain the block is minted on the chain tip, applied and
// its record appended before it is published. In DAG mode (`dag` set) it is minted on the
// road's frontier with its merge parents and topology commitment, handed to the road
// (braid, body store, drain: the log takes its record once it is final), published, and
// the road's finality step runs. Everything outside the loop is reached through
// ProducePorts so tests drive the tick with fakes and an injected clock.
//
// Owner: the main loop task (no locking).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_node/arms/chain_log_append.hpp"
#include "ormek_node/chain/check.hpp"
#include "ormek_node/chain_tip.hpp"
#include "ormek_node/mint/rate_governor.hpp"
#include "ormek_emission/controller.hpp"
#include "ormek_tx/signed_tx.hpp"

namespace ormek_node::arms {

class DagRoad;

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
  virtual std::vector<ormek_tx::SignedTx> pull_mempool(uint64_t max) = 0;
  // The mempool's length, the rate governor's backlog.
  virtual uint64_t mempool_len() { return 0; }
  // ORMEK_EMISSION_CHAINWIDE, read on every minting tick.
  virtual bool emission_chainwide() { return false; }
  virtual vesk_core::Result<void, std::string> publish(const char* topic, vesk_core::Bytes data) = 0;
  // After blocks were applied: the API's height and ledger copy.
  virtual void applied(const block::ChainTip& tip) = 0;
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
  ProduceTick(ProduceConfig cfg, chain::ProducerGate gate, Instant boot, ChainLogAppend* log, std::FILE* out,
              std::FILE* err);

  // One tick with minting open or not (`minting_open` is the loop's flag). Returns the
  // height of the block minted, if any.
  std::optional<uint64_t> tick(block::ChainTip& tip, bool& minting_open, ProducePorts& ports);
  // The produce period the rate governor asked for during the last tick, if it changed;
  // the loop re-creates its produce interval with it. Taking it clears it.
  std::optional<std::chrono::microseconds> take_new_period() { return std::exchange(new_period_, std::nullopt); }

  // The "📦" block line (without the newline).
  static std::string block_line(const block::Block& b, const vesk_core::Hash32& hash, const std::string& prod_tag);

  ProduceConfig cfg;
  chain::ProducerGate gate;
  ChainLogAppend* log;
  std::FILE* out;
  std::FILE* err;
  bool may_mint = true;  // false when the own key is not pinned (said once at boot)
  std::optional<Instant> grace_start;
  SyncGate sync;
  Instant loop_start;
  uint64_t produced = 0;
  uint64_t txs_total = 0;
  // The adaptive block rate (a producer with ORMEK_RATE_ADAPTIVE); `period` is the produce
  // interval's current period.
  std::optional<mint::RateGovernor> governor;
  std::chrono::microseconds period{0};
  // The adaptive emission controller (none when adaptive emission is off): it sets each
  // block's reward and is saved in `emission_dir` every 32nd height, off the loop.
  ormek_emission::EmissionController* emission = nullptr;
  std::filesystem::path emission_dir;
  std::optional<uint64_t> emission_fed;  // the settled-height feed's watermark
  // The DAG road on a DAG-mode node (none on a straight-line chain); it outlives the tick.
  DagRoad* dag = nullptr;

 private:
  void publish_records(const std::vector<ChainLogAppend::Record>& recs, ProducePorts& ports);
  void steer_rate(ProducePorts& ports);
  // `chain` is the applied chain (the settled-height feed), `on` what the block is minted
  // on (its ledger's supply).
  std::optional<ormek_emission::u128> emission_reward(const block::ChainTip& chain, const block::ChainTip& on,
                                                      bool chainwide, uint64_t now_s);
  std::optional<std::chrono::microseconds> new_period_;
};

}  // namespace ormek_node::arms
