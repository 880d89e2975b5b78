// The main loop's arms on a straight-line node: the produce tick (producer), the settle
// step on a stop signal, and gossip block intake drained from the swarm on each
// heartbeat. Holds the chain-log rule shared by both roads.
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
#include "ormek_node/arms/request_dispatch.hpp"
#include "ormek_header/handshake_forms.hpp"
#include "ormek_node/runtime/main_loop.hpp"
#include "vesk_p2p/network/events.hpp"

namespace vesk_p2p::network {
class NetworkManager;
}

namespace ormek_node::serve_read {
class BackfillServer;
}

namespace ormek_node::arms {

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
  std::FILE* out = stdout;
};

class NodeArms final : public runtime::LoopArms {
 public:
  NodeArms(NodeArmsInputs in, runtime::LoopState& st);
  ~NodeArms() override;

  void on_produce_tick(runtime::MainLoop& loop) override;
  void on_heartbeat(runtime::MainLoop& loop) override;

 private:
  class Ports;
  void applied(const block::ChainTip& tip);
  // Catch-up: one range request at a time for the heights gossip showed we lack.
  void catch_up(runtime::LoopState& st);
  void sync_line(const block::ChainTip& tip);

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
  uint64_t served_next_ = 0;  // the next height the backfill server has not seen applied
  std::optional<vesk_p2p::PeerId> last_source_;
  std::optional<RangeAsk> ask_;
  uint64_t ask_failures_ = 0;
  std::chrono::steady_clock::time_point last_sync_line_{};
  uint64_t sync_line_height_ = 0;
};

}  // namespace ormek_node::arms
