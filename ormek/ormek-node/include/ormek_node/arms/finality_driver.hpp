// Committee finality and GRANDPA on the main loop: starts the voter at boot (a DAG node
// with GRANDPA selected; it then votes over the braid from the settled tip on and is
// told the braid's preferred tip), hands its reports (positions 7 and 8) and the
// finality-votes topic to the FinalityIntake, casts this node's committee vote for a
// block it minted or took, and runs the finality gate over the braid.
//
// The braid, body store, in-flight table and pending final are the DAG road's, borrowed
// per call; the wire, certificate slot and tip-proof signer are the node's services.
//
// Owner: the main loop task. The voter's threads share only GrandpaFeeds (own mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ormek_header/handshake_forms.hpp"
#include "ormek_grandpa/finality_intake.hpp"
#include "ormek_node/finality/json_slot.hpp"
#include "ormek_node/runtime/main_loop.hpp"

namespace boost::asio {
class io_context;
}

namespace ormek_node::arms {

class DagRoad;

// The voter's feed the loop reads at `position` (7 and 8), none at any other.
std::optional<ormek_grandpa::GrandpaFeed> grandpa_feed_at(int position);

class FinalityDriver {
 public:
  struct Inputs {
    std::shared_ptr<vesk_p2p::network::NetworkManager> swarm;
    boost::asio::io_context* io = nullptr;  // runs the by-hash fetches (none: no intake)
    std::shared_ptr<const ormek_header::aux::EphemeralSessionHandshakeV0> handshake;
    // Where the by-hash answers for the voter's needed blocks arrive (position 9).
    std::shared_ptr<ormek_relays::parent_fetch::ResultsChannel> fetched;
    std::function<void()> wake;  // after each voter report
  };

  // `dag`: the road on a DAG node (none on a straight line); it outlives the driver.
  FinalityDriver(Inputs in, DagRoad* dag, runtime::LoopState& st);
  FinalityDriver(const FinalityDriver&) = delete;
  FinalityDriver& operator=(const FinalityDriver&) = delete;

  // Positions 7 and 8: one voter report, when one waits.
  bool try_source(int position, runtime::LoopState& st);
  // One message on the finality-votes topic (whatever the halted flag says).
  void on_vote_gossip(vesk_core::ByteSpan payload, const std::string& from, runtime::LoopState& st);

  // The committee vote for a straight-line block just minted, when this node casts one.
  std::optional<vesk_core::Bytes> vote(uint64_t height, const vesk_core::Hash32& hash, runtime::LoopState& st);
  // The committee vote after a block entered the braid (spine vote or the block's own).
  std::optional<vesk_core::Bytes> vote(ormek_deruvarav::Braid& braid, const ormek_pipeline::dag::BodyStore& bodies,
                                       const ormek_pipeline::block::ChainTip& tip, uint64_t height, const vesk_core::Hash32& hash,
                                       runtime::LoopState& st);
  // The finality gate after every such block.
  void gate(ormek_deruvarav::Braid& braid, const ormek_pipeline::dag::BodyStore& bodies, runtime::LoopState& st);

  // The running voter (none without GRANDPA), for the status line.
  const ormek_grandpa::grandpa_node::GrandpaNode* grandpa() const { return grandpa_ ? &grandpa_->node : nullptr; }

  // What one intake call borrows from the loop state and the road.
  ormek_grandpa::FinalityDeps deps(runtime::LoopState& st) const;

 private:
  DagRoad* dag_;
  std::optional<ormek_grandpa::GrandpaRun> grandpa_;  // the voter, when GRANDPA runs (DAG mode only)
  std::unique_ptr<ormek_grandpa::NodeFinalityPorts> ports_;
  std::unique_ptr<ormek_grandpa::FinalityIntake> intake_;
  JsonSlot own_certificate_slot_;  // the gate's slot when the API keeps none
};

}  // namespace ormek_node::arms
