// The main loop's arms: the composition point of the loop's subsystems, each owning its
// state and handed only the loop state it needs per call.
//   GossipRouter   the swarm's events, by topic, within the heartbeat's per-peer shares
//   CatchUp        range catch-up: window top-up, requests from gossip, position 10
//   FinalityDriver committee votes and GRANDPA (positions 7 and 8)
//   ReleaseWorker  release announcements, off the loop
//   BackfillServer peers' range and by-hash requests
// beside the roads a block takes: the produce tick (producer; the settle step on a stop
// signal), GossipBlocks on a straight-line node, the DagRoad on a DAG-mode node
// (`NodeArmsInputs::dag`: gossip blocks, by-hash answers at position 9, range answers,
// the producer's own blocks; peers' by-hash requests are served from its store; its
// summary at position 1 goes to the API; the settle step waits for the node's own blocks
// to become final, at most the shutdown grace). RoadPorts is the tick's and the road's
// outside world. The chain-log rule (ChainLogAppend) is shared by every road.
//
// Owner: the main loop task. The swarm, mempool and API handles are thread-safe on their
// own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ormek_node/arms/chain_log_append.hpp"
#include "ormek_node/arms/dag_road.hpp"
#include "ormek_node/arms/catch_up.hpp"
#include "ormek_node/arms/finality_driver.hpp"
#include "ormek_node/arms/gossip_router.hpp"
#include "ormek_node/arms/road_ports.hpp"
#include "ormek_grandpa/finality_intake.hpp"
#include "ormek_node/arms/gossip_blocks.hpp"
#include "ormek_node/arms/launch_money_api.hpp"
#include "ormek_node/arms/mempool_keeper.hpp"
#include "ormek_relays/range_tasks.hpp"
#include "ormek_node/arms/produce_tick.hpp"
#include "ormek_node/arms/queue_hand_over.hpp"
#include "ormek_node/arms/releases.hpp"
#include "ormek_node/arms/request_dispatch.hpp"
#include "ormek_node/arms/status_report.hpp"
#include "ormek_header/handshake_forms.hpp"
#include "ormek_node/runtime/main_loop.hpp"
#include "vesk_p2p/network/events.hpp"

namespace boost::asio {
class io_context;
}

namespace vesk_p2p::network {
class NetworkManager;
}

namespace ormek_relays::serve_read {
class BackfillServer;
}

namespace ormek_api::mining {
class MiningBridge;
}
namespace ormek_api::court {
class CourtBridge;
}

namespace ormek_node::arms {

struct NodeArmsInputs {
  std::shared_ptr<vesk_p2p::network::NetworkManager> swarm;
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool;
  std::shared_ptr<MoneyApi> api;  // empty without ORMEK_MONEY_API
  // The data directory's mempool journal, which the API appends to (empty: none); the
  // keeper reads it back at the start and lets go of what the chain applied.
  std::shared_ptr<mempool_journal::Journal> journal;
  // The shielded submission queue the node created at start-up (empty: none); a producer
  // mints its work.
  std::shared_ptr<ormek_api::shielded::ShieldedBridge> shielded;
  // The wallet-signed queues around the shielded one, in hand-over order (ProduceTick::attach_queues).
  std::vector<HandOverQueue> queues_before_shielded, queues_after_shielded;
  // The node's one mining bridge (empty: none); a producer publishes its frontier to it
  // and mints with its solves.
  std::shared_ptr<ormek_api::mining::MiningBridge> mining;
  // The ledger copy the shielded queue's pool view reads, refreshed after applied blocks
  // with or without an API (the API's refresh stores into the same copy).
  std::shared_ptr<ormek_api::LedgerCopy> ledger;
  // The node's one privacy court (empty: none): every block applied to the chain, by
  // any road, is recorded into its archive.
  std::shared_ptr<ormek_api::court::CourtBridge> court;
  ormek_pipeline::chain::ProducerGate gate;
  ProduceConfig produce;
  bool may_mint = true;
  std::string node_id;  // named in the divergence alert
  // Sent with every range request.
  std::shared_ptr<const ormek_header::aux::EphemeralSessionHandshakeV0> handshake;
  // Stem hops and gossip transactions go here; a default sender drops them (counted).
  ormek_relays::dandelion_relay::CmdSender relay;
  std::shared_ptr<ormek_relays::wg_relay::HelloWorker> hello;  // empty without a WireGuard relay
  boost::asio::io_context* io = nullptr;          // runs the hello exchange with a new peer
  // Release handling's executable, keys and downloads; the process's own when empty.
  std::optional<ReleasePorts> releases;
  std::FILE* out = stdout;
  // Wakes the loop driver from any thread: a range batch is ready, or a peer's backfill
  // request waits. Empty: they wait for the next interval.
  std::function<void()> wake;
  uint64_t fetch_chunk = ormek_relays::range_tasks::kChunkMax;           // ORMEK_FETCH_CHUNK as read at boot
  uint64_t fetch_inflight = ormek_relays::range_tasks::kDefaultInflight;  // ORMEK_FETCH_INFLIGHT
  bool backfill_raw = true;                                // ORMEK_BACKFILL_RAW
  std::optional<uint64_t> backfill_max_bytes;              // ORMEK_BACKFILL_MAX_BYTES (raw only)
  // The backfill server's cache budgets, sized at boot from the node's memory ceiling.
  uint64_t serve_finalized_bytes = 64ull << 20;
  uint64_t serve_hot_bytes = 16ull << 20;
  ormek_relays::range_tasks::SyncReport sync;                            // the API's sync queue
  // Replaces the range tasks' network and clock (tests); the swarm's otherwise.
  std::shared_ptr<ormek_relays::range_tasks::TaskPorts> range_ports;
  // The adaptive block rate (a producer with ORMEK_RATE_ADAPTIVE) and the produce period
  // the loop starts with.
  std::optional<ormek_pipeline::mint::RateGovernor> governor;
  std::chrono::microseconds produce_period{0};
  // DAG mode (ORMEK_DAG): blocks take the DAG road; its settings.
  bool dag = false;
  DagRoadConfig dag_cfg;
  // Position 1's receiver: the braid's recent blocks for the API's DAG view (empty: the
  // summary is not taken).
  std::function<void(ormek_api::shapes::DagSnapshot)> dag_view;
  // The loop's monotonic clock (tests move it).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Replaces the swarm's connected peers (tests); the swarm's own when empty.
  std::function<std::vector<vesk_p2p::PeerId>()> peers;
};

class NodeArms final : public runtime::LoopArms {
 public:
  NodeArms(NodeArmsInputs in, runtime::LoopState& st);
  ~NodeArms() override;

  void on_produce_tick(runtime::MainLoop& loop) override;
  // Position 1: the braid's recent blocks to the API's DAG view (DAG mode).
  void on_dag_summary(runtime::MainLoop& loop) override;
  void on_heartbeat(runtime::MainLoop& loop) override;
  // Every stop path: the mempool file with what waits and what own blocks still hold.
  void on_stop(runtime::MainLoop& loop) override;
  // Positions 7 and 8: GRANDPA's reports; 9: one by-hash answer (DAG mode; dropped
  // otherwise); 10: one batch of range blocks.
  bool try_source(int position, runtime::MainLoop& loop) override;
  // After every turn of a node that neither produces nor is halted: the window top-up.
  void top_up(runtime::MainLoop& loop) override;
  // Between turns, on the loop task: the router's early look at the swarm's events, then
  // the gossip bodies the workers checked, in arrival order.
  void serve_pending(runtime::MainLoop& loop);
  // Waits for the gossip bodies still in check and takes their verdicts as serve_pending
  // takes them once woken (tests).
  void settle_body_checks(runtime::MainLoop& loop);

  // The subsystems (tests reach them here).
  GossipRouter& router() noexcept { return *router_; }
  CatchUp& catch_up() noexcept { return *catch_up_; }
  FinalityDriver& finality() noexcept { return *finality_; }
  // The release handling off the loop (tests wait for it to finish its jobs).
  ReleaseWorker& release_worker() noexcept { return releases_; }
  const DispatchCounters& dispatch_counters() const noexcept { return dispatch_->counters(); }
  const GossipBlocks& gossip() const noexcept { return gossip_; }
  const ProduceTick& produce() const noexcept { return produce_; }
  const StatusReport& status() const noexcept { return status_; }
  // The DAG road (none on a straight-line node).
  DagRoad* dag() noexcept { return dag_.get(); }
  // Puts a by-hash answer on the parent-fetch channel as a fetch task does.
  bool offer_fetched(std::vector<ormek_chain_log::block::Block> blocks) {
    return fetched_->try_send(blocks) == ormek_relays::parent_fetch::ResultsChannel::Send::Ok;
  }

 private:
  void start_roads(runtime::LoopState& st);
  // The intakes' blame hook, on either road (a DAG road's certified-header hook is its own).
  void wire_intakes();
  void route_topics();
  void start_server(runtime::LoopState& st);
  void applied(const ormek_pipeline::block::ChainTip& tip);
  // Hands the court every block of the window it has not seen, in order.
  void record_with_court(const ormek_pipeline::block::ChainTip& tip);
  void on_gossip_block(const vesk_p2p::network::app::GossipMessage& msg, runtime::LoopState& st);
  // A straight-line gossip block ahead of the chain shows a gap (next height `before` the
  // block was taken): ask for it by range.
  void ask_straight_gap(uint64_t before, runtime::LoopState& st);
  // The gossip bodies' workers of the road the node runs (none without a swarm).
  BodyChecks* body_checks() const;
  // The checked gossip bodies, in order, each taken by the road (a straight-line one's
  // gap asked for).
  void take_checked_bodies(std::vector<BodyChecks::Checked> checked, runtime::LoopState& st);
  // The settle step on a stop signal; ends the loop once settled.
  void settle_step(runtime::MainLoop& loop);
  // The producer's own hot-path snapshot every ORMEK_SNAPSHOT_EVERY heights.
  void snapshot_when_due(runtime::LoopState& st);
  void announce(runtime::LoopState& st);
  void serve_request(vesk_p2p::network::app::BackfillRequest& req, runtime::LoopState& st);
  // Publishes waiting transactions again on the transactions topic.
  void reannounce(const std::vector<ormek_tx::SignedTx>& txs);

  NodeArmsInputs in_;
  std::FILE* err_;
  ChainLogAppend log_;
  ProduceTick produce_;
  GossipBlocks gossip_;
  std::unique_ptr<CatchUp> catch_up_;
  std::unique_ptr<RoadPorts> ports_;
  std::unique_ptr<DagRoad> dag_;
  // By-hash answers (DAG mode, and the blocks GRANDPA needs).
  std::shared_ptr<ormek_relays::parent_fetch::ResultsChannel> fetched_ = std::make_shared<ormek_relays::parent_fetch::ResultsChannel>(64);
  std::unique_ptr<FinalityDriver> finality_;
  std::unique_ptr<ormek_relays::serve_read::BackfillServer> server_;
  std::unique_ptr<RequestDispatch> dispatch_;  // stems, hellos, gossip transactions
  std::unique_ptr<MempoolKeeper> keeper_;      // the mempool file and the sweep (with a mempool)
  ReleaseWorker releases_;                     // the release handling, off the loop
  std::unique_ptr<GossipRouter> router_;
  StatusReport status_;  // the heartbeat's status lines
  uint64_t served_next_ = 0;  // the next height the backfill server has not seen applied
  uint64_t court_next_ = 0;   // the next height the court has not been handed
  std::vector<uint64_t> court_refused_;  // heights the court refused since the last produce tick
};

}  // namespace ormek_node::arms
