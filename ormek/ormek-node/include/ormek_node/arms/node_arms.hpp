// The main loop's arms on a straight-line node: the produce tick (producer), the settle
// step on a stop signal, and gossip block intake drained from the swarm on each
// heartbeat. Holds the chain-log rule shared by both roads.
//
// Each heartbeat takes the swarm's whole event list and handles at most
// kHeartbeatEventCap of them, in queue order; the rest of that batch is discarded
// unhandled (counted only). That bounds one turn's work, and a gossip flood costs no
// memory beyond the swarm's own bounded list: peers re-announce blocks and heights, and
// catch-up fetches what was missed.
//
// Owner: the main loop task. The swarm, mempool and API handles are thread-safe on their
// own.
#pragma once

#include <future>
#include <memory>
#include <optional>

#include "ormek_node/arms/chain_log_append.hpp"
#include "ormek_node/arms/gossip_blocks.hpp"
#include "ormek_node/arms/launch_money_api.hpp"
#include "ormek_node/arms/produce_tick.hpp"
#include "ormek_node/arms/releases.hpp"
#include "ormek_node/arms/request_dispatch.hpp"
#include "ormek_header/handshake_forms.hpp"
#include "ormek_node/runtime/main_loop.hpp"
#include "vesk_p2p/network/events.hpp"

namespace boost::asio {
class io_context;
}

namespace vesk_p2p::network {
class NetworkManager;
}

namespace ormek_node::serve_read {
class BackfillServer;
}

namespace ormek_node::arms {

// Swarm events handled per heartbeat; the rest of the batch is discarded.
inline constexpr size_t kHeartbeatEventCap = 200;
inline constexpr const char* kPeerHeightsTopic = "/ormek/g3/peer-heights";
// Characters of an other-topic payload shown in its line.
inline constexpr size_t kOtherTopicPreview = 120;

struct NodeArmsInputs {
  std::shared_ptr<vesk_p2p::network::NetworkManager> swarm;
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool;
  std::shared_ptr<MoneyApi> api;  // empty without ORMEK_MONEY_API
  chain::ProducerGate gate;
  ProduceConfig produce;
  bool may_mint = true;
  std::string node_id;  // named in the divergence alert
  // Sent with every range request.
  std::shared_ptr<const ormek_header::aux::EphemeralSessionHandshakeV0> handshake;
  // Stem hops and gossip transactions go here; a default sender drops them (counted).
  dandelion_relay::CmdSender relay;
  std::shared_ptr<wg_relay::HelloWorker> hello;  // empty without a WireGuard relay
  boost::asio::io_context* io = nullptr;          // runs the hello exchange with a new peer
  // Release handling's executable, keys and downloads; the process's own when empty.
  std::optional<ReleasePorts> releases;
  std::FILE* out = stdout;
};

// What the heartbeat's event intake did since boot.
struct EventCounters {
  uint64_t handled = 0;    // events taken within the cap
  uint64_t discarded = 0;  // events past the cap of their heartbeat
};

class NodeArms final : public runtime::LoopArms {
 public:
  NodeArms(NodeArmsInputs in, runtime::LoopState& st);
  ~NodeArms() override;

  void on_produce_tick(runtime::MainLoop& loop) override;
  void on_heartbeat(runtime::MainLoop& loop) override;

  const EventCounters& event_counters() const noexcept { return events_; }
  const DispatchCounters& dispatch_counters() const noexcept { return dispatch_->counters(); }
  const GossipBlocks& gossip() const noexcept { return gossip_; }

 private:
  class Ports;
  void applied(const block::ChainTip& tip);
  // Catch-up: one range request at a time for the heights gossip showed we lack.
  void catch_up(runtime::LoopState& st);
  void sync_line(const block::ChainTip& tip);
  void on_event(vesk_p2p::network::SwarmAppEvent& ev, runtime::LoopState& st);
  void other_topic(const vesk_p2p::network::app::GossipMessage& msg);

  struct RangeAsk {
    std::future<vesk_p2p::network::RequestResult> answer;
    std::chrono::steady_clock::time_point deadline;
    std::string peer;
    uint64_t from = 0, to = 0;
  };

  NodeArmsInputs in_;
  ChainLogAppend log_;
  ProduceTick produce_;
  GossipBlocks gossip_;
  std::unique_ptr<Ports> ports_;
  std::FILE* err_;
  std::unique_ptr<serve_read::BackfillServer> server_;
  std::unique_ptr<RequestDispatch> dispatch_;  // stems, hellos, gossip transactions
  ReleasePorts releases_;
  EventCounters events_;
  uint64_t served_next_ = 0;  // the next height the backfill server has not seen applied
  std::optional<vesk_p2p::PeerId> last_source_;
  std::optional<RangeAsk> ask_;
  uint64_t ask_failures_ = 0;
  std::chrono::steady_clock::time_point last_sync_line_{};
  uint64_t sync_line_height_ = 0;
};

}  // namespace ormek_node::arms
