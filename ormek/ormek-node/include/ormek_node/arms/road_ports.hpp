// The outside world of the produce tick and the DAG road on a running node: the swarm
// (peer view, publishing), the mempool, the clocks and settings read per tick, the
// catch-up's peers and requests, by-hash parent fetches, the chain log's cut on a
// rollback, and the finality driver's votes and gate.
//
// Owner: the main loop task; every call comes from the tick or the road on it. The swarm
// and mempool handles are thread-safe on their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ormek_header/handshake_forms.hpp"
#include "ormek_node/arms/dag_road.hpp"
#include "ormek_node/arms/produce_tick.hpp"
#include "ormek_relays/parent_fetch.hpp"
#include "ormek_node/runtime/main_loop.hpp"

namespace boost::asio {
class io_context;
}

namespace ormek_narwhal_mempool {
class MempoolBackend;
}

namespace ormek_node::arms {

class CatchUp;
class FinalityDriver;

class RoadPorts final : public ProducePorts, public DagPorts {
 public:
  struct Inputs {
    std::shared_ptr<vesk_p2p::network::NetworkManager> swarm;
    std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool;
    boost::asio::io_context* io = nullptr;  // runs the parent fetches (none: none asked)
    std::shared_ptr<const ormek_header::aux::EphemeralSessionHandshakeV0> handshake;
    std::shared_ptr<ormek_relays::parent_fetch::ResultsChannel> fetched;  // the parent fetches' answers
    std::function<void(const ormek_pipeline::block::ChainTip&)> applied;    // the API's height and ledger
    std::function<void(uint64_t, uint64_t)> tip_event;                      // the API's tip event (none: none)
  };

  // `catch_up` must outlive the ports; the finality driver is attached once it exists.
  RoadPorts(Inputs in, CatchUp& catch_up, runtime::LoopState& st) : in_(std::move(in)), catch_up_(catch_up), st_(st) {}
  void attach(FinalityDriver* finality) { finality_ = finality; }

  // Both sides.
  Instant now() override { return std::chrono::steady_clock::now(); }
  vesk_core::Result<void, std::string> publish(const char* topic, vesk_core::Bytes data) override;
  void applied(const ormek_pipeline::block::ChainTip& tip) override { in_.applied(tip); }
  void tip_published(uint64_t height, uint64_t ts_ms) override {
    if (in_.tip_event) in_.tip_event(height, ts_ms);
  }

  // The produce tick's side.
  NetView net_view() override;
  uint64_t unix_ms() override;
  bool solo_mint() override;
  ormek_tx::PulledTxs pull_mempool(uint64_t max) override;
  uint64_t mempool_len() override;
  void return_mempool(ormek_tx::PulledTxs txs) override;
  void forget_mempool(const std::vector<vesk_core::Hash32>& ids) override;
  bool emission_chainwide() override;
  std::optional<vesk_core::Bytes> vote(uint64_t height, const vesk_core::Hash32& hash) override;

  // The DAG road's side.
  std::vector<std::string> connected_peers() override;
  void braid_gap(uint64_t height, const vesk_core::Hash32& producer) override;
  vesk_core::Result<void, std::string> rewind_log(uint64_t height) override;
  void fetch_parents(const std::string& peer, std::vector<vesk_core::Hash32> hashes) override;
  std::optional<vesk_core::Bytes> vote(ormek_deruvarav::Braid& braid, const ormek_pipeline::dag::BodyStore& bodies,
                                       const ormek_pipeline::block::ChainTip& tip, uint64_t height,
                                       const vesk_core::Hash32& hash) override;
  void finality_gate(ormek_deruvarav::Braid& braid, const ormek_pipeline::dag::BodyStore& bodies) override;

 private:
  Inputs in_;
  CatchUp& catch_up_;
  runtime::LoopState& st_;
  FinalityDriver* finality_ = nullptr;
};

}  // namespace ormek_node::arms
