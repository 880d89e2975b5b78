// Range catch-up on the main loop: the window top-up after every turn of a node that
// neither produces nor is halted, the requests started from gossip (behind the network by
// the peers' heights, a straight-line gap shown by a block ahead, a braid gap shown by a
// block parked for missing parents) behind one 15 ms gate, the answers at loop position
// 10, the peers' announced heights, and the sync progress line. The peers to ask come
// from one PeerPicker.
//
// An unsigned announced height raises the sync target only once two distinct peers
// announce it (HeightClaims); a lone peer's word still asks it for one range, bounded by
// the request gate, unless another peer's word stands against it.
//
// The swarm keeps each announcing node's view for minutes, keyed by its author. A
// connected peer's own view is always kept (a connection costs its maker a handshake);
// an author key is free to mint, so views relayed for other authors are kept for at most
// kMaxRelayedViewAuthors authors at a time, and one over a full table is not recorded.
//
// Owner: the main loop task. The range tasks run on the io_context's threads and share
// only `ormek_relays::range_tasks::Shared` (atomics and its own mutexes), the task ports and the result
// channel with it; they may outlive this object, which closes the channel when it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "ormek_header/handshake_forms.hpp"
#include "ormek_node/arms/peer_heights.hpp"
#include "ormek_node/arms/peer_picker.hpp"
#include "ormek_relays/range_tasks.hpp"
#include "ormek_pipeline/chain/check.hpp"
#include "ormek_pipeline/chain_tip.hpp"

namespace boost::asio {
class io_context;
}

namespace ormek_node::arms {

inline constexpr const char* kPeerHeightsTopic = "/ormek/g3/peer-heights";
// Heights a gap request asks for beyond the next height.
inline constexpr uint64_t kGapRequestSpan = 1024;
// Authors other than the connection itself whose views the swarm keeps at once.
inline constexpr size_t kMaxRelayedViewAuthors = 1024;

class CatchUp {
 public:
  struct Inputs {
    std::shared_ptr<vesk_p2p::network::NetworkManager> swarm;
    boost::asio::io_context* io = nullptr;  // runs the range tasks (none: nothing is asked)
    ormek_pipeline::chain::ProducerGate gate;               // the tasks' header checks
    // Sent with every range request.
    std::shared_ptr<const ormek_header::aux::EphemeralSessionHandshakeV0> handshake;
    std::function<void()> wake;  // after a batch is ready
    uint64_t fetch_chunk = ormek_relays::range_tasks::kChunkMax;
    uint64_t fetch_inflight = ormek_relays::range_tasks::kDefaultInflight;
    bool backfill_raw = true;
    std::optional<uint64_t> backfill_max_bytes;
    ormek_relays::range_tasks::SyncReport sync;
    std::shared_ptr<ormek_relays::range_tasks::TaskPorts> range_ports;  // tests; the swarm's otherwise
    std::function<std::chrono::steady_clock::time_point()> now;
    PeerPicker::PeerList peers;  // tests; the swarm's connected peers otherwise
    std::FILE* err = stderr;
  };

  explicit CatchUp(Inputs in);
  ~CatchUp();
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  // DAG mode: the producers' best peers for the braid gap requests (none: none asked).
  void use_affinity(const ormek_relays::topology::PeerProducerAffinity* affinity) { affinity_ = affinity; }

  // A node's announcement on the peer-heights topic (`author`: its id's text), as it came
  // through the connected peer `via`: the author's view is recorded; unless halted, the
  // height is `via`'s claim (an author key is free to mint, a connection is not), a
  // height two connections claim raises `highest_seen` and a height above the chain
  // asks for the next range.
  void on_peer_heights(vesk_core::ByteSpan payload, const std::string& author, const std::string& via,
                       const ormek_pipeline::block::ChainTip& tip, bool halted, uint64_t& highest_seen);
  void peer_gone(const std::string& peer) { claims_.forget(peer); }
  // Relayed authors whose views the swarm may still hold (tests).
  size_t relayed_view_authors() const noexcept { return relayed_views_.size(); }
  // The network's height by the connections' word, for the producer's sync gate: what
  // two connections claim once two or more claim any, a lone connection's claim while it
  // is the only one, none before any.
  std::optional<uint64_t> claimed_height() const;

  // Catch-up requests started from gossip.
  void request_behind_network(uint64_t net, const ormek_pipeline::block::ChainTip& tip);
  // `avoid`: the peer whose last body was refused.
  void request_straight_gap(uint64_t next, uint64_t height, const std::string& avoid);
  // DAG mode: a gossip block of `producer` at `height` was parked for missing parents.
  void request_braid_gap(uint64_t height, const vesk_core::Hash32& producer, const ormek_pipeline::block::ChainTip& tip);
  // The window top-up towards `target` (heights the gate passed or two peers announce).
  void top_up(const ormek_pipeline::block::ChainTip& tip, uint64_t target);

  // Position 10: one batch of range blocks, when one is ready.
  std::optional<ormek_relays::range_tasks::RangeBatch> take_batch() { return results_->try_recv(); }
  // Puts a batch on the results channel as a range task does (false when full).
  bool offer_batch(ormek_relays::range_tasks::RangeBatch batch) {
    return results_->try_send(batch) == ormek_relays::range_tasks::ResultChannel::Send::Ok;
  }

  // "⏳ sync" at most every 5 s while more than one height is behind.
  void sync_line(const ormek_pipeline::block::ChainTip& tip, uint64_t behind, uint64_t highest_seen);

  PeerPicker& picker() noexcept { return picker_; }
  const std::shared_ptr<ormek_relays::range_tasks::Shared>& shared() const noexcept { return range_; }
  const ormek_relays::range_tasks::WindowTopUp& window() const noexcept { return window_; }

 private:
  // The 15 ms gate shared by the catch-up requests from gossip; moves the clock on pass.
  bool request_gate();
  ormek_relays::range_tasks::Handles handles() const { return {range_, range_ports_, results_}; }
  std::optional<ormek_header::aux::EphemeralSessionHandshakeV0> handshake() const {
    return in_.handshake ? std::optional(*in_.handshake) : std::nullopt;
  }
  ormek_relays::range_tasks::Slot slot(uint64_t from, uint64_t to, const ormek_relays::range_tasks::PeerRef& peer) const;
  // Whether `author`'s view, come through `via` at `now_ms`, is recorded: always its own
  // connection's, a relayed one while its author is known or the table has room.
  bool admit_view(const std::string& author, const std::string& via, uint64_t now_ms);

  Inputs in_;
  PeerPicker picker_;
  const ormek_relays::topology::PeerProducerAffinity* affinity_ = nullptr;
  // Shared with the tasks, which may outlive this object.
  std::shared_ptr<ormek_relays::range_tasks::Shared> range_;
  std::shared_ptr<ormek_relays::range_tasks::TaskPorts> range_ports_;
  std::shared_ptr<ormek_relays::range_tasks::ResultChannel> results_;
  ormek_relays::range_tasks::WindowTopUp window_;
  std::chrono::steady_clock::time_point last_request_;  // of the requests from gossip
  uint64_t braid_gaps_ = 0;                             // braid gap requests formed
  peer_heights::HeightClaims claims_;                   // the peers' announced heights
  // Relayed authors by when their view was last recorded (Unix ms); those the swarm has
  // dropped (older than its view lifetime) are forgotten when the table is full.
  std::unordered_map<std::string, uint64_t> relayed_views_;
  std::chrono::steady_clock::time_point last_sync_line_{};
  uint64_t sync_line_height_ = 0;
};

}  // namespace ormek_node::arms
